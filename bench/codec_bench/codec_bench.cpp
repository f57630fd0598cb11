// The record codec against hand-written code for the same record: a subscriber document with
// 10 devices (5 logins each) and 50 viewing-history entries, through JSON (Boost.JSON) and BSON
// (libbson). The codec may cost at most 1.5x the hand-written code.
//
// Before timing, main() checks that both sides produce the same document, so the comparison is
// between equal work.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <boost/json.hpp>

#include "lib/brivkit_models/subscriber.h"
#include "lib/platform/record/record.h"

namespace {

using brivkit_models::DBDevice;
using brivkit_models::DBDeviceLoginInfo;
using brivkit_models::DBSubscriber;
using brivkit_models::IntegrationLink;
using brivkit_models::UserPlaylist;
using brivkit_models::UserSerial;
using brivkit_models::UserStream;
namespace rec = platform::record;
namespace json = boost::json;

platform::ObjectId Id(int n) {
  platform::ObjectId::Bytes b{0x65, 0x1f, 0x2a, 0x3b, 0x4c, 0x5d, 0x6e, 0x7f, 0, 0, 0, 0};
  b[10] = static_cast<std::uint8_t>(n >> 8);
  b[11] = static_cast<std::uint8_t>(n);
  return platform::ObjectId(b);
}

DBSubscriber Sample() {
  DBSubscriber s;
  s.id = Id(1);
  s.email = "viewer.number.one@example.com";
  s.first_name = "Maria";
  s.last_name = "Kowalska-Smith";
  s.password = "5f4dcc3b5aa765d61d8327deb882cf99";
  s.exp_date = rec::DateTime::FromUnixMillis(1767225600000);
  s.status = brivkit_models::StatusSubscriber::kActive;
  s.country = "PL";
  s.language = "pl";
  for (int i = 0; i < 4; ++i) s.servers.push_back(Id(100 + i));
  s.phone = "+48 600 700 800";
  s.max_devices_count = 10;
  s.sid = "4829174650";
  s.ilinks = rec::List<IntegrationLink>{
      IntegrationLink{brivkit_models::PaymentProvider::kStripe, "cus_PqR8s7T6u5V4w3", ""},
      IntegrationLink{brivkit_models::PaymentProvider::kPaypal, "I-BW452GLLEP1G", "maria"}};
  s.subscriptions = {Id(200), Id(201)};
  for (int d = 0; d < 10; ++d) {
    DBDevice dev;
    dev.id = Id(300 + d);
    dev.name = "Living room TV " + std::to_string(d);
    dev.status = brivkit_models::front::DeviceStatus::kActive;
    dev.balance = 12.75 + d;
    dev.active_duration = 3600000LL * (d + 1);
    dev.logins.SetEmpty();
    for (int l = 0; l < 5; ++l)
      dev.logins.push_back(
          DBDeviceLoginInfo{"203.0.113." + std::to_string(10 + l),
                            rec::DateTime::FromUnixMillis(1700000000000 + l * 1000),
                            "52.2297,21.0122", "Warsaw", "PL"});
    dev.os = brivkit_models::DeviceOS{"android", "13", "arm64-v8a", 4ull << 30, 1ull << 30};
    dev.project = brivkit_models::DeviceProject{"player", "1.28.0.68 Revision: 1a2b3c4d"};
    dev.cpu_brand = "Amlogic S905X4";
    dev.last_active = rec::DateTime::FromUnixMillis(1700000500000);
    dev.created_date = rec::DateTime::FromUnixMillis(1690000000000);
    s.devices.push_back(std::move(dev));
  }
  for (int p = 0; p < 2; ++p)
    s.playlists.push_back(UserPlaylist{Id(400 + p), "My list " + std::to_string(p),
                                       "https://lists.example.com/p" + std::to_string(p) + ".m3u",
                                       p == 0});
  s.created_date = rec::DateTime::FromUnixMillis(1680000000000);
  auto stream = [](int i) {
    return UserStream{"stream-" + std::to_string(i), Id(100 + i % 4), i % 3 == 0, 1700000000000 + i,
                      60000LL * i};
  };
  for (int i = 0; i < 20; ++i) s.streams.push_back(stream(i));
  for (int i = 0; i < 15; ++i) s.vods.push_back(stream(100 + i));
  for (int i = 0; i < 10; ++i) s.episodes.push_back(stream(200 + i));
  for (int i = 0; i < 5; ++i)
    s.serials.push_back(
        UserSerial{"serial-" + std::to_string(i), Id(100 + i % 4), i % 2 == 0, 1700000000000 + i});
  return s;
}

// ---------------------------------------------------------------------------------------------
// Hand-written Boost.JSON

json::value Time(const rec::DateTime& t) { return json::string(*t.Rfc3339()); }

json::value HandStream(const UserStream& u) {
  return json::object{{"id", u.id},
                      {"pid", u.pid.Hex()},
                      {"favorite", u.favorite},
                      {"recent", u.recent},
                      {"interruption_time", u.interruption_time}};
}

json::value HandDevice(const DBDevice& d) {
  json::object o;
  o["IDDevice"] = d.id.Hex();
  o["Name"] = d.name;
  o["Status"] = static_cast<std::int32_t>(d.status);
  o["Balance"] = d.balance;
  o["ActiveDuration"] = d.active_duration ? json::value(*d.active_duration) : json::value();
  if (d.logins.IsNull()) {
    o["Logins"] = nullptr;
  } else {
    json::array a;
    for (const auto& l : d.logins)
      a.push_back(json::object{{"IP", l.ip},
                               {"Timestamp", Time(l.timestamp)},
                               {"Location", l.location},
                               {"City", l.city},
                               {"Country", l.country}});
    o["Logins"] = std::move(a);
  }
  if (d.os)
    o["OS"] = json::object{{"Name", d.os->name},
                           {"Version", d.os->version},
                           {"Arch", d.os->arch},
                           {"RamTotalBytes", d.os->ram_total},
                           {"RamFreeBytes", d.os->ram_free}};
  else
    o["OS"] = nullptr;
  if (d.project)
    o["Project"] = json::object{{"Project", d.project->project}, {"Version", d.project->version}};
  else
    o["Project"] = nullptr;
  o["CPU"] = d.cpu_brand ? json::value(*d.cpu_brand) : json::value();
  o["LastActiveTime"] = d.last_active ? Time(*d.last_active) : json::value();
  o["CreatedDate"] = Time(d.created_date);
  return o;
}

json::value HandToJson(const DBSubscriber& s) {
  json::object o;
  o["_id"] = s.id.Hex();
  o["email"] = s.email;
  o["first_name"] = s.first_name;
  o["last_name"] = s.last_name;
  o["password"] = s.password;
  o["exp_date"] = Time(s.exp_date);
  o["status"] = static_cast<std::int32_t>(s.status);
  o["country"] = s.country;
  o["language"] = s.language;
  json::array servers;
  for (const auto& id : s.servers) servers.push_back(json::string(id.Hex()));
  o["servers"] = std::move(servers);
  if (s.phone) o["phone"] = *s.phone;
  if (s.details) o["details"] = *s.details;
  o["max_devices_count"] = s.max_devices_count;
  o["sid"] = s.sid;
  if (s.ilinks.IsNull()) {
    o["ilinks"] = nullptr;
  } else {
    json::array a;
    for (const auto& l : s.ilinks) {
      json::object lo{{"type", static_cast<std::int32_t>(l.type)}, {"iid", l.iid}};
      if (!l.username.empty()) lo["username"] = l.username;
      a.push_back(std::move(lo));
    }
    o["ilinks"] = std::move(a);
  }
  json::array subs;
  for (const auto& id : s.subscriptions) subs.push_back(json::string(id.Hex()));
  o["subscriptions"] = std::move(subs);
  json::array devices;
  for (const auto& d : s.devices) devices.push_back(HandDevice(d));
  o["devices"] = std::move(devices);
  json::array playlists;
  for (const auto& p : s.playlists)
    playlists.push_back(
        json::object{{"id", p.id.Hex()}, {"name", p.name}, {"url", p.url}, {"select", p.select}});
  o["playlists"] = std::move(playlists);
  o["created_date"] = Time(s.created_date);
  for (auto [key, list] : {std::pair{"streams", &s.streams}, std::pair{"vods", &s.vods},
                           std::pair{"episodes", &s.episodes}}) {
    json::array a;
    for (const auto& u : *list) a.push_back(HandStream(u));
    o[key] = std::move(a);
  }
  json::array serials;
  for (const auto& u : s.serials)
    serials.push_back(json::object{
        {"id", u.id}, {"pid", u.pid.Hex()}, {"favorite", u.favorite}, {"recent", u.recent}});
  o["serials"] = std::move(serials);
  return o;
}

std::string HandEncode(const DBSubscriber& s) { return json::serialize(HandToJson(s)); }

// Reading: exact keys, the types the record declares, failures reported (no exceptions).
bool Str(const json::object& o, std::string_view k, std::string& out) {
  auto* v = o.if_contains(k);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out.assign(v->get_string().data(), v->get_string().size());
  return true;
}
template <class T>
bool Int(const json::object& o, std::string_view k, T& out) {
  auto* v = o.if_contains(k);
  if (!v || v->is_null()) return true;
  boost::system::error_code ec;
  out = v->to_number<T>(ec);
  return !ec;
}
bool Bool(const json::object& o, std::string_view k, bool& out) {
  auto* v = o.if_contains(k);
  if (!v || v->is_null()) return true;
  if (!v->is_bool()) return false;
  out = v->get_bool();
  return true;
}
bool Oid(const json::object& o, std::string_view k, platform::ObjectId& out) {
  auto* v = o.if_contains(k);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  auto id = platform::ObjectId::FromHex(v->get_string());
  if (!id) return false;
  out = *id;
  return true;
}
bool Date(const json::object& o, std::string_view k, rec::DateTime& out) {
  auto* v = o.if_contains(k);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  auto t = rec::DateTime::ParseRfc3339(v->get_string());
  if (!t) return false;
  out = *t;
  return true;
}
bool Oids(const json::object& o, std::string_view k, std::vector<platform::ObjectId>& out) {
  auto* v = o.if_contains(k);
  if (!v || v->is_null()) return true;
  if (!v->is_array()) return false;
  out.clear();
  for (const auto& e : v->get_array()) {
    if (!e.is_string()) return false;
    auto id = platform::ObjectId::FromHex(e.get_string());
    if (!id) return false;
    out.push_back(*id);
  }
  return true;
}
template <class T, class Fn>
bool Objects(const json::object& o, std::string_view k, T& out, Fn fn) {
  auto* v = o.if_contains(k);
  if (!v || v->is_null()) return true;
  if (!v->is_array()) return false;
  out.clear();
  for (const auto& e : v->get_array()) {
    if (!e.is_object()) return false;
    out.emplace_back();
    if (!fn(e.get_object(), out.back())) return false;
  }
  return true;
}

bool HandStreamFrom(const json::object& o, UserStream& u) {
  return Str(o, "id", u.id) && Oid(o, "pid", u.pid) && Bool(o, "favorite", u.favorite) &&
         Int(o, "recent", u.recent) && Int(o, "interruption_time", u.interruption_time);
}

bool HandDeviceFrom(const json::object& o, DBDevice& d) {
  std::int32_t status = 0;
  if (!Oid(o, "IDDevice", d.id) || !Str(o, "Name", d.name) || !Int(o, "Status", status))
    return false;
  d.status = static_cast<brivkit_models::front::DeviceStatus>(status);
  if (auto* v = o.if_contains("Balance"); v && !v->is_null()) {
    boost::system::error_code ec;
    d.balance = v->to_number<double>(ec);
    if (ec) return false;
  }
  if (auto* v = o.if_contains("ActiveDuration"); v && !v->is_null()) {
    std::int64_t x = 0;
    if (!Int(o, "ActiveDuration", x)) return false;
    d.active_duration = x;
  }
  if (auto* v = o.if_contains("Logins"); v && !v->is_null()) {
    d.logins.MarkSet();
    if (!Objects(o, "Logins", d.logins, [](const json::object& lo, DBDeviceLoginInfo& l) {
          return Str(lo, "IP", l.ip) && Date(lo, "Timestamp", l.timestamp) &&
                 Str(lo, "Location", l.location) && Str(lo, "City", l.city) &&
                 Str(lo, "Country", l.country);
        }))
      return false;
  }
  if (auto* v = o.if_contains("OS"); v && v->is_object()) {
    const auto& oo = v->get_object();
    d.os.emplace();
    if (!Str(oo, "Name", d.os->name) || !Str(oo, "Version", d.os->version) ||
        !Str(oo, "Arch", d.os->arch) || !Int(oo, "RamTotalBytes", d.os->ram_total) ||
        !Int(oo, "RamFreeBytes", d.os->ram_free))
      return false;
  }
  if (auto* v = o.if_contains("Project"); v && v->is_object()) {
    d.project.emplace();
    if (!Str(v->get_object(), "Project", d.project->project) ||
        !Str(v->get_object(), "Version", d.project->version))
      return false;
  }
  if (auto* v = o.if_contains("CPU"); v && !v->is_null()) {
    d.cpu_brand.emplace();
    if (!Str(o, "CPU", *d.cpu_brand)) return false;
  }
  if (auto* v = o.if_contains("LastActiveTime"); v && !v->is_null()) {
    d.last_active.emplace();
    if (!Date(o, "LastActiveTime", *d.last_active)) return false;
  }
  return Date(o, "CreatedDate", d.created_date);
}

bool HandDecode(std::string_view text, DBSubscriber& s) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return false;
  const auto& o = v.get_object();
  std::int32_t status = 0;
  bool ok = Oid(o, "_id", s.id) && Str(o, "email", s.email) && Str(o, "first_name", s.first_name) &&
            Str(o, "last_name", s.last_name) && Str(o, "password", s.password) &&
            Date(o, "exp_date", s.exp_date) && Int(o, "status", status) &&
            Str(o, "country", s.country) && Str(o, "language", s.language) &&
            Oids(o, "servers", s.servers) && Int(o, "max_devices_count", s.max_devices_count) &&
            Str(o, "sid", s.sid) && Oids(o, "subscriptions", s.subscriptions) &&
            Date(o, "created_date", s.created_date);
  if (!ok) return false;
  s.status = static_cast<brivkit_models::StatusSubscriber>(status);
  if (auto* p = o.if_contains("phone"); p && p->is_string()) s.phone = std::string(p->get_string());
  if (auto* p = o.if_contains("details"); p && p->is_string())
    s.details = std::string(p->get_string());
  if (auto* v2 = o.if_contains("ilinks"); v2 && !v2->is_null()) {
    s.ilinks.MarkSet();
    if (!Objects(o, "ilinks", s.ilinks, [](const json::object& lo, IntegrationLink& l) {
          std::int32_t type = 0;
          if (!Int(lo, "type", type)) return false;
          l.type = static_cast<brivkit_models::PaymentProvider>(type);
          return Str(lo, "iid", l.iid) && Str(lo, "username", l.username);
        }))
      return false;
  }
  return Objects(o, "devices", s.devices, HandDeviceFrom) &&
         Objects(o, "playlists", s.playlists,
                 [](const json::object& po, UserPlaylist& p) {
                   return Oid(po, "id", p.id) && Str(po, "name", p.name) && Str(po, "url", p.url) &&
                          Bool(po, "select", p.select);
                 }) &&
         Objects(o, "streams", s.streams, HandStreamFrom) &&
         Objects(o, "vods", s.vods, HandStreamFrom) &&
         Objects(o, "episodes", s.episodes, HandStreamFrom) &&
         Objects(o, "serials", s.serials, [](const json::object& so, UserSerial& u) {
           return Str(so, "id", u.id) && Oid(so, "pid", u.pid) &&
                  Bool(so, "favorite", u.favorite) && Int(so, "recent", u.recent);
         });
}

