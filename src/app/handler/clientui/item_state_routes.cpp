/*
 * Stores what a client reports about one item (favourite flag, last viewing time or resume
 * position) in the subscriber's record. A route method fixes the item kind and hands over to the
 * shared step for its field, which checks the path, then the body, and only then touches the
 * store. All three steps end in one write routine, which chooses between updating an existing
 * entry and appending a new one from a subscriber record that may be out of date. The kind selects
 * the path parameter, the list searched and the repository call, so a new kind has to be added to
 * every switch here.
 */
#include "src/app/handler/clientui/item_state_routes.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "lib/platform/log/log.h"
#include "lib/platform/record/json.h"
#include "src/app/common/errors.h"
#include "src/app/common/handler.h"
#include "src/app/common/reply.h"
#include "src/app/handler/clientui/context.h"
#include "src/app/handler/clientui/requests.h"
#include "src/app/handler/interfaces/guards.h"

namespace clientui {
namespace {

namespace rec = platform::record;
using brivkit_models::UserSerial;
using brivkit_models::UserStream;
using platform::ObjectId;

// Decodes the fields of R, then insists that the optional behind Member was filled in. The setters
// below dereference that optional without testing it, so this check is what makes their reads
// valid.
template <class R, auto Member>
platform::Result<R> DecodeRequired(const boost::json::value& v, std::string_view key) {
  auto d = rec::DecodeFields<R>(v);
  if (!d) return platform::Fail(d.error());
  // Presence is tested, not truth: {"favorite": false} and {"recent": 0} pass, while {} fails with
  // "favorite can't be empty" for a favourite request.
  if (!(d->value.*Member).has_value()) return platform::Fail(std::string(key) + " can't be empty");
  return std::move(d->value);
}

platform::Error DatabaseFailure(platform::Error e) {
  // The message has to be read before the error is moved into the answer on the next line.
  platform::log::Error("database error: {}", e.message());
  return common::Answer(std::move(e), 500,
                        common::MakeErrorJsonInternal(std::string("Database operation failed")));
}

// The decoder's own message goes to the log, while the JSON sent with the 400 has a fixed text.
// The error itself travels on inside the answer.
template <class R>
platform::Result<R> DecodeBody(std::string_view body) {
  auto r = rec::FromJson<R>(body);
  if (!r) {
    platform::log::Warning("parse error: {}", r.error().message());
    return platform::Fail(common::Answer(
        std::move(r.error()), 400,
        common::MakeErrorJsonBadRequestData(std::string("Failed to parse request"))));
  }
  return r;
}

// Both parts must match, since the same item id under two packages makes two separate entries.
template <class Entry>
bool HasEntry(const std::vector<Entry>& list, const ItemRoute& r) {
  return std::any_of(list.begin(), list.end(),
                     [&](const Entry& e) { return e.id == r.id && e.pid == r.pid; });
}

// Searches only the list of the given kind, so an id saved as a film is not found when asked for
// as an episode.
bool HasEntry(const DBSubscriber& sub, ItemKind kind, const ItemRoute& r) {
  switch (kind) {
    case ItemKind::kStream:
      return HasEntry(sub.streams, r);
    case ItemKind::kVod:
      return HasEntry(sub.vods, r);
    case ItemKind::kEpisode:
      return HasEntry(sub.episodes, r);
    case ItemKind::kSerial:
      return HasEntry(sub.serials, r);
  }
  // Reached only by a value outside the enumerators. Write then takes the append path, where Add
  // fails with "unknown item kind".
  return false;
}

// The kind's capped append, which appends only while no entry of that item and package exists
// (false: nothing appended); a serial's entry has no resume position.
platform::Result<bool> Add(const interfaces::SubscriberFullRepository& repo, const Ctx& ctx,
                           const ObjectId& subscriber, ItemKind kind, const UserStream& e) {
  switch (kind) {
    case ItemKind::kStream:
      return repo.AddUserStream(ctx, subscriber, e);
    case ItemKind::kVod:
      return repo.AddUserVod(ctx, subscriber, e);
    case ItemKind::kEpisode:
      return repo.AddUserEpisode(ctx, subscriber, e);
    case ItemKind::kSerial:
      return repo.AddUserSerial(ctx, subscriber, UserSerial{e.id, e.pid, e.favorite, e.recent});
  }
  return platform::Fail("unknown item kind");
}

// The error kind must reach Write unchanged: it recognises a vanished entry by kNoDocuments, and
// any other kind ends the write as a failure.
platform::Result<void> UpdateFavorite(const interfaces::SubscriberFullRepository& repo,
                                      const Ctx& ctx, const ObjectId& sub, ItemKind kind,
                                      const ItemRoute& r, bool v) {
  switch (kind) {
    case ItemKind::kStream:
      return repo.SetFavoriteStream(ctx, sub, r.id, r.pid, v);
    case ItemKind::kVod:
      return repo.SetFavoriteVod(ctx, sub, r.id, r.pid, v);
    case ItemKind::kEpisode:
      return repo.SetFavoriteEpisode(ctx, sub, r.id, r.pid, v);
    case ItemKind::kSerial:
      return repo.SetFavoriteSerial(ctx, sub, r.id, r.pid, v);
  }
  return platform::Fail("unknown item kind");
}

// Same contract with Write as UpdateFavorite, for the time of last viewing.
platform::Result<void> UpdateRecent(const interfaces::SubscriberFullRepository& repo,
                                    const Ctx& ctx, const ObjectId& sub, ItemKind kind,
                                    const ItemRoute& r, quenkit::UtcTimeMsec v) {
  switch (kind) {
    case ItemKind::kStream:
      return repo.SetRecentStream(ctx, sub, r.id, r.pid, v);
    case ItemKind::kVod:
      return repo.SetRecentVod(ctx, sub, r.id, r.pid, v);
    case ItemKind::kEpisode:
      return repo.SetRecentEpisode(ctx, sub, r.id, r.pid, v);
    case ItemKind::kSerial:
      return repo.SetRecentSerial(ctx, sub, r.id, r.pid, v);
  }
  return platform::Fail("unknown item kind");
}

platform::Result<void> UpdateInterrupt(const interfaces::SubscriberFullRepository& repo,
                                       const Ctx& ctx, const ObjectId& sub, ItemKind kind,
                                       const ItemRoute& r, quenkit::DurationMsec v) {
  switch (kind) {
    case ItemKind::kStream:
      return repo.SetInterruptStream(ctx, sub, r.id, r.pid, v);
    case ItemKind::kVod:
      return repo.SetInterruptVod(ctx, sub, r.id, r.pid, v);
    case ItemKind::kEpisode:
      return repo.SetInterruptEpisode(ctx, sub, r.id, r.pid, v);
    // SetInterrupt refuses serials before it gets to Write, so this case only backs up that
    // earlier check.
    case ItemKind::kSerial:
      break;
  }
  return platform::Fail("serials have no resume position");
}

// One store operation on the common paths: update the entry the request's record holds, else
// append the new one. The record may be stale either way. An update that matches nothing (the
// entry was pushed past the list's cap since the record was read) appends the entry anew. An
// append that found the entry already there (another first report of the item came in) updates
// that entry instead, so the later value wins and the list keeps one entry; with no such
// subscriber that update reports it. At most three store operations.
template <class Update>
platform::Result<void> Write(const ItemStateServices& s, const Ctx& ctx, const DBSubscriber& sub,
                             ItemKind kind, const ItemRoute& r, UserStream fresh, Update update) {
  platform::Result<void> done;
  // A hint from the record loaded earlier, not a fact about the store; both branches below recover
  // when it turns out wrong.
  bool append = !HasEntry(sub, kind, r);
  if (!append) {
    done = update();
    // Only a missing match leads to an append. For example, an entry seen in the record but since
    // dropped gives kNoDocuments, so append becomes true and Add runs; a connection error leaves
    // append false and is reported below.
    append = !done && done.error().Is(platform::ErrorKind::kNoDocuments);
  }
  if (append) {
    if (auto added = Add(*s.subscribers, ctx, sub.id, kind, fresh); !added) {
      done = platform::Fail(std::move(added.error()));
    } else {
      // Replaces whatever the first update left in done, so an earlier kNoDocuments does not
      // survive a successful append. When Add returns false the update's result is final, with no
      // further retry.
      done = *added ? platform::Result<void>() : update();
    }
  }
  // Whatever error remains is answered as a 500, including a kNoDocuments from the last update.
  if (!done) return platform::Fail(DatabaseFailure(std::move(done.error())));
  return {};
}

}  // namespace

// The member and the key text must name the same field, as the key appears in the error for a
// missing value. The same holds for the two decoders below.
platform::Result<FavoriteRequest> FavoriteRequest::DecodeJson(const boost::json::value& v) {
  return DecodeRequired<FavoriteRequest, &FavoriteRequest::favorite>(v, "favorite");
}
platform::Result<RecentRequest> RecentRequest::DecodeJson(const boost::json::value& v) {
  return DecodeRequired<RecentRequest, &RecentRequest::recent>(v, "recent");
}
platform::Result<InterruptRequest> InterruptRequest::DecodeJson(const boost::json::value& v) {
  return DecodeRequired<InterruptRequest, &InterruptRequest::interrupt>(v, "interrupt");
}

// The name serves both to read the path parameter and to word the error when it is empty, so it
// must agree with the parameter names in the registered routes. Streams and serials share "sid".
std::string_view ItemParamName(ItemKind kind) {
  switch (kind) {
    case ItemKind::kVod:
      return "vid";
    case ItemKind::kEpisode:
      return "eid";
    case ItemKind::kStream:
    case ItemKind::kSerial:
      break;
  }
  return "sid";
}

// The package is checked before the item, so when both are bad the package is reported. With a
// valid package and an empty film id the text is "bad query parameters vid not exists". Beyond
// being non-empty, the item id is not checked.
platform::Result<ItemRoute> ExtractPackageAndStreamID(std::string_view pid,
                                                      std::string_view item_name,
                                                      std::string_view item) {
  if (pid.empty())
    return platform::Fail(common::Answer(400, common::MakeErrorJsonInvalidQueryParams(std::string(
                                                  "bad query parameters pid not exists"))));
  auto id = ObjectId::FromHex(pid);
  // Both tests must pass: a package text that converts but is not valid hex by IsValidHex is still
  // refused.
  if (!id || !ObjectId::IsValidHex(pid))
    return platform::Fail(
        common::Answer(400, common::MakeErrorJsonBadRequestData(std::string("Validation failed"))));
  if (item.empty())
    return platform::Fail(common::Answer(
        400, common::MakeErrorJsonInvalidQueryParams("bad query parameters " +
                                                     std::string(item_name) + " not exists")));
  // The id is copied into an owned string, so the route does not depend on the buffer behind the
  // view.
  return ItemRoute{std::string(item), *id};
}

// Subscriber, path and body are checked in that order, and the first failure decides the answer;
// the store is untouched until all three pass.
platform::Result<void> SetFavorite(const ItemStateServices& s, const Ctx& ctx,
                                   const DBSubscriber* subscriber, ItemKind kind,
                                   std::string_view pid, std::string_view item,
                                   std::string_view body) {
  if (subscriber == nullptr) return platform::Fail(ClientNotFoundInContext());
  auto r = ExtractPackageAndStreamID(pid, ItemParamName(kind), item);
  if (!r) return platform::Fail(std::move(r.error()));
  auto req = DecodeBody<FavoriteRequest>(body);
  if (!req) return platform::Fail(std::move(req.error()));
  const bool v = *req->favorite;
  // The new entry is used only when an append is needed, and then starts with no recent time and
  // no resume position. The lambda may capture by reference because Write runs it before
  // returning.
  return Write(s, ctx, *subscriber, kind, *r, UserStream{r->id, r->pid, v, 0, 0},
               [&] { return UpdateFavorite(*s.subscribers, ctx, subscriber->id, kind, *r, v); });
}

platform::Result<void> SetRecent(const ItemStateServices& s, const Ctx& ctx,
                                 const DBSubscriber* subscriber, ItemKind kind,
                                 std::string_view pid, std::string_view item,
                                 std::string_view body) {
  if (subscriber == nullptr) return platform::Fail(ClientNotFoundInContext());
  auto r = ExtractPackageAndStreamID(pid, ItemParamName(kind), item);
  if (!r) return platform::Fail(std::move(r.error()));
  auto req = DecodeBody<RecentRequest>(body);
  if (!req) return platform::Fail(std::move(req.error()));
  const quenkit::UtcTimeMsec v = *req->recent;
  // An appended entry starts as not favourite with position 0. If the old entry had dropped off
  // the list, its favourite flag is therefore not restored.
  return Write(s, ctx, *subscriber, kind, *r, UserStream{r->id, r->pid, false, v, 0},
               [&] { return UpdateRecent(*s.subscribers, ctx, subscriber->id, kind, *r, v); });
}

// Differs from the other two setters in needing a device as well, whose watching-now state is
// cleared once the position is stored.
platform::Result<void> SetInterrupt(const ItemStateServices& s, const Ctx& ctx,
                                    const DBSubscriber* subscriber, const DBDevice* device,
                                    ItemKind kind, std::string_view pid, std::string_view item,
                                    std::string_view body) {
  // Checked first, so a serial is refused whatever the path, body or client.
  if (kind == ItemKind::kSerial) return platform::Fail("serials have no resume position");
  if (subscriber == nullptr) return platform::Fail(ClientNotInContext());
  if (device == nullptr) return platform::Fail(DeviceNotInContext());
  auto r = ExtractPackageAndStreamID(pid, ItemParamName(kind), item);
  if (!r) return platform::Fail(std::move(r.error()));
  auto req = DecodeBody<InterruptRequest>(body);
  if (!req) return platform::Fail(std::move(req.error()));
  const quenkit::DurationMsec v = *req->interrupt;
  // For a first report with position 90000 the appended entry is not favourite, has recent time 0
  // and position 90000; an existing entry goes through UpdateInterrupt instead.
  auto written = Write(s, ctx, *subscriber, kind, *r, UserStream{r->id, r->pid, false, 0, v}, [&] {
    return UpdateInterrupt(*s.subscribers, ctx, subscriber->id, kind, *r, v);
  });
  // A failed write returns here, leaving the device's watching-now state as it was.
  if (!written) return written;
  if (s.clear_watching_now) {
    const std::string hex = device->id.Hex();
    // A failure is only logged, because the position is already stored and the request has done
    // its main work.
    if (auto cleared = s.clear_watching_now(hex); !cleared)
      platform::log::Error("failed to clear watching now for device {}: {}", hex,
                           cleared.error().message());
  }
  return {};
}

// Only the repository is required, since Write dereferences it without a test. The
// clear_watching_now callback may be empty, which SetInterrupt checks before calling it.
platform::Result<void> ItemState::CheckDeps(const Deps& d) {
  return common::CheckDeps("clientui::ItemState", {{"subscribers", d.subscribers}});
}

// The subscriber is passed by address from a reference, so the null branch in SetFavorite is not
// taken from here; it serves callers that may have no client.
ItemState::Reply ItemState::Favorite(ItemKind kind, Request& r, const Client& c) const {
  auto done = SetFavorite(d_, common::StoreCtx(), &c.subscriber, kind, r.PathParam("pid"),
                          r.PathParam(ItemParamName(kind)), r.body);
  if (!done) return platform::Fail(std::move(done.error()));
  return common::Ok{};
}
ItemState::Reply ItemState::Recent(ItemKind kind, Request& r, const Client& c) const {
  auto done = SetRecent(d_, common::StoreCtx(), &c.subscriber, kind, r.PathParam("pid"),
                        r.PathParam(ItemParamName(kind)), r.body);
  if (!done) return platform::Fail(std::move(done.error()));
  return common::Ok{};
}
ItemState::Reply ItemState::Interrupt(ItemKind kind, Request& r, const Client& c) const {
  auto done = SetInterrupt(d_, common::StoreCtx(), &c.subscriber, &c.device, kind,
                           r.PathParam("pid"), r.PathParam(ItemParamName(kind)), r.body);
  if (!done) return platform::Fail(std::move(done.error()));
  // Success carries true here, unlike the empty Ok of the favourite and recent routes, so the
  // replies are not interchangeable.
  return common::Ok{true};
}

// The route methods from here on add only the kind. SetFavoriteEpisode, for instance, makes
// Favorite read "eid" and write to the episodes list.
ItemState::Reply ItemState::SetFavoriteStream(Request& r, const Client& c) const {
  return Favorite(ItemKind::kStream, r, c);
}
ItemState::Reply ItemState::SetFavoriteVod(Request& r, const Client& c) const {
  return Favorite(ItemKind::kVod, r, c);
}
ItemState::Reply ItemState::SetFavoriteEpisode(Request& r, const Client& c) const {
  return Favorite(ItemKind::kEpisode, r, c);
}
ItemState::Reply ItemState::SetFavoriteSerial(Request& r, const Client& c) const {
  return Favorite(ItemKind::kSerial, r, c);
}
ItemState::Reply ItemState::SetRecentStream(Request& r, const Client& c) const {
  return Recent(ItemKind::kStream, r, c);
}
ItemState::Reply ItemState::SetRecentVod(Request& r, const Client& c) const {
  return Recent(ItemKind::kVod, r, c);
}
ItemState::Reply ItemState::SetRecentEpisode(Request& r, const Client& c) const {
  return Recent(ItemKind::kEpisode, r, c);
}
ItemState::Reply ItemState::SetRecentSerial(Request& r, const Client& c) const {
  return Recent(ItemKind::kSerial, r, c);
}
// Resume positions have routes for streams, films and episodes only, matching the refusal of
// serials in SetInterrupt.
ItemState::Reply ItemState::StreamInterrupt(Request& r, const Client& c) const {
  return Interrupt(ItemKind::kStream, r, c);
}
ItemState::Reply ItemState::VodInterrupt(Request& r, const Client& c) const {
  return Interrupt(ItemKind::kVod, r, c);
}
ItemState::Reply ItemState::EpisodeInterrupt(Request& r, const Client& c) const {
  return Interrupt(ItemKind::kEpisode, r, c);
}

}  // namespace clientui
