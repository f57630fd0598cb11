// Arbitrary update-channel messages into the dispatcher: nothing may throw or crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/brivkit_http/brivane.h"

namespace {

// Empty callbacks keep the run to parsing and dispatch. The override marks turn a changed WsClient
// signature into a compile error.
class Ignore : public brivkit_http::WsClient {
 public:
  void OnFinished(brivkit_http::Brivane&, const platform::Error*) override {}
  void OnMediaCDNStatistic(brivkit_http::Brivane&, brivkit::media::CDNStatisticInfo) override {}
  void OnMediaSeriviceStatistic(brivkit_http::Brivane&,
                                brivkit::media::ServiceStatisticInfo) override {}
  void OnMediaServiceStateChanged(brivkit_http::Brivane&,
                                  brivkit_http::MediaServiceState) override {}
  void OnMediaStreamMlNotification(brivkit_http::Brivane&,
                                   brivkit::media::MlNotificationInfo) override {}
  void OnMediaStreamQuit(brivkit_http::Brivane&, brivkit::media::QuitStatusInfo) override {}
  void OnMediaStreamStatistic(brivkit_http::Brivane&,
                              brivkit::media::StreamStatisticInfo) override {}
  void OnSeriviceStatistic(brivkit_http::Brivane&, quenkit::HttpMachine) override {}
  void OnStarted(brivkit_http::Brivane&) override {}
};

}  // namespace

// An empty input is passed on as an empty message rather than skipped.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built on the first input and reused for all later ones, so anything the node keeps carries
  // over between messages.
  static brivkit_http::Brivane node("http://127.0.0.1:1", {}, {}, {}, {},
                                    std::make_shared<platform::httpclient::Client>());
  // Adds no data of its own, so one instance can serve every input. The update's result is dropped
  // because refusing a malformed message is a valid outcome.
  static Ignore client;
  (void)node.ProcessUpdate(std::string_view(reinterpret_cast<const char*>(data), size), client);
  return 0;
}
