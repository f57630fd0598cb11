// The programme guide (EPG): per XMLTV channel id, the list of programme entries that the player
// API and the public guide endpoint look up.
//
// EpgProgramInfo loads its XMLTV sources (local "file:" URLs or HTTP(S) addresses, plain or
// gzip) one minute after Run starts and then periodically; DummyProgramInfo stands in when the
// configuration asks for no guide. Run blocks on the caller's thread until Stop; each load runs
// one worker thread per source and stores a channel's list only after its source has parsed
// completely, so a failed refresh keeps the guide loaded before. Stop during a load cancels the
// parses and the downloads (a stalled one within about a second); a cancelled source stores
// nothing and reports no error, and the load is not reported as finished.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/platform/base/result.h"
#include "lib/platform/httpclient/httpclient.h"
#include "src/app/program_info/programme.h"
#include "src/app/program_info/xmltv.h"

namespace program_info {

// The loader interface.
class ProgramInfo {
 public:
  virtual ~ProgramInfo() = default;
  // The channel's list and true, or an empty list and false. Never a null pointer.
  virtual std::pair<ProgramsPtr, bool> GetProgrammsByID(std::string_view id) const = 0;
  // Number of channels that have a list.
  virtual std::int64_t GetSize() const = 0;
  // Blocks until Stop.
  virtual void Run() = 0;
  // Ends Run and returns once Run has taken the request. Called while Run is not running, it
  // returns at once and the next Run returns at once too.
  virtual void Stop() = 0;
};

// Called after every load with its number (0, 1, ...).
using OnChangedEpgContent = std::function<void(std::int64_t load)>;
// Called when one source fails in a load, with its link and the error.
using OnErrorEpgLink = std::function<void(const std::string& link, const platform::Error& error)>;

// The log lines of the two callbacks the server hands to the loader: a finished load with its
// number and the loader's GetSize (info), a failing source with its link and error (warning).
void LogEpgUpdated(std::int64_t load, std::int64_t size);
void LogEpgLinkError(const std::string& link, const platform::Error& error);

// Carries one stop request from Stop to Run and lets Run wait for a time or for that request.
class StopSignal {
 public:
  // Waits `wait` (at once when zero or less); true when a stop request was taken instead.
  bool WaitOrStop(std::chrono::milliseconds wait);
  void BeginRun();
  void Stop();
  // A stop request is waiting to be taken: work in progress should end.
  bool Requested() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;
  bool requested_ = false;
};

class DummyProgramInfo final : public ProgramInfo {
 public:
  explicit DummyProgramInfo(std::int64_t duration) : duration_(duration) {}

  std::pair<ProgramsPtr, bool> GetProgrammsByID(std::string_view id) const override;
  std::int64_t GetSize() const override { return 0; }
  void Run() override;
  void Stop() override { quit_.Stop(); }

  std::int64_t Duration() const { return duration_; }

 private:
  std::int64_t duration_;
  StopSignal quit_;
};

// The shortest period between two loads when the configured one is missing or not positive.
inline constexpr std::chrono::seconds kMinRefreshPeriod{60};
inline constexpr std::chrono::seconds kDefaultEpgConnectTimeout{10};
// Covers the whole download, so a source that hangs cannot hold up a reload or shutdown
// for longer than this.
inline constexpr std::chrono::seconds kDefaultEpgDownloadTimeout{300};
// Guides run to hundreds of MB; a body above this is a broken or hostile source.
inline constexpr std::size_t kMaxEpgDownloadBytes = std::size_t{2} * 1024 * 1024 * 1024;
// Guide addresses often move (http to https, CDNs); a longer chain is a loop or a fault.
inline constexpr int kMaxEpgRedirects = 5;

struct EpgOptions {
  std::chrono::milliseconds connect_timeout = kDefaultEpgConnectTimeout;
  std::chrono::milliseconds download_timeout = kDefaultEpgDownloadTimeout;
  std::size_t max_download_bytes = kMaxEpgDownloadBytes;
  // The document after gzip inflation (a plain one as stored); the download cap counts
  // compressed bytes.
  std::uint64_t max_inflated_bytes = kDefaultMaxXmltvBytes;
  // Wait between Run's start and load 0.
  std::chrono::milliseconds first_load_delay = std::chrono::seconds(60);
  std::string ca_file{};  // trusted instead of the system's CAs when set (tests)
};

// The wait before load `load` + 1, given the period in seconds: the period less the first
// delay after load 0, the period after every later one; kMinRefreshPeriod after every load
// when the period is not positive.
std::chrono::milliseconds WaitAfterLoad(std::int64_t load, std::int64_t duration,
                                        std::chrono::milliseconds first_load_delay);

class EpgProgramInfo final : public ProgramInfo {
 public:
  EpgProgramInfo(std::vector<std::string> links, std::int64_t duration, std::string runtime_folder,
                 OnChangedEpgContent on_changed, OnErrorEpgLink on_error, EpgOptions options = {});

  std::pair<ProgramsPtr, bool> GetProgrammsByID(std::string_view id) const override;
  std::int64_t GetSize() const override;
  void Run() override;
  void Stop() override { quit_.Stop(); }
  // A Stop is waiting for the load in progress to end.
  bool StopRequested() const { return quit_.Requested(); }
  const EpgOptions& Options() const { return options_; }

  // Stores the list for the channel, replacing any earlier one.
  void SetProgrammsByID(const std::string& id, Programs programs);

  // One load of every source (what Run does on each period), numbered `load`.
  void Load(std::int64_t load);

  const std::vector<std::string>& Link() const { return links_; }
  std::int64_t Duration() const { return duration_; }
  const std::string& EpgRuntimeFolder() const { return runtime_folder_; }

 private:
  void LoadLink(const std::string& link);
  // Downloads into a fresh private folder under the runtime folder; returns the file's path.
  platform::Result<std::string> Download(const std::string& link);

  const std::vector<std::string> links_;
  const std::int64_t duration_;
  const std::string runtime_folder_;
  const OnChangedEpgContent on_changed_;
  const OnErrorEpgLink on_error_;
  const EpgOptions options_;
  platform::httpclient::Client client_;
  StopSignal quit_;

  mutable std::mutex epg_content_mutex_;
  std::unordered_map<std::string, ProgramsPtr> epg_content_;
};

}  // namespace program_info
