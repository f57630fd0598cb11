// The roles between the API server and the handlers it owns: what the server offers them
// (statistics, balance) and what it needs of them for its periodic jobs and its tear-down.
// The server holds each handler through these roles, so a handler that is not there (or a
// test fake) changes nothing in the server itself.
#pragma once

#include <chrono>
#include <cstdint>

#include "lib/platform/base/result.h"
#include "lib/quenkit/machine.h"
#include "lib/quenkit/types.h"

namespace stats {
struct ServerStatistics;
}

namespace interfaces {

using Deadline = std::chrono::steady_clock::time_point;

// The server's statistics and running cost (the server, for the panel and the statistics API).
class StatsProvider {
 public:
  virtual ~StatsProvider() = default;
  virtual stats::ServerStatistics GetServerStats() const = 0;
};
class ServerInfoProvider : public StatsProvider {
 public:
  virtual quenkit::BalanceInfo GetServerBalance() const = 0;
};

// Devices handed out to providers, in the two counts the panel keeps.
struct AllocatedDevices {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
};

// What the server's jobs and tear-down need of the provider panel.
class PanelServerRole {
 public:
  virtual ~PanelServerRole() = default;
  virtual platform::Result<AllocatedDevices> GetTotalAllocatedDevices(Deadline deadline) = 0;
  // Stores the day's usage snapshot; returns its active-device count.
  virtual platform::Result<std::int64_t> DumpHistory(Deadline deadline,
                                                     const quenkit::HttpMachine& sample) = 0;
  // Event "statistic_service" to every panel connection.
  virtual void BroadcastServiceStatistic(const quenkit::HttpMachine& sample) = 0;
  // Closes every panel WebSocket.
  virtual void CloseAll() = 0;
};

// What the server needs of the statistics handler.
class StatsServerRole {
 public:
  virtual ~StatsServerRole() = default;
  // Keeps the sample for the daily averages and sends it to every statistics client.
  virtual void BroadcastStats(const quenkit::HttpMachine& sample) = 0;
  // Replaces CPU, GPU and bandwidth by the averages of the samples kept since the last call.
  virtual void ApplyAveragedSamples(quenkit::HttpMachine& sample) = 0;
  virtual void CloseAll() = 0;
};

// What the server needs of the player-app handler.
class ClientServerRole {
 public:
  virtual ~ClientServerRole() = default;
  // Closes every client WebSocket and clears the view counters.
  virtual void CloseAll() = 0;
};

// What the server needs of the CRM handler.
class CrmServerRole {
 public:
  virtual ~CrmServerRole() = default;
  // The expiry synchronisation; runs to its end on the calling thread.
  virtual void SyncExpDates() = 0;
  // Asks a running synchronisation to end at its next step (the server is stopping).
  virtual void CancelSync() {}
};

}  // namespace interfaces
