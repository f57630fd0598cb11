/*
 * Converts the stored subscriber and its playlists to and from the account forms, and answers
 * lookups over the subscriber's lists. Both form builders run through FromAddPart, so an added and
 * an edited account obey the same checks and defaults and differ only in where `sid` comes from.
 * On the way out, ObjectIds become hex strings and dates become Unix milliseconds; on the way in,
 * the first id that does not parse ends the conversion with an error. The lookups are linear scans
 * and change nothing.
 */
#include "lib/brivkit_models/subscriber.h"

#include <algorithm>

namespace brivkit_models {

using platform::Result;

// The form's id is optional but is filled here, so a form that is sent back keeps its playlist id
// instead of getting a fresh one.
front::UserPlaylistFront UserPlaylist::ToFront() const {
  front::UserPlaylistFront f;
  f.id = id.Hex();
  f.name = name;
  f.url = url;
  f.select = select;
  return f;
}

Result<UserPlaylist> MakeUserPlaylistFromFront(const front::UserPlaylistFront& f) {
  UserPlaylist p;
  if (f.id) {
    // An empty id counts as present, and fails.
    auto id = platform::ObjectId::FromHex(*f.id);
    if (!id) return platform::Fail(id.error().Wrap("invalid playlist ID format"));
    p.id = *id;
  } else {
    p.id = platform::ObjectId::Generate();
  }
  p.name = f.name;
  p.url = f.url;
  p.select = f.select;
  return p;
}

namespace {

// Both the item id and the package must match: the same id under another package is a different
// entry. Works for any list whose elements have `id` and `pid`, so UserStream and UserSerial lists
// share it.
template <class List>
bool ContainsItem(const List& list, std::string_view id, const platform::ObjectId& package) {
  return std::any_of(list.begin(), list.end(),
                     [&](const auto& e) { return e.id == id && e.pid == package; });
}

bool ContainsId(const std::vector<platform::ObjectId>& ids, const platform::ObjectId& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

bool DBSubscriberFields::ContainsPackage(const platform::ObjectId& package) const {
  return ContainsId(servers, package);
}

bool DBSubscriberFields::ContainsSubscription(const platform::ObjectId& subscription) const {
  return ContainsId(subscriptions, subscription);
}

bool DBSubscriberFields::ContainsUserStream(std::string_view id,
                                            const platform::ObjectId& package) const {
  return ContainsItem(streams, id, package);
}

bool DBSubscriberFields::ContainsUserVods(std::string_view id,
                                          const platform::ObjectId& package) const {
  return ContainsItem(vods, id, package);
}

bool DBSubscriberFields::ContainsUserEpisodes(std::string_view id,
                                              const platform::ObjectId& package) const {
  return ContainsItem(episodes, id, package);
}

bool DBSubscriberFields::ContainsUserSerial(std::string_view id,
                                            const platform::ObjectId& package) const {
  return ContainsItem(serials, id, package);
}

// Stops at the first match. Edits to the result do not reach `devices`.
std::optional<DBDevice> DBSubscriberFields::GetDevice(const platform::ObjectId& device) const {
  for (const auto& d : devices)
    if (d.id == device) return d;
  return std::nullopt;
}

std::vector<IntegrationLink> DBSubscriberFields::GetIntegrationLinksByService(
    PaymentProvider provider) const {
  std::vector<IntegrationLink> out;
  for (const auto& l : ilinks)
    if (l.type == provider) out.push_back(l);
  return out;
}

front::SubProfile DBSubscriber::ToFront(const std::optional<std::string>& owner) const {
  front::SubProfile f;
  f.first_name = first_name;
  f.last_name = last_name;
  f.email = email;
  f.country = country;
  f.language = language;
  f.phone = phone;
  f.details = details;
  // The password digest never leaves the server: f.password stays absent.
  f.exp_date = exp_date.UnixMillis();
  f.status = status;
  f.max_devices_count = max_devices_count;
  // SetEmpty turns a never-set list into a present, empty one, so a subscriber without packages
  // gets [] in the reply and not null. The same holds for the device and link lists below.
  f.servers.SetEmpty();
  f.servers.reserve(servers.size());
  for (const auto& s : servers) f.servers.push_back(s.Hex());
  f.owner = owner;
  f.created_date = created_date.UnixMillis();
  f.id = id.Hex();
  f.sid = sid;
  f.devices.SetEmpty();
  f.devices.reserve(devices.size());
  for (const auto& d : devices) f.devices.push_back(d.id.Hex());
  f.integration_links.SetEmpty();
  for (const auto& l : ilinks)
    f.integration_links.push_back(front::IntegrationLinkFront{l.type, l.iid, l.username});
  // Depends on payment subscriptions alone: granted packages without a subscription give false,
  // and neither status nor expiry is consulted.
  f.is_paid = !subscriptions.empty();
  return f;
}

front::PubSubscriber DBSubscriber::ToPubSubscriberFront(
    const std::optional<std::string>& owner) const {
  front::PubSubscriber f;
  f.id = id.Hex();
  f.email = email;
  f.status = status;
  f.owner = owner;
  f.exp_date = exp_date.UnixMillis();
  return f;
}

namespace {

// One bad package id fails the whole form; good ids keep their order and duplicates.
// Subscriptions, devices, playlists and viewing state are not filled, so writing the result whole
// over an existing record would drop them.
Result<DBSubscriberFields> FromAddPart(const front::SubscriberAdd& f, rec::DateTime created,
                                       std::string sid) {
  DBSubscriberFields s;
  s.servers.reserve(f.servers.size());
  for (const auto& hex : f.servers) {
    auto id = platform::ObjectId::FromHex(hex);
    if (!id) return platform::Fail(id.error().Wrap("invalid server ID format"));
    s.servers.push_back(*id);
  }
  s.email = f.email;
  s.first_name = f.first_name;
  s.last_name = f.last_name;
  // An absent password and an empty one both end as "", so the result no longer tells them apart.
  s.password = f.password.value_or("");
  s.exp_date = rec::DateTime::FromUnixMillis(f.exp_date);
  s.status = f.status;
  s.country = f.country;
  s.language = f.language;
  s.phone = f.phone;
  s.details = f.details;
  s.max_devices_count = f.max_devices_count;
  s.sid = std::move(sid);
  // Makes the links an empty array when stored; a list never set would be written as null.
  s.ilinks.SetEmpty();
  s.created_date = created;
  return s;
}

}  // namespace

Result<DBSubscriberFields> MakeSubscriberFromAddFront(const front::SubscriberAdd& f,
                                                      rec::DateTime created, std::string sid) {
  return FromAddPart(f, created, std::move(sid));
}

// The edit form is passed on as its SubscriberAdd base, so its own id, creation date and device
// list do not reach the result.
Result<DBSubscriberFields> MakeSubscriberFromEditFront(const front::SubscriberEdit& f,
                                                       rec::DateTime created) {
  return FromAddPart(f, created, f.sid);
}

}  // namespace brivkit_models
