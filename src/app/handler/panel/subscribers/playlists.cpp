/*
 * Answers the panel's requests about a subscriber's playlists and builds the playlist links of a
 * device. Apart from the upload, the handlers settle which subscriber is meant and whether the
 * caller may act on it, then read any playlist id and body, and only then call the store, so a
 * request refused on the way changes nothing. Two helpers carry the shared steps, one for the
 * subscriber and one for the playlist body. The upload hands request and writer on to another
 * object, which produces the answer.
 */
#include "src/app/handler/panel/subscribers/playlists.h"

#include "lib/platform/record/json.h"
#include "src/app/common/errors.h"
#include "src/app/common/playlist_links.h"
#include "src/app/common/reply.h"
#include "src/app/common/request.h"
#include "src/app/handler/panel/handler.h"
#include "src/app/handler/panel/subscribers/access.h"

namespace panel {

namespace http = platform::http;
namespace rec = platform::record;
namespace front = brivkit_models::front;
using brivkit_models::UserPlaylist;
using platform::Fail;
using platform::ObjectId;
using platform::Result;
using namespace panel::subscribers;

namespace {

// A playlist's address is a URL; longer ones are refused as undecodable bodies.
constexpr std::size_t kMaxUrlBytes = 4096;

// Wraps the list in an object, so the data of the answer is {"playlists":[...]} and not a bare
// array.
struct PlaylistsReply {
  std::vector<front::UserPlaylistFront> playlists;
  static constexpr auto kFields = rec::Fields(rec::Field(&PlaylistsReply::playlists, "playlists"));
};

struct LinksReply {
  std::vector<common::PlaylistLink> playlists;
  static constexpr auto kFields = rec::Fields(rec::Field(&LinksReply::playlists, "playlists"));
};

// The optional tells a missing flag from false: {"select":false} is a valid request and reaches
// the store, {} is refused.
struct SelectRequest {
  std::optional<bool> select;
  static constexpr auto kFields = rec::Fields(rec::Field(&SelectRequest::select, "select"));
};

// Steps 2 to 4 of every subscriber route: the subscriber of the path, owned by the caller
// unless it is an admin.
Result<ObjectId> OwnedSubscriber(const http::Request& r, const interfaces::ProviderInContext& c) {
  auto sid = PathId(r, "sid", kMissingSid);
  if (!sid) return Fail(std::move(sid.error()));
  // The id is parsed first, so a malformed one is reported as such and not as a lack of rights.
  if (!AdminOrOwner(c.provider, *sid)) return Fail(Forbidden("must be admin or subscriber owner"));
  return sid;
}

// The playlist body (add and edit) as a stored playlist.
Result<UserPlaylist> DecodePlaylist(const http::Request& r) {
  // The size is checked before parsing, so an oversized body never reaches the JSON parser.
  if (auto within = BodyWithinLimit(r); !within) return Fail(std::move(within.error()));
  auto form = rec::FromJson<front::UserPlaylistFront>(r.body);
  if (!form) return Fail(ParseFailure(form.error().message()));
  // Both limits count bytes, not characters, so a name in a multi-byte script reaches its limit
  // with fewer letters. A url of 4096 bytes passes, one of 4097 is refused.
  if (form->name.size() > kMaxTextBytes || form->url.size() > kMaxUrlBytes) {
    return Fail(ParseFailure("playlist member is too long"));
  }
  // The conversion can still refuse a body that parsed well; that case gets its own validation
  // answer instead of a parse failure.
  auto playlist = brivkit_models::MakeUserPlaylistFromFront(*form);
  if (!playlist) {
    return Fail(common::Answer(400, common::MakeErrorJsonInvalidInput("Validation failed")));
  }
  return playlist;
}

// Gives the store failures in these handlers one status and code, so they look alike to the
// client.
platform::Error StoreFailed(const platform::Error& e) { return StoreFailure(e, 500, -5001); }

}  // namespace

// The secret goes in as the result of a test, since an empty string has no null pointer to give it
// away.
Result<void> Playlists::CheckDeps(const Deps& d) {
  return common::CheckDeps("panel::Playlists", {{"subscribers", d.subscribers},
                                                {"upload", d.upload},
                                                {"link_secret", !d.link_secret.empty()}});
}

// The list handler inherits the empty result on errors: to the client, a failed read looks the
// same as a subscriber without playlists.
std::vector<front::UserPlaylistFront> Playlists::GetPlaylists(const ObjectId& subscriber) const {
  std::vector<front::UserPlaylistFront> out;
  auto stored = d_.subscribers->GetPlaylistFromSubscriber(common::StoreCtx(), subscriber);
  if (!stored) return out;
  for (const auto& p : *stored) out.push_back(p.ToFront());
  return out;
}

Result<common::Ok> Playlists::HandleGetSubscriberPlaylists(http::Request& r,
                                                           const Caller& c) const {
  auto sid = OwnedSubscriber(r, c);
  if (!sid) return Fail(std::move(sid.error()));
  return common::Ok{PlaylistsReply{GetPlaylists(*sid)}};
}

Result<void> Playlists::HandleUploadSubscriberPlaylist(http::Request& r,
                                                       http::ResponseWriter& w) const {
  // This handler is not passed a Caller, so the guard's record is looked up by hand.
  if (r.context.Get<Caller>() == nullptr) return Fail(ProviderNotInContext());
  // The id only has to be well formed; its value is dropped because the upload is not tied to a
  // subscriber.
  if (auto sid = PathId(r, "sid", kMissingSid); !sid) return Fail(std::move(sid.error()));
  return d_.upload->UploadPlaylistFile(r, w);
}

Result<common::Ok> Playlists::HandleAddSubscriberPlaylist(http::Request& r, const Caller& c) const {
  auto sid = OwnedSubscriber(r, c);
  if (!sid) return Fail(std::move(sid.error()));
  auto playlist = DecodePlaylist(r);
  if (!playlist) return Fail(std::move(playlist.error()));
  if (auto added = d_.subscribers->AddPlaylistToSubscriber(common::StoreCtx(), *sid, *playlist);
      !added) {
    return Fail(StoreFailed(added.error()));
  }
  // Answers with the playlist decoded from the body, while an edit answers with what the store
  // returned.
  return common::Ok{playlist->ToFront()};
}

Result<common::Ok> Playlists::HandleEditSubscriberPlaylist(http::Request& r,
                                                           const Caller& c) const {
  auto sid = OwnedSubscriber(r, c);
  if (!sid) return Fail(std::move(sid.error()));
  auto pid = PathId(r, "pid", kMissingPid);
  if (!pid) return Fail(std::move(pid.error()));
  // An edit is decoded by the same rules as an add, so the body has to pass as a full playlist,
  // and the path alone says which one it replaces.
  auto playlist = DecodePlaylist(r);
  if (!playlist) return Fail(std::move(playlist.error()));
  auto edited = d_.subscribers->EditPlaylistToSubscriber(common::StoreCtx(), *sid, *pid, *playlist);
  if (!edited) return Fail(StoreFailed(edited.error()));
  return common::Ok{edited->ToFront()};
}

Result<common::Ok> Playlists::HandleSelectSubscriberPlaylist(http::Request& r,
                                                             const Caller& c) const {
  auto sid = OwnedSubscriber(r, c);
  if (!sid) return Fail(std::move(sid.error()));
  auto pid = PathId(r, "pid", kMissingPid);
  if (!pid) return Fail(std::move(pid.error()));
  if (auto within = BodyWithinLimit(r); !within) return Fail(std::move(within.error()));
  auto form = rec::FromJson<SelectRequest>(r.body);
  // Without the flag nothing says what to set.
  if (!form || !form->select) {
    // Two cases meet here: a body that parsed but lacks the flag, and one that did not parse. The
    // error may be read only in the second, so the conditional picks the message. Both pass -5005
    // instead of the default code.
    return Fail(ParseFailure(form ? "select is required" : form.error().message(), -5005));
  }
  if (auto set = d_.subscribers->SetSlectedPlaylistToSubscriber(common::StoreCtx(), *sid, *pid,
                                                                *form->select);
      !set) {
    return Fail(StoreFailed(set.error()));
  }
  return common::Ok{};
}

Result<common::Ok> Playlists::HandleRemoveSubscriberPlaylist(http::Request& r,
                                                             const Caller& c) const {
  auto sid = OwnedSubscriber(r, c);
  if (!sid) return Fail(std::move(sid.error()));
  auto pid = PathId(r, "pid", kMissingPid);
  if (!pid) return Fail(std::move(pid.error()));
  if (auto removed = d_.subscribers->RemovePlaylistFromSubscriber(common::StoreCtx(), *sid, *pid);
      !removed) {
    return Fail(StoreFailed(removed.error()));
  }
  return common::Ok{};
}

Result<common::Ok> Playlists::HandleGetSubscriberPlaylistUrls(http::Request& r,
                                                              const Caller& c) const {
  // Both parameters are tested for presence before the caller's right, so a missing device id is
  // reported even for another provider's subscriber.
  if (auto present = PathPresent(r, "sid", kMissingSid); !present) return Fail(present.error());
  if (auto present = PathPresent(r, "did", kMissingDid); !present) return Fail(present.error());
  auto sid = OwnedSubscriber(r, c);
  if (!sid) return Fail(std::move(sid.error()));
  // The whole record is needed: its password goes into the device key and its e-mail into the
  // links.
  auto s = d_.subscribers->FindByID(common::StoreCtx(), *sid);
  if (!s) return Fail(StoreFailed(s.error()));
  const std::string did = r.PathParam("did");
  const std::string key = common::PlaylistDeviceKey(d_.link_secret, did, s->password);
  return common::Ok{LinksReply{common::MakePlaylistLinks(common::kApiPrefix, did, s->email, key)}};
}

}  // namespace panel
