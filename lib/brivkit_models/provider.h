// The stored panel account (a document of `providers`) with its audit check points, and the
// stored machine-statistics sample of the daily snapshots; with their converters.
//
// `subscribers`, `providers` and `checkpoints` are always written as arrays: the store pushes
// into and pulls from them in place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/brivkit_models/device.h"
#include "lib/brivkit_models/front/device.h"
#include "lib/brivkit_models/front/provider.h"
#include "lib/platform/base/object_id.h"
#include "lib/platform/record/date_time.h"
#include "lib/platform/record/fields.h"
#include "lib/quenkit/machine.h"

namespace brivkit_models {

using front::ProviderStatus;
using front::ProviderType;

// The panel route that was called, and from where and when (the five login keys, flat).
struct DBCheckPoint : DBDeviceLoginInfo {
  std::string route;
  static constexpr auto kFields = rec::Fields(
      rec::Field(&DBCheckPoint::route, "Route").Bson("route"), rec::EmbedBase<DBDeviceLoginInfo>());

  front::CheckPointFront ToFront() const;
  bool operator==(const DBCheckPoint&) const = default;
};

struct DBProviderFields {
  std::string email;
  std::string first_name;
  std::string last_name;
  std::string password;  // lower-case hex SHA-256 digest, or ""
  ProviderType type = ProviderType::kAdmin;
  ProviderStatus status = 0;
  std::string country;
  std::string language;
  std::uint64_t credits = 0;
  rec::DateTime created_date;
  std::vector<platform::ObjectId> subscribers;
  std::vector<platform::ObjectId> providers;
  std::vector<DBCheckPoint> checkpoints;  // oldest first

  static constexpr auto kFields = rec::Fields(
      rec::Field(&DBProviderFields::email, "email"),
      rec::Field(&DBProviderFields::first_name, "first_name"),
      rec::Field(&DBProviderFields::last_name, "last_name"),
      rec::Field(&DBProviderFields::password, "password"),
      rec::Field(&DBProviderFields::type, "type"), rec::Field(&DBProviderFields::status, "status"),
      rec::Field(&DBProviderFields::country, "country"),
      rec::Field(&DBProviderFields::language, "language"),
      rec::Field(&DBProviderFields::credits, "credits"),
      rec::Field(&DBProviderFields::created_date, "created_date"),
      rec::Field(&DBProviderFields::subscribers, "subscribers"),
      rec::Field(&DBProviderFields::providers, "providers"),
      rec::Field(&DBProviderFields::checkpoints, "checkpoints"));

  bool IsAdmin() const { return type == ProviderType::kAdmin; }
  bool IsSuper() const { return type == ProviderType::kSuper; }
  bool IsReseller() const { return type == ProviderType::kReseller; }
  bool IsChannelAdmin() const { return type == ProviderType::kChannelAdmin; }
  bool IsAnalytics() const { return type == ProviderType::kAnalytics; }
  bool ContainsSubscriber(const platform::ObjectId& subscriber) const;
  bool ContainsProvider(const platform::ObjectId& provider) const;
  // `email` is exactly one RFC 5322 address (a display name allowed).
  bool IsValidEmail() const;
};

struct DBProvider : DBProviderFields {
  platform::ObjectId id;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&DBProvider::id, "_id"), rec::EmbedBase<DBProviderFields>());

  // The form never carries the password digest, the owned lists or the check points.
  front::Provider ToFront(const std::optional<std::string>& owner,
                          std::uint64_t credits_remaining) const;
};

// The account keys of the edit form; the lists are empty (the store's update leaves the stored
// ones alone). The password is the form's text (the caller's digest) or "".
DBProviderFields MakeProviderFromEditFront(const front::ProviderEdit& f, rec::DateTime created);

// The stored machine sample keeps snake_case keys in the snapshot summary (BSON) and the field
// names in the snapshot file (JSON), which older files were written with.
struct DBConnectionsStats {
  std::uint64_t online_clients = 0;
  std::uint64_t connections_count = 0;
  std::uint64_t requests_count = 0;
  static constexpr auto kFields = rec::Fields(
      rec::Field(&DBConnectionsStats::online_clients, "OnlineClients").Bson("online_clients"),
      rec::Field(&DBConnectionsStats::connections_count, "ConnectionsCount")
          .Bson("connections_count"),
      rec::Field(&DBConnectionsStats::requests_count, "RequestsCount").Bson("requests_count"));

  quenkit::ConnectionsStats ToFront() const;
};

// One stored sample of the server's machine statistics.
struct DBMachine {
  double cpu = 0;
  double gpu = 0;
  std::string load_average;
  std::uint64_t memory_total = 0;
  std::uint64_t memory_free = 0;
  std::uint64_t hdd_total = 0;
  std::uint64_t hdd_free = 0;
  std::uint64_t bandwidth_in = 0;
  std::uint64_t bandwidth_out = 0;
  quenkit::DurationSec uptime = 0;
  rec::DateTime timestamp;
  std::uint64_t total_bytes_in = 0;
  std::uint64_t total_bytes_out = 0;
  quenkit::CostType cost = 0;
  DBConnectionsStats http;

  static constexpr auto kFields =
      rec::Fields(rec::Field(&DBMachine::cpu, "Cpu").Bson("cpu"),
                  rec::Field(&DBMachine::gpu, "Gpu").Bson("gpu"),
                  rec::Field(&DBMachine::load_average, "LoadAverage").Bson("load_average"),
                  rec::Field(&DBMachine::memory_total, "MemoryTotalBytes").Bson("memory_total"),
                  rec::Field(&DBMachine::memory_free, "MemoryFreeBytes").Bson("memory_free"),
                  rec::Field(&DBMachine::hdd_total, "HddTotalBytes").Bson("hdd_total"),
                  rec::Field(&DBMachine::hdd_free, "HddFreeBytes").Bson("hdd_free"),
                  rec::Field(&DBMachine::bandwidth_in, "BandwidthBytesIn").Bson("bandwidth_in"),
                  rec::Field(&DBMachine::bandwidth_out, "BandwidthBytesOut").Bson("bandwidth_out"),
                  rec::Field(&DBMachine::uptime, "Uptime").Bson("uptime"),
                  rec::Field(&DBMachine::timestamp, "UtcTimestamp").Bson("timestamp"),
                  rec::Field(&DBMachine::total_bytes_in, "TotalBytesIn").Bson("total_bytes_in"),
                  rec::Field(&DBMachine::total_bytes_out, "TotalBytesOut").Bson("total_bytes_out"),
                  rec::Field(&DBMachine::cost, "Cost").Bson("cost"),
                  rec::Field(&DBMachine::http, "Http").Bson("http"));

  quenkit::HttpMachine ToFront() const;
};

DBMachine MakeMachineFromFront(const quenkit::HttpMachine& m);

}  // namespace brivkit_models