// ---------------------------------------------------------------------------------------------
// Hand-written libbson

void AppendStr(bson_t* b, const char* k, const std::string& s) {
  bson_append_utf8(b, k, -1, s.data(), static_cast<int>(s.size()));
}
void AppendOid(bson_t* b, const char* k, const platform::ObjectId& id) {
  bson_oid_t oid;
  std::memcpy(oid.bytes, id.data(), 12);
  bson_append_oid(b, k, -1, &oid);
}
template <class T, class Fn>
void AppendArray(bson_t* b, const char* k, const T& list, Fn fn) {
  bson_t child;
  bson_append_array_begin(b, k, -1, &child);
  std::uint32_t i = 0;
  for (const auto& e : list) {
    char buf[16];
    const char* key;
    bson_uint32_to_string(i++, &key, buf, sizeof buf);
    fn(&child, key, e);
  }
  bson_append_array_end(b, &child);
}
void AppendStream(bson_t* b, const char* k, const UserStream& u) {
  bson_t d;
  bson_append_document_begin(b, k, -1, &d);
  AppendStr(&d, "id", u.id);
  AppendOid(&d, "pid", u.pid);
  bson_append_bool(&d, "favorite", -1, u.favorite);
  bson_append_int64(&d, "recent", -1, u.recent);
  bson_append_int64(&d, "interruption_time", -1, u.interruption_time);
  bson_append_document_end(b, &d);
}

