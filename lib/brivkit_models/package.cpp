/*
 * Copies stored package and price records into the API forms, and builds stored package fields
 * from the panel's forms. The panel form starts from the public one, and both form-to-record
 * functions share one helper, so a common key is mapped in one place per direction. The copying is
 * by hand and checks nothing: a new member is silently lost until it is added here.
 */
#include "lib/brivkit_models/package.h"

namespace brivkit_models {

using platform::Result;

brivkit::front::WSServerFront DBWSServer::ToFront() const {
  brivkit::front::WSServerFront f;
  f.url = url;
  f.login = login;
  f.password = password;
  return f;
}

// Borrows the form's parser, so a stored URL and one sent by the panel are split by the same
// rules.
Result<quenkit::HostAndPort> DBWSServer::GetHostAndPort() const {
  brivkit::front::WSServerFront f;
  f.url = url;
  return f.GetHostAndPort();
}

brivkit::front::PriceEntry DBPriceEntry::ToFront() const {
  brivkit::front::PriceEntry e;
  e.amount = amount;
  e.type = type;
  e.currency = currency;
  e.provider = provider;
  return e;
}

brivkit::front::PricePack DBPricePack::ToFront() const {
  brivkit::front::PricePack p;
  p.amount = amount;
  p.type = type;
  p.currency = currency;
  return p;
}

const DBPriceEntry* DBPackageFields::GetPriceByProvider(PaymentProvider provider) const {
  // Iterates by reference because the address of the element is returned; a copy would leave a
  // dangling pointer. The result is valid until prices is changed or destroyed.
  for (const auto& p : prices)
    if (p.provider == provider) return &p;
  return nullptr;
}

brivkit::player::PackagePublicFront DBPackage::ToPublic() const {
  brivkit::player::PackagePublicFront f;
  f.id = id.Hex();
  f.name = name;
  f.description = description;
  f.background_url = background_url;
  f.public_sso = public_sso;
  f.prices.reserve(prices.size());
  for (const auto& p : prices) f.prices.push_back(p.ToFront());
  if (location) f.location = location->ToLocation();
  f.created_date = created_date.UnixMillis();
  return f;
}

front::PackageFront DBPackage::ToFront() const {
  front::PackageFront f;
  // The cast assigns just the public base part; the panel's own members are filled below.
  static_cast<brivkit::player::PackagePublicFront&>(f) = ToPublic();
  f.local = local;
  f.host = host.ToFront();
  f.visible = visible;
  f.available_on_signup = available_on_signup;
  f.tags = tags;  // assigned, so an empty list is [] and never null
  return f;
}

namespace {

// The two form parameters are separate bases of one form, which lets the add and edit forms share
// this code.
DBPackageFields FromForm(const brivkit::player::PackageAddPublicFront& pub,
                         const front::PackagePanelFields& panel, rec::DateTime created,
                         std::vector<DBPriceEntry> prices) {
  DBPackageFields p;
  p.name = pub.name;
  p.description = pub.description;
  p.background_url = pub.background_url;
  p.public_sso = pub.public_sso;
  p.local = panel.local;
  p.visible = panel.visible;
  p.available_on_signup = panel.available_on_signup;
  p.host.url = panel.host.url;
  p.host.login = panel.host.login;
  p.host.password = panel.host.password;
  p.prices = std::move(prices);
  p.tags.assign(panel.tags.begin(), panel.tags.end());
  // Filled by position, latitude first. An unset location stays unset and is then left out of the
  // document.
  if (pub.location) p.location = DBLocation{pub.location->latitude, pub.location->longtitude};
  p.created_date = created;
  return p;
}

}  // namespace

DBPackageFields MakePackageFromAddFront(const front::PackageAdd& f, rec::DateTime created,
                                        std::vector<DBPriceEntry> prices) {
  return FromForm(f, f, created, std::move(prices));
}

DBPackageFields MakePackageFromFront(const front::PackageFront& f, rec::DateTime created,
                                     std::vector<DBPriceEntry> prices) {
  return FromForm(f, f, created, std::move(prices));
}

}  // namespace brivkit_models
