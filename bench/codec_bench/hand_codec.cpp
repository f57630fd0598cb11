/*
 * Converts a subscriber record to and from JSON and BSON with every member named by hand. JSON
 * writing builds a Boost.JSON object tree, and JSON reading goes through small overloaded readers
 * chained with &&, so the first member of a wrong type ends the read with false. BSON writing
 * appends straight into the caller's bson_t, and BSON reading walks each document once and picks
 * the target by key. Nothing is kept between calls. A member added to the subscriber needs a line
 * in all four public functions, and device keys are spelled differently in the two formats.
 */
#include "bench/codec_bench/hand_codec.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/json.hpp>

#include "lib/platform/record/record.h"

namespace codec_bench {
namespace {

namespace bm = brivkit_models;
namespace rec = platform::record;
namespace json = boost::json;
using platform::ObjectId;

// ---------------------------------------------------------------------------------------------
// Hand-written Boost.JSON: build a value and serialise it; parse and pick the members.

json::string Date(const rec::DateTime& t) { return json::string(*t.Rfc3339()); }

// Serves streams, vods and episodes. Ids go out as hex text because JSON has no type for them.
json::object StreamJson(const bm::UserStream& u) {
  return {{"id", u.id},
          {"pid", u.pid.Hex()},
          {"favorite", u.favorite},
          {"recent", u.recent},
          {"interruption_time", u.interruption_time}};
}

// Device keys here are not the BSON ones (IDDevice against id, Location against loc), so the two
// sets cannot be shared. Absent optional members are written as null, whereas SubscriberJson
// leaves its own out.
json::object DeviceJson(const bm::DBDevice& d) {
  json::object o;
  o["IDDevice"] = d.id.Hex();
  o["Name"] = d.name;
  o["Status"] = static_cast<std::int32_t>(d.status);
  o["Balance"] = d.balance;
  // Both arms of the conditional must have one type, hence json::value on each side; a
  // default-constructed one is JSON null.
  o["ActiveDuration"] = d.active_duration ? json::value(*d.active_duration) : json::value();
  // Null and empty are different states: a null list is written as null, a set list without
  // entries as [].
  if (d.logins.IsNull()) {
    o["Logins"] = nullptr;
  } else {
    json::array a;
    for (const auto& l : d.logins)
      a.push_back(json::object{{"IP", l.ip},
                               {"Timestamp", Date(l.timestamp)},
                               {"Location", l.location},
                               {"City", l.city},
                               {"Country", l.country}});
    // Moving hands over the finished array instead of copying each login object.
    o["Logins"] = std::move(a);
  }
  o["OS"] = d.os ? json::value(json::object{{"Name", d.os->name},
                                            {"Version", d.os->version},
                                            {"Arch", d.os->arch},
                                            {"RamTotalBytes", d.os->ram_total},
                                            {"RamFreeBytes", d.os->ram_free}})
                 : json::value();
  o["Project"] = d.project ? json::value(json::object{{"Project", d.project->project},
                                                      {"Version", d.project->version}})
                           : json::value();
  o["CPU"] = d.cpu_brand ? json::value(*d.cpu_brand) : json::value();
  o["LastActiveTime"] = d.last_active ? json::value(Date(*d.last_active)) : json::value();
  o["CreatedDate"] = Date(d.created_date);
  return o;
}

// An empty vector gives [], not null.
json::array IdsJson(const std::vector<ObjectId>& ids) {
  json::array a;
  for (const auto& id : ids) a.push_back(json::string(id.Hex()));
  return a;
}

}  // namespace

// Boost.JSON objects keep insertion order, so the order of these assignments is the order of the
// members in the serialised text.
json::object SubscriberJson(const bm::DBSubscriber& s) {
  json::object o;
  o["_id"] = s.id.Hex();
  o["email"] = s.email;
  o["first_name"] = s.first_name;
  o["last_name"] = s.last_name;
  o["password"] = s.password;
  o["exp_date"] = Date(s.exp_date);
  o["status"] = static_cast<std::int32_t>(s.status);
  o["country"] = s.country;
  o["language"] = s.language;
  o["servers"] = IdsJson(s.servers);
  // An unset optional leaves no key at all. The reader treats a missing key like null, so it comes
  // back unset in a fresh record.
  if (s.phone) o["phone"] = *s.phone;
  if (s.details) o["details"] = *s.details;
  o["max_devices_count"] = s.max_devices_count;
  o["sid"] = s.sid;
  if (s.ilinks.IsNull()) {
    o["ilinks"] = nullptr;
  } else {
    json::array a;
    for (const auto& l : s.ilinks) {
      // The object starts with the two members that are always present; username joins only when
      // it has text. A link with an empty username therefore has two members, and reading it
      // leaves username at its default.
      json::object lo{{"type", static_cast<std::int32_t>(l.type)}, {"iid", l.iid}};
      if (!l.username.empty()) lo["username"] = l.username;
      a.push_back(std::move(lo));
    }
    o["ilinks"] = std::move(a);
  }
  o["subscriptions"] = IdsJson(s.subscriptions);
  json::array devices;
  for (const auto& d : s.devices) devices.push_back(DeviceJson(d));
  o["devices"] = std::move(devices);
  json::array playlists;
  for (const auto& p : s.playlists)
    playlists.push_back(
        json::object{{"id", p.id.Hex()}, {"name", p.name}, {"url", p.url}, {"select", p.select}});
  o["playlists"] = std::move(playlists);
  o["created_date"] = Date(s.created_date);
  // The three lists have the same type, which lets the braces form one list of pairs. The pairs
  // hold pointers so that the histories are not copied.
  for (auto [key, list] :
       {std::pair{"streams", &s.streams}, {"vods", &s.vods}, {"episodes", &s.episodes}}) {
    json::array a;
    for (const auto& u : *list) a.push_back(StreamJson(u));
    o[key] = std::move(a);
  }
  // Serials have their own element type without interruption_time, so they cannot go through the
  // loop above.
  json::array serials;
  for (const auto& u : s.serials)
    serials.push_back(json::object{
        {"id", u.id}, {"pid", u.pid.Hex()}, {"favorite", u.favorite}, {"recent", u.recent}});
  o["serials"] = std::move(serials);
  return o;
}

namespace {

// Member readers: a missing or null member keeps the value; a wrong type fails.
const json::value* Get(const json::object& o, std::string_view k) {
  const auto* v = o.if_contains(k);
  // One null pointer stands for both cases, so each reader below needs a single test before it
  // looks at the type.
  return v && !v->is_null() ? v : nullptr;
}
bool Read(const json::object& o, std::string_view k, std::string& out) {
  const auto* v = Get(o, k);
  if (!v) return true;
  if (!v->is_string()) return false;
  // Copied by pointer and length because json::string is not std::string, and so that a NUL byte
  // inside the text does not cut it short.
  out.assign(v->get_string().data(), v->get_string().size());
  return true;
}
bool Read(const json::object& o, std::string_view k, bool& out) {
  const auto* v = Get(o, k);
  if (!v) return true;
  if (!v->is_bool()) return false;
  out = v->get_bool();
  return true;
}
// bool is arithmetic too, but the plain overload above is preferred for it, so true and false
// never reach to_number.
template <class T>
requires std::is_arithmetic_v<T>
bool Read(const json::object& o, std::string_view k, T& out) {
  const auto* v = Get(o, k);
  if (!v) return true;
  boost::system::error_code ec;
  // The conversion reports an error for a non-number and for a number the target cannot hold
  // exactly: 3000000000 or 3.5 fails for an int32. A whole number is accepted for a double. The
  // assignment comes before the check, so after a failure the old value is gone.
  out = v->to_number<T>(ec);
  return !ec;
}
// The hex text is parsed into a temporary first, so out changes only when the whole id is valid.
bool Read(const json::object& o, std::string_view k, ObjectId& out) {
  const auto* v = Get(o, k);
  if (!v) return true;
  if (!v->is_string()) return false;
  auto id = ObjectId::FromHex(v->get_string());
  if (!id) return false;
  out = *id;
  return true;
}
// Inverse of Date(): the text must parse as RFC 3339, otherwise the read fails and out keeps its
// value.
bool Read(const json::object& o, std::string_view k, rec::DateTime& out) {
  const auto* v = Get(o, k);
  if (!v) return true;
  if (!v->is_string()) return false;
  auto t = rec::DateTime::ParseRfc3339(v->get_string());
  if (!t) return false;
  out = *t;
  return true;
}
// Presence is tested before emplace(), so a missing or null member does not turn an unset optional
// into a set one; null does not clear a set one either. The value is then read by the overload for
// T. Those overloads must stand above this template, because argument-dependent lookup does not
// search this namespace for types such as std::string.
template <class T>
bool Read(const json::object& o, std::string_view k, std::optional<T>& out) {
  if (!Get(o, k)) return true;
  out.emplace();
  return Read(o, k, *out);
}
template <class E>
requires std::is_enum_v<E>
bool ReadEnum(const json::object& o, std::string_view k, E& out) {
  std::int32_t raw = 0;
  if (!Read(o, k, raw)) return false;
  // The second Get() is needed because Read() also succeeds for a missing member and leaves raw at
  // 0. Without it, an absent status would overwrite the current one with 0.
  if (Get(o, k)) out = static_cast<E>(raw);
  return true;
}
// Replaces the old ids once the member is known to be an array. A bad element stops the read, and
// the ids before it stay in out.
bool Read(const json::object& o, std::string_view k, std::vector<ObjectId>& out) {
  const auto* v = Get(o, k);
  if (!v) return true;
  if (!v->is_array()) return false;
  out.clear();
  for (const auto& e : v->get_array()) {
    if (!e.is_string()) return false;
    auto id = ObjectId::FromHex(e.get_string());
    if (!id) return false;
    out.push_back(*id);
  }
  return true;
}
// Reads an array of objects into any list with clear, emplace_back and back. fn fills one element
// from one object and returns false to stop the whole read.
template <class List, class Fn>
bool ReadObjects(const json::object& o, std::string_view k, List& out, Fn fn) {
  const auto* v = Get(o, k);
  if (!v) return true;
  if (!v->is_array()) return false;
  out.clear();
  for (const auto& e : v->get_array()) {
    if (!e.is_object()) return false;
    // The element is created first and filled in place, so members its object lacks keep their
    // defaults. If fn fails, the partly filled element remains at the end of the list.
    out.emplace_back();
    if (!fn(e.get_object(), out.back())) return false;
  }
  // Lists that tell null from empty are marked as set, so that [] does not read back as null. For
  // a list type without MarkSet the call is dropped at compile time.
  if constexpr (requires { out.MarkSet(); }) out.MarkSet();
  return true;
}

bool StreamFromJson(const json::object& o, bm::UserStream& u) {
  return Read(o, "id", u.id) && Read(o, "pid", u.pid) && Read(o, "favorite", u.favorite) &&
         Read(o, "recent", u.recent) && Read(o, "interruption_time", u.interruption_time);
}

// OS and Project follow the main chain because they are nested objects inside optionals, and no
// Read overload covers those.
bool DeviceFromJson(const json::object& o, bm::DBDevice& d) {
  if (!(Read(o, "IDDevice", d.id) && Read(o, "Name", d.name) && ReadEnum(o, "Status", d.status) &&
        Read(o, "Balance", d.balance) && Read(o, "ActiveDuration", d.active_duration) &&
        ReadObjects(o, "Logins", d.logins,
                    [](const json::object& lo, bm::DBDeviceLoginInfo& l) {
                      return Read(lo, "IP", l.ip) && Read(lo, "Timestamp", l.timestamp) &&
                             Read(lo, "Location", l.location) && Read(lo, "City", l.city) &&
                             Read(lo, "Country", l.country);
                    }) &&
        Read(o, "CPU", d.cpu_brand) && Read(o, "LastActiveTime", d.last_active) &&
        Read(o, "CreatedDate", d.created_date)))
    return false;
  if (const auto* v = Get(o, "OS")) {
    if (!v->is_object()) return false;
    const auto& os = v->get_object();
    // The optional must hold a value before its members can be passed by reference. An empty
    // object {} thus gives a set OS with default members.
    d.os.emplace();
    if (!(Read(os, "Name", d.os->name) && Read(os, "Version", d.os->version) &&
          Read(os, "Arch", d.os->arch) && Read(os, "RamTotalBytes", d.os->ram_total) &&
          Read(os, "RamFreeBytes", d.os->ram_free)))
      return false;
  }
  if (const auto* v = Get(o, "Project")) {
    if (!v->is_object()) return false;
    d.project.emplace();
    if (!(Read(v->get_object(), "Project", d.project->project) &&
          Read(v->get_object(), "Version", d.project->version)))
      return false;
  }
  return true;
}

}  // namespace

// Keys are looked up by name, so the order in the text does not matter and unknown keys are
// ignored. Members are stored as they are read: if status has the wrong type, email and the names
// are already in s. On false the caller has to discard the record.
bool SubscriberFromJson(std::string_view text, bm::DBSubscriber& s) {
  boost::system::error_code ec;
  // With an error code, malformed text is reported through ec instead of an exception. Text such
  // as [] parses well but is refused, as the top level must be an object.
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return false;
  const auto& o = v.get_object();
  return Read(o, "_id", s.id) && Read(o, "email", s.email) && Read(o, "first_name", s.first_name) &&
         Read(o, "last_name", s.last_name) && Read(o, "password", s.password) &&
         Read(o, "exp_date", s.exp_date) && ReadEnum(o, "status", s.status) &&
         Read(o, "country", s.country) && Read(o, "language", s.language) &&
         Read(o, "servers", s.servers) && Read(o, "phone", s.phone) &&
         Read(o, "details", s.details) && Read(o, "max_devices_count", s.max_devices_count) &&
         Read(o, "sid", s.sid) &&
         ReadObjects(o, "ilinks", s.ilinks,
                     [](const json::object& lo, bm::IntegrationLink& l) {
                       return ReadEnum(lo, "type", l.type) && Read(lo, "iid", l.iid) &&
                              Read(lo, "username", l.username);
                     }) &&
         Read(o, "subscriptions", s.subscriptions) &&
         ReadObjects(o, "devices", s.devices, DeviceFromJson) &&
         ReadObjects(o, "playlists", s.playlists,
                     [](const json::object& po, bm::UserPlaylist& p) {
                       return Read(po, "id", p.id) && Read(po, "name", p.name) &&
                              Read(po, "url", p.url) && Read(po, "select", p.select);
                     }) &&
         Read(o, "created_date", s.created_date) &&
         ReadObjects(o, "streams", s.streams, StreamFromJson) &&
         ReadObjects(o, "vods", s.vods, StreamFromJson) &&
         ReadObjects(o, "episodes", s.episodes, StreamFromJson) &&
         ReadObjects(o, "serials", s.serials, [](const json::object& so, bm::UserSerial& u) {
           return Read(so, "id", u.id) && Read(so, "pid", u.pid) &&
                  Read(so, "favorite", u.favorite) && Read(so, "recent", u.recent);
         });
}

namespace {

// ---------------------------------------------------------------------------------------------
// Hand-written libbson: append in stored order; read by one walk over each document.

void Put(bson_t* b, const char* k, const std::string& s) {
  // The key length of -1 tells libbson to measure the key itself. The value length is passed
  // explicitly, so the text need not end at its first NUL byte.
  bson_append_utf8(b, k, -1, s.data(), static_cast<int>(s.size()));
}
void Put(bson_t* b, const char* k, const ObjectId& id) {
  bson_oid_t oid;
  // An object id is 12 raw bytes in both types, so it is copied without going through hex.
  std::memcpy(oid.bytes, id.data(), 12);
  bson_append_oid(b, k, -1, &oid);
}
// A BSON date is a signed 64-bit count of milliseconds since the Unix epoch, hence UnixMillis().
void PutDate(bson_t* b, const char* k, const rec::DateTime& t) {
  bson_append_date_time(b, k, -1, t.UnixMillis());
}
// A BSON array is a document whose keys are "0", "1", "2" and so on. fn receives the open array,
// the key and the element, and must append one value under that key.
template <class List, class Fn>
void PutArray(bson_t* b, const char* k, const List& list, Fn fn) {
  bson_t arr;
  bson_append_array_begin(b, k, -1, &arr);
  std::uint32_t i = 0;
  for (const auto& e : list) {
    char buf[16];
    const char* key;
    // key may point into a static table of libbson or into buf, so only key may be used
    // afterwards, and only within this pass. The largest index, 4294967295, has 10 digits, which
    // fits the 16 bytes with its terminator.
    bson_uint32_to_string(i++, &key, buf, sizeof buf);
    fn(&arr, key, e);
  }
  // Closing the array completes its length in the parent. Between begin and end, append only to
  // the child, never to b.
  bson_append_array_end(b, &arr);
}
// Opens a nested document, lets fn fill it and closes it, so begin and end stay paired. fn must
// write to the bson_t it is given and not to the outer one.
template <class Fn>
void PutDoc(bson_t* b, const char* k, Fn fn) {
  bson_t d;
  bson_append_document_begin(b, k, -1, &d);
  fn(&d);
  bson_append_document_end(b, &d);
}
// Put is overloaded, so its bare name cannot be deduced as the callback of PutArray; this single
// function can.
void PutId(bson_t* b, const char* k, const ObjectId& id) { Put(b, k, id); }
// Takes its parameters in the order PutArray passes them, so it can be handed over directly. The
// same holds for PutDevice.
void PutStream(bson_t* b, const char* k, const bm::UserStream& u) {
  PutDoc(b, k, [&](bson_t* d) {
    Put(d, "id", u.id);
    Put(d, "pid", u.pid);
    bson_append_bool(d, "favorite", -1, u.favorite);
    bson_append_int64(d, "recent", -1, u.recent);
    bson_append_int64(d, "interruption_time", -1, u.interruption_time);
  });
}
// Absent optional members are left out here, while DeviceJson writes them as null.
void PutDevice(bson_t* b, const char* k, const bm::DBDevice& dev) {
  PutDoc(b, k, [&](bson_t* d) {
    Put(d, "id", dev.id);
    Put(d, "name", dev.name);
    bson_append_int32(d, "status", -1, static_cast<std::int32_t>(dev.status));
    bson_append_double(d, "balance", -1, dev.balance);
    if (dev.active_duration) bson_append_int64(d, "active_duration", -1, *dev.active_duration);
    // The test is for emptiness, not IsNull(): a set list without entries leaves no key here,
    // while DeviceJson writes it as [].
    if (!dev.logins.empty())
      PutArray(d, "logins", dev.logins, [](bson_t* a, const char* lk, const auto& l) {
        PutDoc(a, lk, [&](bson_t* ld) {
          Put(ld, "ip", l.ip);
          PutDate(ld, "timestamp", l.timestamp);
          Put(ld, "loc", l.location);
          Put(ld, "city", l.city);
          Put(ld, "country", l.country);
        });
      });
    if (dev.os)
      PutDoc(d, "os", [&](bson_t* o) {
        Put(o, "name", dev.os->name);
        Put(o, "version", dev.os->version);
        Put(o, "arch", dev.os->arch);
        // BSON has no plain unsigned 64-bit integer, so the value is stored as int64 and cast back
        // by DeviceField. An int32 would be too small: 2 GiB is 2147483648, one more than its
        // maximum.
        bson_append_int64(o, "ram_total", -1, static_cast<std::int64_t>(dev.os->ram_total));
        bson_append_int64(o, "ram_free", -1, static_cast<std::int64_t>(dev.os->ram_free));
      });
    if (dev.project)
      PutDoc(d, "project", [&](bson_t* p) {
        Put(p, "project", dev.project->project);
        Put(p, "version", dev.project->version);
      });
    if (dev.cpu_brand) Put(d, "cpu_brand", *dev.cpu_brand);
    if (dev.last_active) PutDate(d, "last_active", *dev.last_active);
    PutDate(d, "created_date", dev.created_date);
  });
}

}  // namespace

// Appends to whatever b already holds, so pass an initialised, empty document. The order of the
// calls is the order of the bytes; moving one changes the document even though its members stay
// the same.
void SubscriberToBson(const bm::DBSubscriber& s, bson_t* b) {
  Put(b, "_id", s.id);
  Put(b, "email", s.email);
  Put(b, "first_name", s.first_name);
  Put(b, "last_name", s.last_name);
  Put(b, "password", s.password);
  PutDate(b, "exp_date", s.exp_date);
  bson_append_int32(b, "status", -1, static_cast<std::int32_t>(s.status));
  Put(b, "country", s.country);
  Put(b, "language", s.language);
  PutArray(b, "servers", s.servers, PutId);
  if (s.phone) Put(b, "phone", *s.phone);
  if (s.details) Put(b, "details", *s.details);
  bson_append_int64(b, "max_devices_count", -1, static_cast<std::int64_t>(s.max_devices_count));
  Put(b, "sid", s.sid);
  // Unlike a device's logins, this list keeps the difference between null and empty: null is
  // stored as a BSON null, empty as an empty array.
  if (s.ilinks.IsNull())
    bson_append_null(b, "ilinks", -1);
  else
    PutArray(b, "ilinks", s.ilinks, [](bson_t* a, const char* k, const bm::IntegrationLink& l) {
      PutDoc(a, k, [&](bson_t* d) {
        bson_append_int32(d, "type", -1, static_cast<std::int32_t>(l.type));
        Put(d, "iid", l.iid);
        if (!l.username.empty()) Put(d, "username", l.username);
      });
    });
  PutArray(b, "subscriptions", s.subscriptions, PutId);
  PutArray(b, "devices", s.devices, PutDevice);
  PutArray(b, "playlists", s.playlists, [](bson_t* a, const char* k, const bm::UserPlaylist& p) {
    PutDoc(a, k, [&](bson_t* d) {
      Put(d, "id", p.id);
      Put(d, "name", p.name);
      Put(d, "url", p.url);
      bson_append_bool(d, "select", -1, p.select);
    });
  });
  PutDate(b, "created_date", s.created_date);
  PutArray(b, "streams", s.streams, PutStream);
  PutArray(b, "vods", s.vods, PutStream);
  PutArray(b, "episodes", s.episodes, PutStream);
  PutArray(b, "serials", s.serials, [](bson_t* a, const char* k, const bm::UserSerial& u) {
    PutDoc(a, k, [&](bson_t* d) {
      Put(d, "id", u.id);
      Put(d, "pid", u.pid);
      bson_append_bool(d, "favorite", -1, u.favorite);
      bson_append_int64(d, "recent", -1, u.recent);
    });
  });
}

namespace {

// libbson reports the length without the terminator, and using it keeps any NUL byte inside the
// text. The copy makes the record independent of the document's buffer.
std::string Str(const bson_iter_t* it) {
  std::uint32_t n;
  const char* s = bson_iter_utf8(it, &n);
  return std::string(s, n);
}
// The pointer from libbson leads into the document, so the 12 bytes are copied out to let the id
// outlive it.
ObjectId Id(const bson_iter_t* it) {
  ObjectId::Bytes b;
  std::memcpy(b.data(), bson_iter_oid(it)->bytes, 12);
  return ObjectId(b);
}
rec::DateTime When(const bson_iter_t* it) {
  return rec::DateTime::FromUnixMillis(bson_iter_date_time(it));
}
bool Is(const bson_iter_t* it, const char* k) { return std::strcmp(bson_iter_key(it), k) == 0; }
// Reads an array of documents in one pass: the outer loop takes the elements, the inner one gives
// each member to field together with the element being filled. Old entries are cleared first, so
// the result replaces them.
template <class List, class Fn>
void EachDoc(const bson_iter_t* it, List& out, Fn field) {
  bson_iter_t arr;
  bson_iter_recurse(it, &arr);
  out.clear();
  while (bson_iter_next(&arr)) {
    bson_iter_t d;
    bson_iter_recurse(&arr, &d);
    // Done before the members are walked, so an empty document still yields one default element
    // and the count matches the array.
    out.emplace_back();
    while (bson_iter_next(&d)) field(&d, out.back());
  }
  // An empty stored array must come back as set and empty, not as null, as in ReadObjects.
  if constexpr (requires { out.MarkSet(); }) out.MarkSet();
}
// The array's index keys are ignored; the ids come out in stored order.
void Ids(const bson_iter_t* it, std::vector<ObjectId>& out) {
  bson_iter_t arr;
  bson_iter_recurse(it, &arr);
  out.clear();
  while (bson_iter_next(&arr)) out.push_back(Id(&arr));
}
// Called once per member, in any order. A key it does not know matches no branch and is skipped.
// bson_iter_as_int64 also takes an int32 or a double, so a number stored in another numeric type
// still reads.
void StreamField(const bson_iter_t* f, bm::UserStream& u) {
  if (Is(f, "id"))
    u.id = Str(f);
  else if (Is(f, "pid"))
    u.pid = Id(f);
  else if (Is(f, "favorite"))
    u.favorite = bson_iter_bool(f);
  else if (Is(f, "recent"))
    u.recent = bson_iter_as_int64(f);
  else if (Is(f, "interruption_time"))
    u.interruption_time = bson_iter_as_int64(f);
}
// Members that were omitted on writing never arrive here, so their optionals stay as they were.
// The keys must match those in PutDevice.
void DeviceField(const bson_iter_t* f, bm::DBDevice& d) {
  if (Is(f, "id"))
    d.id = Id(f);
  else if (Is(f, "name"))
    d.name = Str(f);
  else if (Is(f, "status"))
    d.status = static_cast<bm::front::DeviceStatus>(bson_iter_as_int64(f));
  else if (Is(f, "balance"))
    d.balance = bson_iter_as_double(f);
  else if (Is(f, "active_duration"))
    d.active_duration = bson_iter_as_int64(f);
  else if (Is(f, "logins"))
    EachDoc(f, d.logins, [](const bson_iter_t* g, bm::DBDeviceLoginInfo& l) {
      // The location is stored under the short key loc, not the Location used in JSON.
      if (Is(g, "ip"))
        l.ip = Str(g);
      else if (Is(g, "timestamp"))
        l.timestamp = When(g);
      else if (Is(g, "loc"))
        l.location = Str(g);
      else if (Is(g, "city"))
        l.city = Str(g);
      else if (Is(g, "country"))
        l.country = Str(g);
    });
  else if (Is(f, "os")) {
    // The nested document gets its own iterator, so f stays on the os member and the caller's walk
    // goes on from there.
    bson_iter_t o;
    bson_iter_recurse(f, &o);
    // Set before the walk, because the branches below write through d.os and may run in any order.
    d.os.emplace();
    while (bson_iter_next(&o)) {
      if (Is(&o, "name"))
        d.os->name = Str(&o);
      else if (Is(&o, "version"))
        d.os->version = Str(&o);
      else if (Is(&o, "arch"))
        d.os->arch = Str(&o);
      else if (Is(&o, "ram_total"))
        d.os->ram_total = static_cast<std::uint64_t>(bson_iter_as_int64(&o));
      else if (Is(&o, "ram_free"))
        d.os->ram_free = static_cast<std::uint64_t>(bson_iter_as_int64(&o));
    }
  } else if (Is(f, "project")) {
    bson_iter_t p;
    bson_iter_recurse(f, &p);
    d.project.emplace();
    while (bson_iter_next(&p)) {
      if (Is(&p, "project"))
        d.project->project = Str(&p);
      else if (Is(&p, "version"))
        d.project->version = Str(&p);
    }
  } else if (Is(f, "cpu_brand"))
    d.cpu_brand = Str(f);
  else if (Is(f, "last_active"))
    d.last_active = When(f);
  else if (Is(f, "created_date"))
    d.created_date = When(f);
}

}  // namespace

// Members absent from the document keep the value s came with, so start from a fresh record to get
// just what was stored. Lists that are present are replaced, not extended.
void SubscriberFromBson(const bson_t* b, bm::DBSubscriber& s) {
  bson_iter_t it;
  bson_iter_init(&it, b);
  while (bson_iter_next(&it)) {
    // A null carries no value for the typed reads below, so it is skipped and the member keeps its
    // value, as with Get() on the JSON side. This is the path a null ilinks takes.
    if (BSON_ITER_HOLDS_NULL(&it)) continue;
    if (Is(&it, "_id"))
      s.id = Id(&it);
    else if (Is(&it, "email"))
      s.email = Str(&it);
    else if (Is(&it, "first_name"))
      s.first_name = Str(&it);
    else if (Is(&it, "last_name"))
      s.last_name = Str(&it);
    else if (Is(&it, "password"))
      s.password = Str(&it);
    else if (Is(&it, "exp_date"))
      s.exp_date = When(&it);
    else if (Is(&it, "status"))
      s.status = static_cast<bm::StatusSubscriber>(bson_iter_as_int64(&it));
    else if (Is(&it, "country"))
      s.country = Str(&it);
    else if (Is(&it, "language"))
      s.language = Str(&it);
    else if (Is(&it, "servers"))
      Ids(&it, s.servers);
    else if (Is(&it, "phone"))
      s.phone = Str(&it);
    else if (Is(&it, "details"))
      s.details = Str(&it);
    else if (Is(&it, "max_devices_count"))
      s.max_devices_count = static_cast<std::uint64_t>(bson_iter_as_int64(&it));
    else if (Is(&it, "sid"))
      s.sid = Str(&it);
    else if (Is(&it, "ilinks"))
      EachDoc(&it, s.ilinks, [](const bson_iter_t* f, bm::IntegrationLink& l) {
        if (Is(f, "type"))
          l.type = static_cast<bm::PaymentProvider>(bson_iter_as_int64(f));
        else if (Is(f, "iid"))
          l.iid = Str(f);
        else if (Is(f, "username"))
          l.username = Str(f);
      });
    else if (Is(&it, "subscriptions"))
      Ids(&it, s.subscriptions);
    else if (Is(&it, "devices"))
      EachDoc(&it, s.devices, DeviceField);
    else if (Is(&it, "playlists"))
      EachDoc(&it, s.playlists, [](const bson_iter_t* f, bm::UserPlaylist& p) {
        if (Is(f, "id"))
          p.id = Id(f);
        else if (Is(f, "name"))
          p.name = Str(f);
        else if (Is(f, "url"))
          p.url = Str(f);
        else if (Is(f, "select"))
          p.select = bson_iter_bool(f);
      });
    else if (Is(&it, "created_date"))
      s.created_date = When(&it);
    else if (Is(&it, "streams"))
      EachDoc(&it, s.streams, StreamField);
    else if (Is(&it, "vods"))
      EachDoc(&it, s.vods, StreamField);
    else if (Is(&it, "episodes"))
      EachDoc(&it, s.episodes, StreamField);
    else if (Is(&it, "serials"))
      EachDoc(&it, s.serials, [](const bson_iter_t* f, bm::UserSerial& u) {
        // UserSerial is a type of its own without interruption_time, so StreamField cannot be used
        // for it.
        if (Is(f, "id"))
          u.id = Str(f);
        else if (Is(f, "pid"))
          u.pid = Id(f);
        else if (Is(f, "favorite"))
          u.favorite = bson_iter_bool(f);
        else if (Is(f, "recent"))
          u.recent = bson_iter_as_int64(f);
      });
  }
}

}  // namespace codec_bench
