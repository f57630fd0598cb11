// Arbitrary bytes as the body of every API form the panel and the player apps send: each
// decoder answers with a form or an error (never a crash or an exception), and an accepted form
// encodes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/brivkit/front/price.h"
#include "lib/brivkit/front/serial.h"
#include "lib/brivkit/front/server.h"
#include "lib/brivkit/front/stream.h"
#include "lib/brivkit_models/front/device.h"
#include "lib/brivkit_models/front/package.h"
#include "lib/brivkit_models/front/payment.h"
#include "lib/brivkit_models/front/provider.h"
#include "lib/brivkit_models/front/subscriber.h"
#include "lib/platform/record/json.h"

namespace {

namespace rec = platform::record;

template <class... T>
void Decode(std::string_view text) {
  (
      [&] {
        auto r = rec::FromJson<T>(text);
        if (r && !rec::ToJson(*r)) std::abort();
      }(),
      ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace f = brivkit_models::front;
  namespace b = brivkit::front;
  Decode<f::SubscriberSignUpFront, f::SubscriberAdd, f::SubProfile, f::SubscriberEdit,
         f::UserPlaylistFront, f::ProviderSignUp, f::ProviderAdd, f::Provider, f::ProviderEdit,
         f::PackageAdd, f::PackageFront, f::PaymentFront, f::DeviceAddFront, f::DeviceEditFront,
         f::DeviceLoginFront>(text);
  Decode<b::PriceEntry, b::PricePack, b::SeasonAddFront, b::SeasonFront, b::SerialAddFront,
         b::SerialFront, b::NotificationStreamContact, b::StreamAddFront,
         b::RawHardwareStreamAddFront, b::HardwareStreamAddFront, b::RelayStreamAddFront,
         b::TimeshiftRecorderStreamAddFront, b::CatchupStreamFrontAdd, b::StreamFront,
         b::HardwareStreamFront, b::RelayStreamFront, b::TimeshiftRecorderStreamFront,
         b::CatchupStreamFront, b::VodStreamFront, b::WSServerFront>(text);
  return 0;
}