void HandToBson(const DBSubscriber& s, bson_t* b) {
  AppendOid(b, "_id", s.id);
  AppendStr(b, "email", s.email);
  AppendStr(b, "first_name", s.first_name);
  AppendStr(b, "last_name", s.last_name);
  AppendStr(b, "password", s.password);
  bson_append_date_time(b, "exp_date", -1, s.exp_date.UnixMillis());
  bson_append_int32(b, "status", -1, static_cast<std::int32_t>(s.status));
  AppendStr(b, "country", s.country);
  AppendStr(b, "language", s.language);
  AppendArray(b, "servers", s.servers, AppendOid);
  if (s.phone) AppendStr(b, "phone", *s.phone);
  if (s.details) AppendStr(b, "details", *s.details);
  bson_append_int64(b, "max_devices_count", -1, static_cast<std::int64_t>(s.max_devices_count));
  AppendStr(b, "sid", s.sid);
  AppendArray(b, "ilinks", s.ilinks, [](bson_t* a, const char* k, const IntegrationLink& l) {
    bson_t d;
    bson_append_document_begin(a, k, -1, &d);
    bson_append_int32(&d, "type", -1, static_cast<std::int32_t>(l.type));
    AppendStr(&d, "iid", l.iid);
    if (!l.username.empty()) AppendStr(&d, "username", l.username);
    bson_append_document_end(a, &d);
  });
  AppendArray(b, "subscriptions", s.subscriptions, AppendOid);
  AppendArray(b, "devices", s.devices, [](bson_t* a, const char* k, const DBDevice& dev) {
    bson_t d;
    bson_append_document_begin(a, k, -1, &d);
    AppendOid(&d, "id", dev.id);
    AppendStr(&d, "name", dev.name);
    bson_append_int32(&d, "status", -1, static_cast<std::int32_t>(dev.status));
    bson_append_double(&d, "balance", -1, dev.balance);
    if (dev.active_duration) bson_append_int64(&d, "active_duration", -1, *dev.active_duration);
    if (!dev.logins.empty())
      AppendArray(&d, "logins", dev.logins,
                  [](bson_t* la, const char* lk, const DBDeviceLoginInfo& l) {
                    bson_t ld;
                    bson_append_document_begin(la, lk, -1, &ld);
                    AppendStr(&ld, "ip", l.ip);
                    bson_append_date_time(&ld, "timestamp", -1, l.timestamp.UnixMillis());
                    AppendStr(&ld, "loc", l.location);
                    AppendStr(&ld, "city", l.city);
                    AppendStr(&ld, "country", l.country);
                    bson_append_document_end(la, &ld);
                  });
    if (dev.os) {
      bson_t o;
      bson_append_document_begin(&d, "os", -1, &o);
      AppendStr(&o, "name", dev.os->name);
      AppendStr(&o, "version", dev.os->version);
      AppendStr(&o, "arch", dev.os->arch);
      bson_append_int64(&o, "ram_total", -1, static_cast<std::int64_t>(dev.os->ram_total));
      bson_append_int64(&o, "ram_free", -1, static_cast<std::int64_t>(dev.os->ram_free));
      bson_append_document_end(&d, &o);
    }
    if (dev.project) {
      bson_t p;
      bson_append_document_begin(&d, "project", -1, &p);
      AppendStr(&p, "project", dev.project->project);
      AppendStr(&p, "version", dev.project->version);
      bson_append_document_end(&d, &p);
    }
    if (dev.cpu_brand) AppendStr(&d, "cpu_brand", *dev.cpu_brand);
    if (dev.last_active)
      bson_append_date_time(&d, "last_active", -1, dev.last_active->UnixMillis());
    bson_append_date_time(&d, "created_date", -1, dev.created_date.UnixMillis());
    bson_append_document_end(a, &d);
  });
  AppendArray(b, "playlists", s.playlists, [](bson_t* a, const char* k, const UserPlaylist& p) {
    bson_t d;
    bson_append_document_begin(a, k, -1, &d);
    AppendOid(&d, "id", p.id);
    AppendStr(&d, "name", p.name);
    AppendStr(&d, "url", p.url);
    bson_append_bool(&d, "select", -1, p.select);
    bson_append_document_end(a, &d);
  });
  bson_append_date_time(b, "created_date", -1, s.created_date.UnixMillis());
  AppendArray(b, "streams", s.streams, AppendStream);
  AppendArray(b, "vods", s.vods, AppendStream);
  AppendArray(b, "episodes", s.episodes, AppendStream);
  AppendArray(b, "serials", s.serials, [](bson_t* a, const char* k, const UserSerial& u) {
    bson_t d;
    bson_append_document_begin(a, k, -1, &d);
    AppendStr(&d, "id", u.id);
    AppendOid(&d, "pid", u.pid);
    bson_append_bool(&d, "favorite", -1, u.favorite);
    bson_append_int64(&d, "recent", -1, u.recent);
    bson_append_document_end(a, &d);
  });
}

