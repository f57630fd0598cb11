/*
 * Converts panel accounts, their check points and machine samples from the stored records to the
 * API types, and answers membership and mail address questions about an account. Dates leave as
 * Unix milliseconds and account ids as hex text. Accounts and machine samples can also be built
 * from API types; the copying is field by field, so a field missing from a list is silently lost.
 */
#include "lib/brivkit_models/provider.h"

#include <algorithm>

#include "lib/quenkit/validate.h"

namespace brivkit_models {

front::CheckPointFront DBCheckPoint::ToFront() const {
  front::CheckPointFront f;
  // The cast to the base reference assigns just the login part of f. The base name in the call is
  // needed as well: a plain ToFront() would call this method again without end.
  static_cast<front::DeviceLoginInfoFront&>(f) = DBDeviceLoginInfo::ToFront();
  f.route = route;
  return f;
}

bool DBProviderFields::ContainsSubscriber(const platform::ObjectId& subscriber) const {
  return std::find(subscribers.begin(), subscribers.end(), subscriber) != subscribers.end();
}

bool DBProviderFields::ContainsProvider(const platform::ObjectId& provider) const {
  return std::find(providers.begin(), providers.end(), provider) != providers.end();
}

bool DBProviderFields::IsValidEmail() const { return quenkit::ParseMailAddress(email).has_value(); }

// The stored record has no owner or credits_remaining, so the caller supplies both; f.password is
// left unset.
front::Provider DBProvider::ToFront(const std::optional<std::string>& owner,
                                    std::uint64_t credits_remaining) const {
  front::Provider f;
  f.email = email;
  f.first_name = first_name;
  f.last_name = last_name;
  f.country = country;
  f.language = language;
  f.credits = credits;
  f.type = type;
  f.status = status;
  f.owner = owner;
  f.created_date = created_date.UnixMillis();
  f.id = id.Hex();
  f.credits_remaining = credits_remaining;
  return f;
}

// The form's own id and created_date are not read; the creation time is the caller's `created`.
DBProviderFields MakeProviderFromEditFront(const front::ProviderEdit& f, rec::DateTime created) {
  DBProviderFields p;
  p.email = f.email;
  p.first_name = f.first_name;
  p.last_name = f.last_name;
  // A missing password and an empty one both become "", so the result can't tell them apart.
  p.password = f.password.value_or("");
  p.type = f.type;
  p.status = f.status;
  p.country = f.country;
  p.language = f.language;
  p.credits = f.credits;
  p.created_date = created;
  return p;
}

quenkit::ConnectionsStats DBConnectionsStats::ToFront() const {
  quenkit::ConnectionsStats s;
  s.online_clients = online_clients;
  s.connections_count = connections_count;
  s.requests_count = requests_count;
  return s;
}

quenkit::HttpMachine DBMachine::ToFront() const {
  quenkit::HttpMachine h;
  auto& m = h.machine;
  m.cpu = cpu;
  m.gpu = gpu;
  m.load_average = load_average;
  m.memory_total_bytes = memory_total;
  m.memory_free_bytes = memory_free;
  m.hdd_total_bytes = hdd_total;
  m.hdd_free_bytes = hdd_free;
  m.bandwidth_bytes_in = bandwidth_in;
  m.bandwidth_bytes_out = bandwidth_out;
  m.uptime = uptime;
  m.utc_timestamp = timestamp.UnixMillis();
  m.total_bytes_in = total_bytes_in;
  m.total_bytes_out = total_bytes_out;
  m.cost = cost;
  h.http = http.ToFront();
  return h;
}

// The inverse of DBMachine::ToFront: a field added to one has to be added to the other, or the
// round trip drops it.
DBMachine MakeMachineFromFront(const quenkit::HttpMachine& h) {
  const auto& m = h.machine;
  DBMachine d;
  d.cpu = m.cpu;
  d.gpu = m.gpu;
  d.load_average = m.load_average;
  d.memory_total = m.memory_total_bytes;
  d.memory_free = m.memory_free_bytes;
  d.hdd_total = m.hdd_total_bytes;
  d.hdd_free = m.hdd_free_bytes;
  d.bandwidth_in = m.bandwidth_bytes_in;
  d.bandwidth_out = m.bandwidth_bytes_out;
  d.uptime = m.uptime;
  d.timestamp = rec::DateTime::FromUnixMillis(m.utc_timestamp);
  d.total_bytes_in = m.total_bytes_in;
  d.total_bytes_out = m.total_bytes_out;
  d.cost = m.cost;
  d.http.online_clients = h.http.online_clients;
  d.http.connections_count = h.http.connections_count;
  d.http.requests_count = h.http.requests_count;
  return d;
}

}  // namespace brivkit_models
