// The stored subscriber (a document of `subscribers`): account and profile, granted packages,
// payment subscriptions, devices, own playlists, per-item viewing state and the ids at outside
// providers; with its converters to and from the account forms and the lookups handlers use.
//
// The lists the store extends or shrinks in place ($push/$pull on `servers`, `subscriptions`,
// `devices`, `playlists` and the viewing-state lists) are std::vector and so always written as
// arrays: MongoDB refuses to push into a null. `ilinks` may be stored as null (a new subscriber
// without brand links); readers treat null as an empty list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/brivkit_models/device.h"
#include "lib/brivkit_models/front/subscriber.h"
#include "lib/platform/base/object_id.h"
#include "lib/platform/base/result.h"
#include "lib/platform/record/date_time.h"
#include "lib/platform/record/fields.h"
#include "lib/quenkit/types.h"

namespace brivkit_models {

using front::PaymentProvider;
using front::StatusSubscriber;

struct UserPlaylist {
  platform::ObjectId id;
  std::string name;
  std::string url;  // where the playlist is fetched from
  bool select = false;
  static constexpr auto kFields = rec::Fields(
      rec::Field(&UserPlaylist::id, "id"), rec::Field(&UserPlaylist::name, "name"),
      rec::Field(&UserPlaylist::url, "url"), rec::Field(&UserPlaylist::select, "select"));

  front::UserPlaylistFront ToFront() const;
};

// "invalid playlist ID format: ..." when the form's id is present and no ObjectID; without an
// id a fresh one is made.
platform::Result<UserPlaylist> MakeUserPlaylistFromFront(const front::UserPlaylistFront& f);

// Viewing state of one live channel, film or episode.
struct UserStream {
  std::string id;          // the media node's id
  platform::ObjectId pid;  // the package it was watched in
  bool favorite = false;
  quenkit::UtcTimeMsec recent = 0;              // last view
  quenkit::DurationMsec interruption_time = 0;  // resume position
  static constexpr auto kFields = rec::Fields(
      rec::Field(&UserStream::id, "id"), rec::Field(&UserStream::pid, "pid"),
      rec::Field(&UserStream::favorite, "favorite"), rec::Field(&UserStream::recent, "recent"),
      rec::Field(&UserStream::interruption_time, "interruption_time"));
};

// Viewing state of one series.
struct UserSerial {
  std::string id;
  platform::ObjectId pid;
  bool favorite = false;
  quenkit::UtcTimeMsec recent = 0;
  static constexpr auto kFields = rec::Fields(
      rec::Field(&UserSerial::id, "id"), rec::Field(&UserSerial::pid, "pid"),
      rec::Field(&UserSerial::favorite, "favorite"), rec::Field(&UserSerial::recent, "recent"));
};

// The subscriber's id at an outside payment or login provider.
struct IntegrationLink {
  PaymentProvider type = PaymentProvider{};
  std::string iid;
  std::string username;  // at a login provider
  static constexpr auto kFields = rec::Fields(
      rec::Field(&IntegrationLink::type, "type"), rec::Field(&IntegrationLink::iid, "iid"),
      rec::Field(&IntegrationLink::username, "username", rec::kOmitEmpty));
  bool operator==(const IntegrationLink&) const = default;
};

struct DBSubscriberFields {
  std::string email;
  std::string first_name;
  std::string last_name;
  std::string password;  // lower-case hex MD5 digest, or "" for an account without one
  rec::DateTime exp_date;
  StatusSubscriber status = StatusSubscriber::kNotActive;
  std::string country;
  std::string language;
  std::vector<platform::ObjectId> servers;  // granted packages, in the order given
  std::optional<std::string> phone;
  std::optional<std::string> details;
  std::uint64_t max_devices_count = 0;
  std::string sid;
  rec::List<IntegrationLink> ilinks;
  std::vector<platform::ObjectId> subscriptions;
  std::vector<DBDevice> devices;
  std::vector<UserPlaylist> playlists;
  rec::DateTime created_date;
  std::vector<UserStream> streams;
  std::vector<UserStream> vods;
  std::vector<UserStream> episodes;
  std::vector<UserSerial> serials;

  static constexpr auto kFields =
      rec::Fields(rec::Field(&DBSubscriberFields::email, "email"),
                  rec::Field(&DBSubscriberFields::first_name, "first_name"),
                  rec::Field(&DBSubscriberFields::last_name, "last_name"),
                  rec::Field(&DBSubscriberFields::password, "password"),
                  rec::Field(&DBSubscriberFields::exp_date, "exp_date"),
                  rec::Field(&DBSubscriberFields::status, "status"),
                  rec::Field(&DBSubscriberFields::country, "country"),
                  rec::Field(&DBSubscriberFields::language, "language"),
                  rec::Field(&DBSubscriberFields::servers, "servers"),
                  rec::Field(&DBSubscriberFields::phone, "phone", rec::kOmitEmpty),
                  rec::Field(&DBSubscriberFields::details, "details", rec::kOmitEmpty),
                  rec::Field(&DBSubscriberFields::max_devices_count, "max_devices_count"),
                  rec::Field(&DBSubscriberFields::sid, "sid"),
                  rec::Field(&DBSubscriberFields::ilinks, "ilinks"),
                  rec::Field(&DBSubscriberFields::subscriptions, "subscriptions"),
                  rec::Field(&DBSubscriberFields::devices, "devices"),
                  rec::Field(&DBSubscriberFields::playlists, "playlists"),
                  rec::Field(&DBSubscriberFields::created_date, "created_date"),
                  rec::Field(&DBSubscriberFields::streams, "streams"),
                  rec::Field(&DBSubscriberFields::vods, "vods"),
                  rec::Field(&DBSubscriberFields::episodes, "episodes"),
                  rec::Field(&DBSubscriberFields::serials, "serials"));

  bool ContainsPackage(const platform::ObjectId& package) const;
  bool ContainsSubscription(const platform::ObjectId& subscription) const;
  bool ContainsUserStream(std::string_view id, const platform::ObjectId& package) const;
  bool ContainsUserVods(std::string_view id, const platform::ObjectId& package) const;
  bool ContainsUserEpisodes(std::string_view id, const platform::ObjectId& package) const;
  bool ContainsUserSerial(std::string_view id, const platform::ObjectId& package) const;
  // A copy of the first device with that id.
  std::optional<DBDevice> GetDevice(const platform::ObjectId& device) const;
  // The links of that provider in stored order; empty when none.
  std::vector<IntegrationLink> GetIntegrationLinksByService(PaymentProvider provider) const;
};

struct DBSubscriber : DBSubscriberFields {
  platform::ObjectId id;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&DBSubscriber::id, "_id"), rec::EmbedBase<DBSubscriberFields>());

  // `owner` is the owning provider's id as the reply shows it. No form carries the password.
  front::SubProfile ToFront(const std::optional<std::string>& owner) const;
  front::PubSubscriber ToPubSubscriberFront(const std::optional<std::string>& owner) const;
};

// "invalid server ID format: ..." when a package id is no ObjectID. The form's password (the
// caller's digest) is taken unchanged; the lists other than `servers` are empty.
platform::Result<DBSubscriberFields> MakeSubscriberFromAddFront(const front::SubscriberAdd& f,
                                                                rec::DateTime created,
                                                                std::string sid);
// As above from the add part of the edit form, `sid` from the form; `created` is the stored
// creation date.
platform::Result<DBSubscriberFields> MakeSubscriberFromEditFront(const front::SubscriberEdit& f,
                                                                 rec::DateTime created);

}  // namespace brivkit_models