// Reading by walking each document once and comparing keys.
std::string IterStr(const bson_iter_t* it) {
  std::uint32_t n;
  const char* s = bson_iter_utf8(it, &n);
  return std::string(s, n);
}
platform::ObjectId IterOid(const bson_iter_t* it) {
  platform::ObjectId::Bytes b;
  std::memcpy(b.data(), bson_iter_oid(it)->bytes, 12);
  return platform::ObjectId(b);
}
std::int64_t IterInt(const bson_iter_t* it) { return bson_iter_as_int64(it); }
bool Is(const bson_iter_t* it, const char* k) { return std::strcmp(bson_iter_key(it), k) == 0; }

template <class T, class Fn>
void IterDocs(const bson_iter_t* it, T& out, Fn fn) {
  bson_iter_t arr;
  bson_iter_recurse(it, &arr);
  out.clear();
  while (bson_iter_next(&arr)) {
    bson_iter_t doc;
    bson_iter_recurse(&arr, &doc);
    out.emplace_back();
    while (bson_iter_next(&doc)) fn(&doc, out.back());
  }
}
void IterOids(const bson_iter_t* it, std::vector<platform::ObjectId>& out) {
  bson_iter_t arr;
  bson_iter_recurse(it, &arr);
  out.clear();
  while (bson_iter_next(&arr)) out.push_back(IterOid(&arr));
}
void StreamField(const bson_iter_t* f, UserStream& u) {
  if (Is(f, "id"))
    u.id = IterStr(f);
  else if (Is(f, "pid"))
    u.pid = IterOid(f);
  else if (Is(f, "favorite"))
    u.favorite = bson_iter_bool(f);
  else if (Is(f, "recent"))
    u.recent = IterInt(f);
  else if (Is(f, "interruption_time"))
    u.interruption_time = IterInt(f);
}

