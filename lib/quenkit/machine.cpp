/*
 * Decodes machine and connection statistics from JSON and insists that the expected keys are
 * there. Each decoder first lets DecodeFields() fill the record, then looks at the presence set,
 * because a missing number would otherwise pass as 0. HttpMachine::DecodeJson() reuses the other
 * two decoders and adds context to their errors.
 */
#include "lib/quenkit/machine.h"

#include "lib/platform/record/json.h"

namespace quenkit {

using platform::Fail;
using platform::Result;

Result<Machine> Machine::DecodeJson(const boost::json::value& v) {
  auto d = rec::DecodeFields<Machine>(v);
  if (!d) return platform::Fail(d.error());
  // The order decides which key an error names: with "cpu" and "cost" both missing, the message is
  // about "cpu". Keep it in step with kFields.
  static constexpr std::string_view kKeys[] = {"cpu",
                                               "gpu",
                                               "load_average",
                                               "memory_total",
                                               "memory_free",
                                               "hdd_total",
                                               "hdd_free",
                                               "bandwidth_in",
                                               "bandwidth_out",
                                               "uptime",
                                               "timestamp",
                                               "total_bytes_in",
                                               "total_bytes_out",
                                               "cost"};
  for (auto key : kKeys)
    if (!d->presence.Has(key)) return Fail(std::string(key) + " field required in Machine");
  return std::move(d->value);
}

Result<ConnectionsStats> ConnectionsStats::DecodeJson(const boost::json::value& v) {
  auto d = rec::DecodeFields<ConnectionsStats>(v);
  if (!d) return platform::Fail(d.error());
  for (auto key : {"online_clients", "connections_count", "requests_count"})
    if (!d->presence.Has(key))
      return Fail(std::string(key) + " field required in ConnectionsStats");
  return std::move(d->value);
}

Result<HttpMachine> HttpMachine::DecodeJson(const boost::json::value& v) {
  // The machine keys lie beside "http" in the same object, so the whole value is decoded as a
  // Machine first, and a machine error wins over an http error.
  auto machine = rec::FromJsonValue<Machine>(v);
  if (!machine)
    return platform::Fail(
        std::move(machine.error()).Wrap("failed to unmarshal Machine in HttpMachine"));
  const boost::json::value* http = v.is_object() ? rec::FindKey(v.get_object(), "http") : nullptr;
  HttpMachine out;
  out.machine = std::move(*machine);
  // A null "http" is treated like a missing one and falls through to the error at the end.
  if (http && !http->is_null()) {
    auto stats = rec::FromJsonValue<ConnectionsStats>(*http);
    if (!stats)
      return platform::Fail(
          std::move(stats.error()).Wrap("failed to unmarshal http field in HttpMachine"));
    out.http = *stats;
    return out;
  }
  return Fail("http field required in HttpMachine");
}

FullMachineStat FullHttpMachineStat::ToFullMachineStat() const {
  // The initialisers follow the member order of FullMachineStat; vsystem and vrole are both
  // strings, so swapping them would still compile.
  return FullMachineStat{runtime.machine, project, os, vsystem, vrole};
}

}  // namespace quenkit
