// Arbitrary bytes into every JSON decoder of the utility library: nothing may throw or crash,
// and whatever decodes must encode again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/platform/record/record.h"
#include "lib/quenkit/location/location.h"
#include "lib/quenkit/machine.h"
#include "lib/quenkit/response.h"
#include "lib/quenkit/types.h"

namespace {

namespace rec = platform::record;

// A record with every member kind the codec knows.
struct Everything {
  bool b = false;
  std::int32_t i32 = 0;
  std::uint16_t u16 = 0;
  std::uint64_t u64 = 0;
  double d = 0;
  std::string s;
  platform::ObjectId id;
  rec::DateTime t;
  std::optional<std::int64_t> opt;
  rec::List<std::string> list;
  std::vector<quenkit::HostAndPort> hosts;
  rec::Map<double> map;
  rec::RawJson raw;
  boost::json::value any;
  std::optional<quenkit::Notification> notification;
  static constexpr auto kFields = rec::Fields(
      rec::Field(&Everything::b, "b"), rec::Field(&Everything::i32, "i32"),
      rec::Field(&Everything::u16, "u16"), rec::Field(&Everything::u64, "u64"),
      rec::Field(&Everything::d, "d"), rec::Field(&Everything::s, "s"),
      rec::Field(&Everything::id, "id"), rec::Field(&Everything::t, "t"),
      rec::Field(&Everything::opt, "opt", rec::kOmitEmpty), rec::Field(&Everything::list, "list"),
      rec::Field(&Everything::hosts, "hosts"), rec::Field(&Everything::map, "map"),
      rec::Field(&Everything::raw, "raw"), rec::Field(&Everything::any, "any"),
      rec::Field(&Everything::notification, "notification"));
};

// Whatever decodes must encode. Records whose validators refuse default parts (an empty
// project name, say) need not decode again, so only `roundtrip` ones are read back.
template <class T>
void Decode(std::string_view text, bool roundtrip = false) {
  auto r = rec::FromJson<T>(text);
  if (!r) return;
  auto again = rec::ToJson(*r);
  if (!again) std::abort();
  if (roundtrip && !rec::FromJson<T>(*again)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Decode<Everything>(text, true);
  Decode<quenkit::Machine>(text);
  Decode<quenkit::HttpMachine>(text);
  Decode<quenkit::FullHttpMachineStat>(text);
  Decode<quenkit::OperationSystem>(text);
  Decode<quenkit::ProjectInfo>(text);
  Decode<quenkit::Notification>(text);
  Decode<quenkit::HostAndPort>(text);
  Decode<quenkit::IPAddress>(text);
  Decode<quenkit::HttpsConfig>(text);
  Decode<quenkit::ErrorJson>(text);
  Decode<quenkit::ErrorResponse>(text);
  Decode<quenkit::location::Location>(text);
  (void)rec::RawMember(text, "data");
  (void)rec::DecodeFields<quenkit::Machine>(text);
  return 0;
}
