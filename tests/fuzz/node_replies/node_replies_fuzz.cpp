// Arbitrary media-node replies into the client's reply decoding and the node request records:
// nothing may throw or crash, and whatever decodes must encode again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/brivkit_http/brivane.h"

namespace {

namespace rec = platform::record;
namespace public_ = brivkit_http::public_;

// Decodes into a fresh T, so no field survives from another type's attempt. A refused decode is a
// normal outcome; only a value that decoded but cannot be written back as JSON aborts.
template <class T>
void Reply(const platform::httpclient::Response& reply) {
  T target{};
  if (brivkit_http::DecodeJSONResponse(reply, target)) {
    if (!rec::ToJson(target)) std::abort();
  }
}

// Same round trip as Reply, but on the bare text with no status involved. An unparsable body
// leaves r empty and ends quietly.
template <class T>
void Record(std::string_view body) {
  auto r = rec::FromJson<T>(body);
  if (r && !rec::ToJson(*r)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // data[0] needs one byte, and size - 1 below would wrap to a huge length at zero.
  if (size == 0) return 0;
  // Even bytes give 200. Odd ones give 401 to 511: 7 becomes 407, and 255 becomes 400 + 31 = 431.
  platform::httpclient::Response reply;
  // The first byte picks a success or an error status.
  reply.status = data[0] % 2 == 0 ? 200 : 400 + data[0] % 112;
  // A one-byte input leaves the body empty, which every decoder below must also survive.
  reply.body.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  Reply<brivkit_http::DataEnvelope<brivkit::front::StreamFront>>(reply);
  Reply<brivkit_http::DataEnvelope<brivkit::front::VodStreamFront>>(reply);
  Reply<brivkit_http::DataEnvelope<std::vector<brivkit::front::SeasonFront>>>(reply);
  Reply<brivkit_http::DataEnvelope<brivkit::front::CatchupStreamFront>>(reply);
  Reply<brivkit_http::DataEnvelope<brivkit::ott::Content>>(reply);
  Reply<brivkit_http::DataEnvelope<brivkit::ott::PaginateSerials>>(reply);
  Reply<brivkit_http::DataEnvelope<brivkit::ott::DBStats>>(reply);
  // This type and the next three are decoded without the DataEnvelope wrapper.
  Reply<public_::ServerStatsResponse>(reply);
  Reply<public_::UploadFileResponse>(reply);
  Reply<public_::SnapshotResponse>(reply);
  Reply<brivkit_http::EmptyReply>(reply);
  Reply<brivkit_http::DataEnvelope<public_::PaginateCatchups>>(reply);
  Reply<brivkit_http::DataEnvelope<public_::PaginateSeasons>>(reply);
  Reply<brivkit_http::DataEnvelope<public_::Content>>(reply);
  Reply<brivkit_http::DataEnvelope<public_::OContent>>(reply);
  Reply<brivkit_http::DataEnvelope<public_::Snapshots>>(reply);
  Reply<brivkit_http::DataEnvelope<public_::GetBucket>>(reply);
  Reply<brivkit_http::DataEnvelope<public_::Probe>>(reply);
  Reply<brivkit_http::DataEnvelope<public_::StreamStatistic>>(reply);
  Reply<brivkit_http::DataEnvelope<public_::TMDBMovies<public_::TMDBEpisodeResult>>>(reply);
  Reply<brivkit_http::DataEnvelope<public_::Empty>>(reply);
  (void)rec::RawMember(reply.body, "data");

  // A view into reply.body, so that string must stay unchanged until the last Record call.
  const std::string_view body = reply.body;
  // These run even when the first byte picked an error status.
  Record<public_::ProbeRequestIn>(body);
  Record<public_::ProbeRequestOut>(body);
  Record<public_::StopStreamRequest>(body);
  Record<public_::MountBucketRequest>(body);
  Record<public_::ScanFolderRequest>(body);
  Record<public_::InjectMasterInputRequest>(body);
  Record<public_::VodInfoRequest>(body);
  Record<public_::SerialInfoByIDRequest>(body);
  Record<public_::SeasonData>(body);
  Record<public_::CatchupData>(body);
  Record<public_::FullMediaStatService>(body);
  return 0;
}
