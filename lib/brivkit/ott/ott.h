// What handlers read from a media node: the catalogue, page and counter records the node
// answers, and `LomviraRequirement`, the interface a node client is handed out through.
//
// The records have no decoders of their own: missing keys give zero values and empty lists;
// the items inside run their own validating decoders, so one bad item fails the whole record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/brivkit/front/serial.h"
#include "lib/brivkit/front/stream.h"
#include "lib/platform/base/result.h"
#include "lib/platform/record/fields.h"
#include "lib/quenkit/machine.h"
#include "lib/quenkit/types.h"

namespace brivkit::ott {

namespace rec = platform::record;

struct CountAndVersion {
  std::int64_t count = 0;
  quenkit::UtcTimeMsec version = 0;
  static constexpr auto kFields = rec::Fields(rec::Field(&CountAndVersion::count, "count"),
                                              rec::Field(&CountAndVersion::version, "version"));
};

struct OffsetAndLimit {
  std::int64_t limit = 0;
  std::int64_t offset = 0;
  static constexpr auto kFields = rec::Fields(rec::Field(&OffsetAndLimit::limit, "limit"),
                                              rec::Field(&OffsetAndLimit::offset, "offset"));
};

struct Content {
  std::vector<front::StreamFront> streams;
  quenkit::UtcTimeMsec streams_version = 0;
  std::vector<front::VodStreamFront> vods;
  quenkit::UtcTimeMsec vods_version = 0;
  std::vector<front::SerialFront> serials;
  quenkit::UtcTimeMsec serials_version = 0;
  static constexpr auto kFields = rec::Fields(
      rec::Field(&Content::streams, "streams"),
      rec::Field(&Content::streams_version, "streams_version"), rec::Field(&Content::vods, "vods"),
      rec::Field(&Content::vods_version, "vods_version"), rec::Field(&Content::serials, "serials"),
      rec::Field(&Content::serials_version, "serials_version"));
};

struct PaginateLives : CountAndVersion, OffsetAndLimit {
  std::vector<front::StreamFront> streams;
  static constexpr auto kFields =
      rec::Fields(rec::EmbedBase<CountAndVersion>(), rec::EmbedBase<OffsetAndLimit>(),
                  rec::Field(&PaginateLives::streams, "streams"));
};

struct PaginateVods : CountAndVersion, OffsetAndLimit {
  std::vector<front::VodStreamFront> vods;
  static constexpr auto kFields =
      rec::Fields(rec::EmbedBase<CountAndVersion>(), rec::EmbedBase<OffsetAndLimit>(),
                  rec::Field(&PaginateVods::vods, "vods"));
};

struct PaginateSerials : CountAndVersion, OffsetAndLimit {
  std::vector<front::SerialFront> serials;
  static constexpr auto kFields =
      rec::Fields(rec::EmbedBase<CountAndVersion>(), rec::EmbedBase<OffsetAndLimit>(),
                  rec::Field(&PaginateSerials::serials, "serials"));
};

struct DBStats {
  CountAndVersion streams;
  CountAndVersion catchups;
  CountAndVersion vods;
  CountAndVersion episodes;
  CountAndVersion seasons;
  CountAndVersion serials;
  static constexpr auto kFields = rec::Fields(
      rec::Field(&DBStats::streams, "streams"), rec::Field(&DBStats::catchups, "catchups"),
      rec::Field(&DBStats::vods, "vods"), rec::Field(&DBStats::episodes, "episodes"),
      rec::Field(&DBStats::seasons, "seasons"), rec::Field(&DBStats::serials, "serials"));
};

// The arguments of a page read: name and group are sent only when not empty, visible only when
// given; a limit of -1 asks for every item.
struct PageQuery {
  std::int64_t offset = 0;
  std::int64_t limit = 0;
  std::optional<std::string> name{};
  std::optional<bool> visible{};
  std::optional<std::string> group{};
};

// A media node as the handlers read it. Every call blocks until the node answers or the call's
// deadline passes; implementations may be used from several threads at once.
class LomviraRequirement {
 public:
  virtual ~LomviraRequirement();

  virtual platform::Result<front::CatchupStreamFront> GetCatchupOTT(std::string_view id) = 0;
  virtual platform::Result<DBStats> GetDBStats() = 0;
  virtual platform::Result<front::VodStreamFront> GetEpisodeOTT(std::string_view id) = 0;
  virtual platform::Result<std::vector<front::CatchupStreamFront>> GetLiveCatchupsOTT(
      std::string_view id) = 0;
  virtual platform::Result<front::StreamFront> GetLiveOTT(std::string_view id) = 0;
  virtual platform::Result<Content> GetOttContent(std::optional<bool> visible) = 0;
  virtual platform::Result<std::vector<front::VodStreamFront>> GetSeasonEpisodesOTT(
      std::string_view id) = 0;
  virtual platform::Result<front::SeasonFront> GetSeasonOTT(std::string_view id) = 0;
  virtual platform::Result<front::SerialFront> GetSerialOTT(std::string_view id) = 0;
  virtual platform::Result<std::vector<front::SeasonFront>> GetSerialSeasonsOTT(
      std::string_view id) = 0;
  virtual platform::Result<quenkit::FullHttpMachineStat> GetServerStats() = 0;
  virtual platform::Result<front::VodStreamFront> GetVodOTT(std::string_view id) = 0;
  virtual platform::Result<PaginateLives> PaginateLivesOTT(const PageQuery& query) = 0;
  virtual platform::Result<PaginateSerials> PaginateSerialsOTT(const PageQuery& query) = 0;
  virtual platform::Result<PaginateVods> PaginateVodsOTT(const PageQuery& query) = 0;
  virtual platform::Result<void> SyncDevices(const std::vector<std::string>& devices) = 0;
};

}  // namespace brivkit::ott
