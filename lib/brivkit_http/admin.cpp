// The content administration of a node: per resource a path root and the names of its
// operations; every operation is one row on the shared kinds below.
#include <fmt/format.h>

#include "lib/brivkit_http/brivane.h"
#include "lib/brivkit_http/escape.h"

namespace brivkit_http {

using platform::Result;
namespace ott = brivkit::ott;
using Raw = rec::RawJson;

namespace {

// One row of the table that drives the helpers below. An empty name marks an operation the class
// does not offer for that resource; a helper called with it would still send the request, but its
// error text would name nothing.
struct Resource {
  std::string_view root;
  // These view string literals, so a NodeCall can hold them for as long as it likes.
  std::string_view get, page, start, add, edit, remove;
};

constexpr Resource kLives{"/server/db/lives", "GetLiveAsJSON", "PaginateLives", "StartLive",
                          "AddLive",          "EditLive",      "RemoveLive"};
constexpr Resource kVods{"/server/db/vods", "GetVodAsJSON", "PaginateVods", "StartVod",
                         "AddVod",          "EditVod",      "RemoveVod"};
constexpr Resource kEpisodes{"/server/db/episodes", "GetEpisodeAsJSON", "PaginateEpisodes",
                             "StartEpisode",        "AddEpisode",       "EditEpisode",
                             "RemoveEpisode"};
// The empty second entry is the single-item read, so GetRaw must not be given this row.
constexpr Resource kCatchups{"/server/db/catchups", "",           "PaginateCatchups",
                             "StartCatchup",        "AddCatchup", "EditCatchup",
                             "RemoveCatchup"};
// Both the single-item read and the start name are empty here and in kSerials: neither GetRaw nor
// Start applies to these two.
constexpr Resource kSeasons{"/server/db/seasons", "",           "PaginateSeasons", "",
                            "AddSeason",          "EditSeason", "RemoveSeason"};
constexpr Resource kSerials{"/server/db/serials", "",           "PaginateSerials", "",
                            "AddSerial",          "EditSerial", "RemoveSerial"};

// The id is escaped as one path segment, but the suffix is appended as it stands and must bring
// its own slash. With kSeasons, id "abc" and "/episodes" this gives
// "/server/db/seasons/abc/episodes".
std::string ItemPath(const Resource& r, std::string_view id, std::string_view suffix = {}) {
  return fmt::format("{}/{}{}", r.root, PathSegmentEscape(id), suffix);
}

// Sets no method, so NodeCall's default GET applies, as it does in GetPage and Start.
Result<Raw> GetRaw(const Brivane& b, const Resource& r, std::string_view id) {
  return b.CallRaw({.name = r.get, .path = ItemPath(r, id)});
}
// Page is the record that the envelope's "data" is decoded into, so it must be the page type that
// belongs to the row's resource.
template <class Page>
Result<Page> GetPage(const Brivane& b, const Resource& r, const ott::PageQuery& q,
                     bool with_group = true) {
  // Without with_group the URL builder gets nullopt, whatever group the caller has set.
  return b.Call<Page>({.name = r.page,
                       .path = BuildPaginationURL(r.root, q.offset, q.limit, q.name, q.visible,
                                                  with_group ? q.group : std::nullopt)});
}
// The id in the path is the request's whole input; no body goes with it.
Result<public_::StartStream> Start(const Brivane& b, const Resource& r, std::string_view id) {
  return b.Call<public_::StartStream>({.name = r.start, .path = ItemPath(r, id, "/start")});
}
Result<Raw> Add(const Brivane& b, const Resource& r, std::string body) {
  // Designated initialisers must keep NodeCall's declaration order. The method has to be named,
  // because Execute passes on the content type and body for POST and PUT and drops them otherwise.
  return b.CallRaw({.name = r.add,
                    .method = "POST",
                    .path = std::string(r.root),
                    .content_type = "application/json",
                    .body = std::move(body)});
}
// The item is chosen by the id in the path alone; the body is not parsed here, so an id inside it
// is not compared with this one.
Result<Raw> Edit(const Brivane& b, const Resource& r, std::string_view id, std::string body) {
  return b.CallRaw({.name = r.edit,
                    .method = "PUT",
                    .path = ItemPath(r, id),
                    .content_type = "application/json",
                    .body = std::move(body)});
}
Result<Raw> Remove(const Brivane& b, const Resource& r, std::string_view id) {
  return b.CallRaw({.name = r.remove, .method = "DELETE", .path = ItemPath(r, id)});
}

}  // namespace

// Takes the call by value because Execute moves the body out of it; the name, path and style stay
// intact for the error texts built after the reply.
Result<Raw> Brivane::CallRaw(NodeCall call) const {
  auto reply = Execute(call);
  if (!reply) return platform::Fail(std::move(reply.error()));
  // The envelope decode checks the reply; the result is then cut from the body itself, so the
  // node's bytes come back exactly as sent.
  DataEnvelope<Raw> envelope;
  // Handles the status too: a reply outside 200 to 299 fails here with the node's error, so the
  // cut below sees just a successful body that decoded.
  if (auto r = DecodeJSONResponse(*reply, envelope); !r) {
    return platform::Fail(ReplyError(call, reply->status, std::move(r.error())));
  }
  // The member is a view into the reply body, which dies with this function, hence the copy into a
  // string on return. For a body {"data":{"a": 1}} the result is {"a": 1}, inner space included.
  auto member = rec::RawMember(reply->body, "data");
  if (!member) return platform::Fail(ReplyError(call, reply->status, std::move(member.error())));
  return Raw{std::string(member->value_or(std::string_view()))};
}

// clang-format off
Result<Raw> Brivane::GetLiveAsJSON(std::string_view id) const { return GetRaw(*this, kLives, id); }
// The page type needs its public_ qualifier: inside a member function the plain name finds the
// method PaginateLives first.
Result<public_::PaginateLives> Brivane::PaginateLives(const ott::PageQuery& q) const { return GetPage<public_::PaginateLives>(*this, kLives, q); }
Result<public_::StartStream> Brivane::StartLive(std::string_view id) const { return Start(*this, kLives, id); }
// The body is moved through each layer down to the request, so a large text is not copied on the
// way. Add, Edit and Remove are found as free functions; a class member of the same name would
// hide them.
Result<Raw> Brivane::AddLive(std::string body) const { return Add(*this, kLives, std::move(body)); }
Result<Raw> Brivane::EditLive(std::string_view id, std::string body) const { return Edit(*this, kLives, id, std::move(body)); }
Result<Raw> Brivane::RemoveLive(std::string_view id) const { return Remove(*this, kLives, id); }

Result<Raw> Brivane::GetVodAsJSON(std::string_view id) const { return GetRaw(*this, kVods, id); }
Result<public_::PaginateVods> Brivane::PaginateVods(const ott::PageQuery& q) const { return GetPage<public_::PaginateVods>(*this, kVods, q); }
Result<public_::StartStream> Brivane::StartVod(std::string_view id) const { return Start(*this, kVods, id); }
Result<Raw> Brivane::AddVod(std::string body) const { return Add(*this, kVods, std::move(body)); }
Result<Raw> Brivane::EditVod(std::string_view id, std::string body) const { return Edit(*this, kVods, id, std::move(body)); }
Result<Raw> Brivane::RemoveVod(std::string_view id) const { return Remove(*this, kVods, id); }

Result<Raw> Brivane::GetEpisodeAsJSON(std::string_view id) const { return GetRaw(*this, kEpisodes, id); }
// Episodes have a page type of their own, although they share the helpers and path scheme with
// vods.
Result<public_::PaginateEpisodes> Brivane::PaginateEpisodes(const ott::PageQuery& q) const { return GetPage<public_::PaginateEpisodes>(*this, kEpisodes, q); }
Result<public_::StartStream> Brivane::StartEpisode(std::string_view id) const { return Start(*this, kEpisodes, id); }
Result<Raw> Brivane::AddEpisode(std::string body) const { return Add(*this, kEpisodes, std::move(body)); }
Result<Raw> Brivane::EditEpisode(std::string_view id, std::string body) const { return Edit(*this, kEpisodes, id, std::move(body)); }
Result<Raw> Brivane::RemoveEpisode(std::string_view id) const { return Remove(*this, kEpisodes, id); }

Result<public_::PaginateCatchups> Brivane::PaginateCatchups(const ott::PageQuery& q) const { return GetPage<public_::PaginateCatchups>(*this, kCatchups, q); }
Result<public_::StartStream> Brivane::StartCatchup(std::string_view id) const { return Start(*this, kCatchups, id); }
Result<Raw> Brivane::AddCatchup(std::string body) const { return Add(*this, kCatchups, std::move(body)); }
Result<Raw> Brivane::EditCatchup(std::string_view id, std::string body) const { return Edit(*this, kCatchups, id, std::move(body)); }
Result<Raw> Brivane::RemoveCatchup(std::string_view id) const { return Remove(*this, kCatchups, id); }

// A group set in the query is dropped without an error; offset, limit, name and visible still go
// through.
Result<public_::PaginateSeasons> Brivane::PaginateSeasons(const ott::PageQuery& q) const { return GetPage<public_::PaginateSeasons>(*this, kSeasons, q, /*with_group=*/false); }
Result<Raw> Brivane::AddSeason(std::string body) const { return Add(*this, kSeasons, std::move(body)); }
Result<Raw> Brivane::EditSeason(std::string_view id, std::string body) const { return Edit(*this, kSeasons, id, std::move(body)); }
Result<Raw> Brivane::RemoveSeason(std::string_view id) const { return Remove(*this, kSeasons, id); }

// Unlike the season page, this one keeps the default and passes the group on.
Result<public_::PaginateSerials> Brivane::PaginateSerials(const ott::PageQuery& q) const { return GetPage<public_::PaginateSerials>(*this, kSerials, q); }
Result<Raw> Brivane::AddSerial(std::string body) const { return Add(*this, kSerials, std::move(body)); }
Result<Raw> Brivane::EditSerial(std::string_view id, std::string body) const { return Edit(*this, kSerials, id, std::move(body)); }
Result<Raw> Brivane::RemoveSerial(std::string_view id) const { return Remove(*this, kSerials, id); }
// clang-format on

Result<std::vector<Raw>> Brivane::GetSeasonEpisodesAsJSON(std::string_view id) const {
  // Uses Call rather than CallRaw because the list has to be split into its items. They are
  // decoded from the parsed reply, not cut as one piece from the body.
  return Call<std::vector<Raw>>(
      {.name = "GetSeasonEpisodesAsJSON", .path = ItemPath(kSeasons, id, "/episodes")});
}

Result<void> Brivane::SyncCatchupsAndPrograms(
    const std::vector<brivkit::media::ProgramInfo>& programs) const {
  // Serialised before anything is sent, so a failure here leaves the node untouched and carries
  // its own wording instead of a NodeCall text.
  auto body = rec::ToJson(public_::SyncCatchupsRequest{programs});
  if (!body) {
    return platform::Fail(
        std::move(body.error()).Wrap("failed to marshal SyncCatchupsAndPrograms request"));
  }
  // CallWhole is used because the reply is not read as an envelope: an empty object is enough. A
  // status outside 200 to 299 or a body that is no JSON still fails.
  auto reply = CallWhole<EmptyReply>({.name = "SyncCatchupsAndPrograms",
                                      .method = "POST",
                                      .path = "/media/stream/catchup",
                                      .content_type = "application/json",
                                      .body = std::move(*body)});
  if (!reply) return platform::Fail(std::move(reply.error()));
  return platform::Ok();
}

}  // namespace brivkit_http