void HandFromBson(const bson_t* b, DBSubscriber& s) {
  bson_iter_t it;
  bson_iter_init(&it, b);
  while (bson_iter_next(&it)) {
    if (bson_iter_type(&it) == BSON_TYPE_NULL) continue;
    if (Is(&it, "_id"))
      s.id = IterOid(&it);
    else if (Is(&it, "email"))
      s.email = IterStr(&it);
    else if (Is(&it, "first_name"))
      s.first_name = IterStr(&it);
    else if (Is(&it, "last_name"))
      s.last_name = IterStr(&it);
    else if (Is(&it, "password"))
      s.password = IterStr(&it);
    else if (Is(&it, "exp_date"))
      s.exp_date = rec::DateTime::FromUnixMillis(bson_iter_date_time(&it));
    else if (Is(&it, "status"))
      s.status = static_cast<brivkit_models::StatusSubscriber>(IterInt(&it));
    else if (Is(&it, "country"))
      s.country = IterStr(&it);
    else if (Is(&it, "language"))
      s.language = IterStr(&it);
    else if (Is(&it, "servers"))
      IterOids(&it, s.servers);
    else if (Is(&it, "phone"))
      s.phone = IterStr(&it);
    else if (Is(&it, "details"))
      s.details = IterStr(&it);
    else if (Is(&it, "max_devices_count"))
      s.max_devices_count = static_cast<std::uint64_t>(IterInt(&it));
    else if (Is(&it, "sid"))
      s.sid = IterStr(&it);
    else if (Is(&it, "ilinks")) {
      s.ilinks.MarkSet();
      IterDocs(&it, s.ilinks, [](const bson_iter_t* f, IntegrationLink& l) {
        if (Is(f, "type"))
          l.type = static_cast<brivkit_models::PaymentProvider>(IterInt(f));
        else if (Is(f, "iid"))
          l.iid = IterStr(f);
        else if (Is(f, "username"))
          l.username = IterStr(f);
      });
    } else if (Is(&it, "subscriptions"))
      IterOids(&it, s.subscriptions);
    else if (Is(&it, "devices")) {
      IterDocs(&it, s.devices, [](const bson_iter_t* f, DBDevice& d) {
        if (Is(f, "id"))
          d.id = IterOid(f);
        else if (Is(f, "name"))
          d.name = IterStr(f);
        else if (Is(f, "status"))
          d.status = static_cast<brivkit_models::front::DeviceStatus>(IterInt(f));
        else if (Is(f, "balance"))
          d.balance = bson_iter_as_double(f);
        else if (Is(f, "active_duration"))
          d.active_duration = IterInt(f);
        else if (Is(f, "logins")) {
          d.logins.MarkSet();
          IterDocs(f, d.logins, [](const bson_iter_t* g, DBDeviceLoginInfo& l) {
            if (Is(g, "ip"))
              l.ip = IterStr(g);
            else if (Is(g, "timestamp"))
              l.timestamp = rec::DateTime::FromUnixMillis(bson_iter_date_time(g));
            else if (Is(g, "loc"))
              l.location = IterStr(g);
            else if (Is(g, "city"))
              l.city = IterStr(g);
            else if (Is(g, "country"))
              l.country = IterStr(g);
          });
        } else if (Is(f, "os")) {
          bson_iter_t o;
          bson_iter_recurse(f, &o);
          d.os.emplace();
          while (bson_iter_next(&o)) {
            if (Is(&o, "name"))
              d.os->name = IterStr(&o);
            else if (Is(&o, "version"))
              d.os->version = IterStr(&o);
            else if (Is(&o, "arch"))
              d.os->arch = IterStr(&o);
            else if (Is(&o, "ram_total"))
              d.os->ram_total = static_cast<std::uint64_t>(IterInt(&o));
            else if (Is(&o, "ram_free"))
              d.os->ram_free = static_cast<std::uint64_t>(IterInt(&o));
          }
        } else if (Is(f, "project")) {
          bson_iter_t p;
          bson_iter_recurse(f, &p);
          d.project.emplace();
          while (bson_iter_next(&p)) {
            if (Is(&p, "project"))
              d.project->project = IterStr(&p);
            else if (Is(&p, "version"))
              d.project->version = IterStr(&p);
          }
        } else if (Is(f, "cpu_brand"))
          d.cpu_brand = IterStr(f);
        else if (Is(f, "last_active"))
          d.last_active = rec::DateTime::FromUnixMillis(bson_iter_date_time(f));
        else if (Is(f, "created_date"))
          d.created_date = rec::DateTime::FromUnixMillis(bson_iter_date_time(f));
      });
    } else if (Is(&it, "playlists")) {
      IterDocs(&it, s.playlists, [](const bson_iter_t* f, UserPlaylist& p) {
        if (Is(f, "id"))
          p.id = IterOid(f);
        else if (Is(f, "name"))
          p.name = IterStr(f);
        else if (Is(f, "url"))
          p.url = IterStr(f);
        else if (Is(f, "select"))
          p.select = bson_iter_bool(f);
      });
    } else if (Is(&it, "created_date"))
      s.created_date = rec::DateTime::FromUnixMillis(bson_iter_date_time(&it));
    else if (Is(&it, "streams"))
      IterDocs(&it, s.streams, StreamField);
    else if (Is(&it, "vods"))
      IterDocs(&it, s.vods, StreamField);
    else if (Is(&it, "episodes"))
      IterDocs(&it, s.episodes, StreamField);
    else if (Is(&it, "serials")) {
      IterDocs(&it, s.serials, [](const bson_iter_t* f, UserSerial& u) {
        if (Is(f, "id"))
          u.id = IterStr(f);
        else if (Is(f, "pid"))
          u.pid = IterOid(f);
        else if (Is(f, "favorite"))
          u.favorite = bson_iter_bool(f);
        else if (Is(f, "recent"))
          u.recent = IterInt(f);
      });
    }
  }
}

