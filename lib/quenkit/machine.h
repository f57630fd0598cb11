// Machine statistics: the server's own host (sampled by the server) and a media node's (decoded
// from its statistics answers).
#pragma once

#include <cstdint>
#include <string>

#include <boost/json/value.hpp>

#include "lib/platform/base/result.h"
#include "lib/platform/record/fields.h"
#include "lib/quenkit/types.h"

namespace quenkit {

struct Machine {
  double cpu = 0;            // percent of the whole machine
  double gpu = 0;            // percent; the server reports 0 for itself
  std::string load_average;  // "%.2f %.2f %.2f", or "0 0 0"
  std::uint64_t memory_total_bytes = 0;
  std::uint64_t memory_free_bytes = 0;
  std::uint64_t hdd_total_bytes = 0;
  std::uint64_t hdd_free_bytes = 0;
  std::uint64_t bandwidth_bytes_in = 0;  // per second since the previous sample
  std::uint64_t bandwidth_bytes_out = 0;
  DurationSec uptime = 0;
  UtcTimeMsec utc_timestamp = 0;
  std::uint64_t total_bytes_in = 0;  // all interfaces but loopback
  std::uint64_t total_bytes_out = 0;
  CostType cost = 0;  // running cost per second

  static constexpr auto kFields = rec::Fields(
      rec::Field(&Machine::cpu, "cpu"), rec::Field(&Machine::gpu, "gpu"),
      rec::Field(&Machine::load_average, "load_average"),
      rec::Field(&Machine::memory_total_bytes, "memory_total"),
      rec::Field(&Machine::memory_free_bytes, "memory_free"),
      rec::Field(&Machine::hdd_total_bytes, "hdd_total"),
      rec::Field(&Machine::hdd_free_bytes, "hdd_free"),
      rec::Field(&Machine::bandwidth_bytes_in, "bandwidth_in"),
      rec::Field(&Machine::bandwidth_bytes_out, "bandwidth_out"),
      rec::Field(&Machine::uptime, "uptime"), rec::Field(&Machine::utc_timestamp, "timestamp"),
      rec::Field(&Machine::total_bytes_in, "total_bytes_in"),
      rec::Field(&Machine::total_bytes_out, "total_bytes_out"), rec::Field(&Machine::cost, "cost"));
  static constexpr std::string_view kJsonParsePrefix = "failed to unmarshal Machine";
  // Every key required, tested in table order.
  static platform::Result<Machine> DecodeJson(const boost::json::value& v);
};

struct ConnectionsStats {
  std::uint64_t online_clients = 0;
  std::uint64_t connections_count = 0;
  std::uint64_t requests_count = 0;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&ConnectionsStats::online_clients, "online_clients"),
                  rec::Field(&ConnectionsStats::connections_count, "connections_count"),
                  rec::Field(&ConnectionsStats::requests_count, "requests_count"));
  static constexpr std::string_view kJsonParsePrefix = "failed to unmarshal ConnectionsStats";
  static platform::Result<ConnectionsStats> DecodeJson(const boost::json::value& v);
};

// The Machine keys at the top level, then "http".
struct HttpMachine {
  Machine machine;
  ConnectionsStats http;
  static constexpr auto kFields =
      rec::Fields(rec::Embed(&HttpMachine::machine), rec::Field(&HttpMachine::http, "http"));
  static platform::Result<HttpMachine> DecodeJson(const boost::json::value& v);
};

struct FullMachineStat {
  Machine runtime;
  ProjectInfo project;
  OperationSystem os;
  std::string vsystem;  // virtualisation system, empty on bare metal
  std::string vrole;    // host or guest
  static constexpr auto kFields = rec::Fields(rec::Field(&FullMachineStat::runtime, "runtime"),
                                              rec::Field(&FullMachineStat::project, "project"),
                                              rec::Field(&FullMachineStat::os, "os"),
                                              rec::Field(&FullMachineStat::vsystem, "vsystem"),
                                              rec::Field(&FullMachineStat::vrole, "vrole"));
};

struct FullHttpMachineStat {
  HttpMachine runtime;
  ProjectInfo project;
  OperationSystem os;
  std::string vsystem;
  std::string vrole;
  static constexpr auto kFields = rec::Fields(rec::Field(&FullHttpMachineStat::runtime, "runtime"),
                                              rec::Field(&FullHttpMachineStat::project, "project"),
                                              rec::Field(&FullHttpMachineStat::os, "os"),
                                              rec::Field(&FullHttpMachineStat::vsystem, "vsystem"),
                                              rec::Field(&FullHttpMachineStat::vrole, "vrole"));

  // The machine part of `runtime` (no http counters); the other four copied.
  FullMachineStat ToFullMachineStat() const;
};

}  // namespace quenkit
