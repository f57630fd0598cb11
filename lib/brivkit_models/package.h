// The stored package (a document of `packages`: one media node with its catalogue switches and
// prices), the stored subscription (a document of `subscriptions`), and their converters to the
// package forms.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lib/brivkit/front/price.h"
#include "lib/brivkit/front/server.h"
#include "lib/brivkit/player/package.h"
#include "lib/brivkit_models/front/package.h"
#include "lib/platform/base/object_id.h"
#include "lib/platform/base/result.h"
#include "lib/platform/record/date_time.h"
#include "lib/platform/record/fields.h"
#include "lib/quenkit/location/location.h"
#include "lib/quenkit/types.h"

namespace brivkit_models {

namespace rec = platform::record;
using brivkit::front::Currency;
using brivkit::front::PaymentProvider;
using brivkit::front::PaypalMode;
using brivkit::front::PriceType;

// The media node of a package; login and password are its Basic authentication pair.
struct DBWSServer {
  std::string url;  // with an explicit port
  std::optional<std::string> login;
  std::optional<std::string> password;
  static constexpr auto kFields = rec::Fields(
      rec::Field(&DBWSServer::url, "url"), rec::Field(&DBWSServer::login, "login", rec::kOmitEmpty),
      rec::Field(&DBWSServer::password, "password", rec::kOmitEmpty));

  // "failed to parse URL: ...", "failed to split host and port: ...", "failed to parse port:
  // ..."; the credentials are not used.
  platform::Result<quenkit::HostAndPort> GetHostAndPort() const;
  brivkit::front::WSServerFront ToFront() const;
};

// One price at one payment provider.
struct DBPriceEntry {
  double amount = 0;  // in the currency's main unit
  Currency currency;
  PriceType type = PriceType::kDay;
  PaymentProvider provider = PaymentProvider::kStripe;
  std::string pid;  // the provider's own id of this price (product, price or plan)
  static constexpr auto kFields = rec::Fields(
      rec::Field(&DBPriceEntry::amount, "amount"), rec::Field(&DBPriceEntry::currency, "currency"),
      rec::Field(&DBPriceEntry::type, "type"), rec::Field(&DBPriceEntry::provider, "provider"),
      rec::Field(&DBPriceEntry::pid, "pid"));

  // `pid` is not carried.
  brivkit::front::PriceEntry ToFront() const;
};

struct DBLocation {
  double lat = 0;
  double lng = 0;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&DBLocation::lat, "lat"), rec::Field(&DBLocation::lng, "lng"));

  quenkit::location::Location ToLocation() const { return {lat, lng}; }
};

// One price as handed to a payment provider client; not stored on its own.
struct DBPricePack {
  double amount = 0;
  PriceType type = PriceType::kDay;
  Currency currency;
  static constexpr auto kFields = rec::Fields(rec::Field(&DBPricePack::amount, "amount"),
                                              rec::Field(&DBPricePack::type, "type"),
                                              rec::Field(&DBPricePack::currency, "currency"));

  // Same type, numerically equal amount (NaN never equal), same currency text.
  bool IsEqual(const DBPricePack& o) const {
    return type == o.type && amount == o.amount && currency.code == o.currency.code;
  }
  brivkit::front::PricePack ToFront() const;
};

struct DBPackageFields {
  std::string name;
  DBWSServer host;
  bool local = false;                // the node runs as a container this server manages
  std::vector<DBPriceEntry> prices;  // none: free (and the key is left out)
  bool visible = false;
  bool available_on_signup = false;
  bool public_sso = false;
  std::string description;
  std::string background_url;
  std::optional<DBLocation> location;
  std::vector<std::string> tags;  // written as [] when there are none
  rec::DateTime created_date;

  static constexpr auto kFields = rec::Fields(
      rec::Field(&DBPackageFields::name, "name"), rec::Field(&DBPackageFields::host, "host"),
      rec::Field(&DBPackageFields::local, "local"),
      rec::Field(&DBPackageFields::prices, "prices", rec::kOmitEmpty),
      rec::Field(&DBPackageFields::visible, "visible"),
      rec::Field(&DBPackageFields::available_on_signup, "available_on_signup"),
      rec::Field(&DBPackageFields::public_sso, "public_sso"),
      rec::Field(&DBPackageFields::description, "description"),
      rec::Field(&DBPackageFields::background_url, "background_url"),
      rec::Field(&DBPackageFields::location, "location", rec::kOmitEmpty),
      rec::Field(&DBPackageFields::tags, "tags"),
      rec::Field(&DBPackageFields::created_date, "created_date"));

  bool IsPaid() const { return !prices.empty(); }
  // The first entry of that provider (inside the record), or nullptr.
  const DBPriceEntry* GetPriceByProvider(PaymentProvider provider) const;
};

struct DBPackage : DBPackageFields {
  platform::ObjectId id;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&DBPackage::id, "_id"), rec::EmbedBase<DBPackageFields>());

  // What players and the portal may see: no node, no credentials, no provider price ids.
  brivkit::player::PackagePublicFront ToPublic() const;
  // The panel's form: the public part plus the node with its credentials and the switches.
  front::PackageFront ToFront() const;
};

// `prices` are the entries the caller made (one per configured provider, with its pid); the
// form's own prices are not used.
DBPackageFields MakePackageFromAddFront(const front::PackageAdd& f, rec::DateTime created,
                                        std::vector<DBPriceEntry> prices);
// As above from an edited package; the form's id and created_date are not used.
DBPackageFields MakePackageFromFront(const front::PackageFront& f, rec::DateTime created,
                                     std::vector<DBPriceEntry> prices);

struct DBSubscriptionFields {
  platform::ObjectId package;  // the package paid for
  std::string payment;  // the provider's subscription or transaction id; "" for a panel grant
  static constexpr auto kFields =
      rec::Fields(rec::Field(&DBSubscriptionFields::package, "package"),
                  rec::Field(&DBSubscriptionFields::payment, "payment"));
};

struct DBSubscription : DBSubscriptionFields {
  platform::ObjectId id;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&DBSubscription::id, "_id"), rec::EmbedBase<DBSubscriptionFields>());
};

}  // namespace brivkit_models
