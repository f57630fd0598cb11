// The guarded account routes: profile, balance, packages, devices and playlists. Each works on
// the subscriber the guard read for this request and never on another.
#include <algorithm>
#include <utility>

#include "lib/platform/record/json.h"
#include "src/app/common/errors.h"
#include "src/app/common/reply.h"
#include "src/app/handler/clientui/account.h"
#include "src/app/handler/portal/handler.h"
#include "src/app/handler/portal/internal.h"

namespace portal {

namespace rec = platform::record;
using brivkit_models::front::UserPlaylistFront;
using platform::Fail;
using platform::ObjectId;

namespace {

// Bounds of a playlist's texts: a name is a label, a URL an address.
constexpr std::size_t kMaxPlaylistName = 256;
// Both limits count bytes, not characters, and are inclusive: a URL of 4096 bytes passes, one of
// 4097 is refused.
constexpr std::size_t kMaxPlaylistUrl = 4096;

struct PlaylistsReply {
  rec::List<UserPlaylistFront> playlists;
  static constexpr auto kFields = rec::Fields(rec::Field(&PlaylistsReply::playlists, "playlists"));
};
// {"balance": sum}: the portal shows the balance alone.
struct BalanceReply {
  quenkit::CostType balance = 0;
  static constexpr auto kFields = rec::Fields(rec::Field(&BalanceReply::balance, "balance"));
};
// The JSON key is "select", not the member's name, so renaming the member leaves the wire format
// alone.
struct SelectRequest {
  bool Selected = false;
  static constexpr auto kFields = rec::Fields(rec::Field(&SelectRequest::Selected, "select"));
};

// The code is used twice, as the number in the answer and to format its message, so the two cannot
// drift apart. The status is 400 for every code.
platform::Error BadQuery(std::string detail, std::int64_t code = -5008) {
  return common::Answer(400, quenkit::ErrorJson{code, common::FormatErrorMessage(code, detail)});
}

// "did": non-empty (-5008), an ObjectID (-5005).
platform::Result<ObjectId> DeviceParam(const Request& r) {
  const std::string did = r.PathParam("did");
  if (did.empty()) return Fail(BadQuery("bad query parameters did not exists"));
  auto id = ObjectId::FromHex(did);
  if (!id) return Fail(BadQuery("Validation failed", -5005));
  return id;
}

// "pid": non-empty, an ObjectID (both -5008).
platform::Result<ObjectId> PlaylistParam(const Request& r) {
  const std::string pid = r.PathParam("pid");
  if (pid.empty()) return Fail(BadQuery("bad query parameters pid not exists"));
  auto id = ObjectId::FromHex(pid);
  if (!id) return Fail(BadQuery("Validation failed"));
  return id;
}

// The length check runs only on a body that parsed, and overwrites it with an error, so bad JSON
// and overlong texts leave through the same 400 answer.
platform::Result<UserPlaylistFront> PlaylistBody(const Request& r) {
  auto body = rec::FromJson<UserPlaylistFront>(r.body);
  if (body && (body->name.size() > kMaxPlaylistName || body->url.size() > kMaxPlaylistUrl))
    body = Fail("playlist name or url too long", platform::ErrorKind::kInvalidInput);
  if (!body)
    return Fail(ParseFailure(std::move(body.error()), 400, common::MakeErrorJsonInvalidInput));
  return body;
}

// Second stage of validation, after PlaylistBody: a body of the right shape can still be refused
// while it is converted to the stored form. Callers run it before they touch the store, so a
// refused playlist changes nothing.
platform::Result<brivkit_models::UserPlaylist> ToStored(const UserPlaylistFront& f) {
  auto made = brivkit_models::MakeUserPlaylistFromFront(f);
  if (!made)
    return Fail(
        common::Answer(std::move(made.error()), 400,
                       common::MakeErrorJsonInvalidInput(std::string("Validation failed"))));
  return made;
}

}  // namespace

// Works from the subscriber already loaded for this request. An error is passed on as it comes,
// without the DatabaseFailure wrapping used by the routes that write.
Reply Handler::Profile(Request&, const InContext& c) const {
  auto p = clientui::GetSubscriber({d_.owners, {}}, common::StoreCtx(), &c.subscriber);
  if (!p) return Fail(std::move(p.error()));
  return common::Ok{std::move(*p)};
}

Reply Handler::Balance(Request&, const InContext& c) const {
  auto b = clientui::GetBalance(&c.subscriber);
  if (!b) return Fail(std::move(b.error()));
  return common::Ok{BalanceReply{b->balance}};
}

// Walks the subscriber's own package ids, so the reply keeps their order. An id whose package
// cannot be read, or which is not available to this subscriber, is left out and does not fail the
// request.
Reply Handler::Packages(Request&, const InContext& c) const {
  const auto ctx = common::StoreCtx();
  // Taken once, so every package in the loop is judged with the same services value.
  const auto services = content();
  rec::List<brivkit::player::PackagePublicFront> out;
  // Marked before the loop, so the list counts as set even when no package gets through.
  out.MarkSet();
  for (const auto& id : c.subscriber.servers) {
    auto pack = d_.packages->FindByID(ctx, id);
    if (pack && clientui::IsAvailablePackage(services, ctx, *pack, c.subscriber))
      out.push_back(pack->ToPublic());
  }
  return common::Ok{std::move(out)};
}

// Looks only in the device list loaded with the subscriber, without another store call. A
// well-formed id that is not in that list, such as another subscriber's device, gives 200 with
// null, not an error.
Reply Handler::DeviceInfo(Request& r, const InContext& c) const {
  auto id = DeviceParam(r);
  if (!id) return Fail(std::move(id.error()));
  const auto& devices = c.subscriber.devices;
  auto it =
      std::find_if(devices.begin(), devices.end(), [&](const auto& d) { return d.id == *id; });
  if (it == devices.end()) return common::Ok{rec::RawJson{"null"}};
  return common::Ok{*it};
}

// The subscriber's id goes to the store together with the device id, which keeps the removal
// within this account. Keep both arguments: the device id comes from the client.
Reply Handler::RemoveDevice(Request& r, const InContext& c) const {
  auto id = DeviceParam(r);
  if (!id) return Fail(std::move(id.error()));
  if (auto removed =
          d_.subscribers->DeleteDeviceFromSubscriber(common::StoreCtx(), c.subscriber.id, *id);
      !removed)
    return Fail(DatabaseFailure(std::move(removed.error()), 500));
  return common::Ok{rec::RawJson{"null"}};
}

// Playlists are read from the store here, not from the loaded subscriber. If that read fails, the
// reply is still 200 with an empty list.
Reply Handler::ListPlaylists(Request&, const InContext& c) const {
  PlaylistsReply out;
  out.playlists.MarkSet();
  if (auto stored = d_.subscribers->GetPlaylistFromSubscriber(common::StoreCtx(), c.subscriber.id))
    for (const auto& p : *stored) out.playlists.push_back(p.ToFront());
  return common::Ok{std::move(out)};
}

// Unlike its neighbours this one writes its own response and takes no subscriber context. It
// stores a file only; the subscriber's playlist list is changed by AddPlaylist.
platform::Result<void> Handler::UploadPlaylist(Request& r, ResponseWriter& w) const {
  return d_.upload_playlist(r, w);
}

// Parse, convert, store, in that order: the store is reached only with a playlist that passed both
// checks.
Reply Handler::AddPlaylist(Request& r, const InContext& c) const {
  auto body = PlaylistBody(r);
  if (!body) return Fail(std::move(body.error()));
  auto playlist = ToStored(*body);
  if (!playlist) return Fail(std::move(playlist.error()));
  if (auto added =
          d_.subscribers->AddPlaylistToSubscriber(common::StoreCtx(), c.subscriber.id, *playlist);
      !added)
    return Fail(DatabaseFailure(std::move(added.error()), 500));
  // Built from the converted playlist that was handed to the store, not from the raw request body.
  return common::Ok{playlist->ToFront()};
}

// The path is checked before the body, so a request with both wrong reports the bad pid. The flag
// is passed through as sent, so one route serves both selecting and deselecting.
Reply Handler::SelectPlaylist(Request& r, const InContext& c) const {
  auto pid = PlaylistParam(r);
  if (!pid) return Fail(std::move(pid.error()));
  auto body = rec::FromJson<SelectRequest>(r.body);
  if (!body)
    return Fail(ParseFailure(std::move(body.error()), 400, common::MakeErrorJsonBadRequestData));
  if (auto set = d_.subscribers->SetSlectedPlaylistToSubscriber(common::StoreCtx(), c.subscriber.id,
                                                                *pid, body->Selected);
      !set)
    return Fail(DatabaseFailure(std::move(set.error()), 500));
  return common::Ok{rec::RawJson{"null"}};
}

Reply Handler::RemovePlaylist(Request& r, const InContext& c) const {
  auto pid = PlaylistParam(r);
  if (!pid) return Fail(std::move(pid.error()));
  if (auto removed =
          d_.subscribers->RemovePlaylistFromSubscriber(common::StoreCtx(), c.subscriber.id, *pid);
      !removed)
    return Fail(DatabaseFailure(std::move(removed.error()), 500));
  return common::Ok{rec::RawJson{"null"}};
}

// Has the gates of RemovePlaylist and AddPlaylist in one: the pid first, then the body's shape,
// then its conversion. A failure at any of them leaves the stored playlist as it was.
Reply Handler::EditPlaylist(Request& r, const InContext& c) const {
  auto pid = PlaylistParam(r);
  if (!pid) return Fail(std::move(pid.error()));
  auto body = PlaylistBody(r);
  if (!body) return Fail(std::move(body.error()));
  auto playlist = ToStored(*body);
  if (!playlist) return Fail(std::move(playlist.error()));
  auto edited = d_.subscribers->EditPlaylistToSubscriber(common::StoreCtx(), c.subscriber.id, *pid,
                                                         *playlist);
  if (!edited) return Fail(DatabaseFailure(std::move(edited.error()), 500));
  // Answers with what the store returned for the edit, so the client sees the stored result and
  // not an echo of its request.
  return common::Ok{edited->ToFront()};
}

}  // namespace portal