// ---------------------------------------------------------------------------------------------

const DBSubscriber& Subscriber() {
  static const DBSubscriber s = Sample();
  return s;
}
const std::string& Text() {
  static const std::string t = *rec::ToJson(Subscriber());
  return t;
}
const rec::BsonDocument& Doc() {
  static const rec::BsonDocument d = *rec::ToBson(Subscriber());
  return d;
}

void BM_JsonEncode_Codec(benchmark::State& state) {
  for (auto _ : state) {
    auto text = rec::ToJson(Subscriber());
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Text().size()));
}
void BM_JsonEncode_Hand(benchmark::State& state) {
  for (auto _ : state) {
    auto text = HandEncode(Subscriber());
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Text().size()));
}
void BM_JsonDecode_Codec(benchmark::State& state) {
  for (auto _ : state) {
    auto s = rec::FromJson<DBSubscriber>(Text());
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Text().size()));
}
void BM_JsonDecode_Hand(benchmark::State& state) {
  for (auto _ : state) {
    DBSubscriber s;
    bool ok = HandDecode(Text(), s);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Text().size()));
}
void BM_BsonEncode_Codec(benchmark::State& state) {
  for (auto _ : state) {
    auto d = rec::ToBson(Subscriber());
    benchmark::DoNotOptimize(d);
  }
}
void BM_BsonEncode_Hand(benchmark::State& state) {
  for (auto _ : state) {
    rec::BsonDocument d;
    HandToBson(Subscriber(), d.get());
    benchmark::DoNotOptimize(d);
  }
}
void BM_BsonDecode_Codec(benchmark::State& state) {
  for (auto _ : state) {
    auto s = rec::FromBson<DBSubscriber>(Doc().get());
    benchmark::DoNotOptimize(s);
  }
}
void BM_BsonDecode_Hand(benchmark::State& state) {
  for (auto _ : state) {
    DBSubscriber s;
    HandFromBson(Doc().get(), s);
    benchmark::DoNotOptimize(s);
  }
}

BENCHMARK(BM_JsonEncode_Codec);
BENCHMARK(BM_JsonEncode_Hand);
BENCHMARK(BM_JsonDecode_Codec);
BENCHMARK(BM_JsonDecode_Hand);
BENCHMARK(BM_BsonEncode_Codec);
BENCHMARK(BM_BsonEncode_Hand);
BENCHMARK(BM_BsonDecode_Codec);
BENCHMARK(BM_BsonDecode_Hand);

// Both sides must do the same work: same JSON value, same BSON bytes, same decoded record.
bool SameWork() {
  const DBSubscriber& s = Subscriber();
  if (json::parse(Text()) != HandToJson(s)) {
    std::fprintf(stderr, "codec and hand-written JSON differ\n");
    return false;
  }
  rec::BsonDocument hand;
  HandToBson(s, hand.get());
  if (!bson_equal(hand.get(), Doc().get())) {
    std::fprintf(stderr, "codec and hand-written BSON differ\n");
    return false;
  }
  DBSubscriber a, b;
  if (!HandDecode(Text(), a)) return false;
  auto c = rec::FromJson<DBSubscriber>(Text());
  if (!c || *rec::ToJson(a) != *rec::ToJson(*c)) {
    std::fprintf(stderr, "JSON decoders differ\n");
    return false;
  }
  HandFromBson(Doc().get(), b);
  auto d = rec::FromBson<DBSubscriber>(Doc().get());
  if (!d || *rec::ToJson(b) != *rec::ToJson(*d) || *rec::ToJson(b) != Text()) {
    std::fprintf(stderr, "BSON decoders differ\n");
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!SameWork()) return 1;
  std::printf("document: %zu bytes of JSON, %u bytes of BSON\n", Text().size(), Doc().get()->len);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
