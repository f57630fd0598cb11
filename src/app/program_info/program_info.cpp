/*
 * Keeps a programme guide per channel and refreshes it from a list of links until told to stop.
 * Run waits and calls Load, which normally gives each link a thread running LoadLink: download if
 * needed, parse, then replace the lists of the channels found. Readers and workers share
 * epg_content_ under epg_content_mutex_, and a stored list is never changed, only replaced. All of
 * them also share one StopSignal: work in progress sees a request through Requested, but only
 * WaitOrStop takes it, and that is what lets Stop return.
 */
#include "src/app/program_info/program_info.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "lib/platform/log/log.h"
#include "src/app/program_info/xmltv.h"

namespace program_info {
namespace {

using platform::Error;
using platform::Fail;
using platform::Result;

// The sniffing window of a downloaded body.
constexpr std::size_t kSniffBytes = 512;

// One shared immutable list serves each lookup that misses, so callers can dereference the pointer
// without a null check.
const ProgramsPtr& EmptyPrograms() {
  static const ProgramsPtr empty = std::make_shared<const Programs>();
  return empty;
}

std::int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The last element of the link read as a path (trailing slashes ignored, a query string kept).
std::string LastElement(std::string_view link) {
  while (!link.empty() && link.back() == '/') link.remove_suffix(1);
  // "h/a/guide.xml.gz/" has lost its last slash by now and gives "guide.xml.gz"; a link without
  // any slash is taken whole.
  const std::size_t slash = link.rfind('/');
  std::string name(slash == std::string_view::npos ? link : link.substr(slash + 1));
  // Names that are no file name of their own.
  if (name.empty() || name == "." || name == "..") name = "epg";
  return name;
}

// write may take only part of the data: of 600 bytes with 200 taken, the next round offers the
// remaining 400. Empty data succeeds without a call.
Result<void> WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fmt::format("write: {}", std::strerror(errno)));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return platform::Ok();
}

// One download's file: named once the first bytes have been sniffed.
class DownloadFile {
 public:
  explicit DownloadFile(std::string folder) : folder_(std::move(folder)) {}
  ~DownloadFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;

  // Serves as the body consumer, where false ends the transfer and error_ keeps the reason. Bytes
  // collect in head_ until there are at least 512, since the file's name depends on what the body
  // looks like. Chunks of 300 and 300 bytes leave 600 in head_, which are written together; later
  // chunks go directly to the file.
  bool Consume(std::string_view chunk, const std::string& link) {
    if (fd_ < 0) {
      head_.append(chunk);
      if (head_.size() < kSniffBytes) return true;
      if (!Create(link)) return false;
      auto w = WriteAll(fd_, head_);
      head_.clear();
      head_.shrink_to_fit();
      if (!w) return Failed(w.error());
      return true;
    }
    auto w = WriteAll(fd_, chunk);
    if (!w) return Failed(w.error());
    return true;
  }

  // After the whole body: a short body has not been written yet.
  Result<std::string> Finish(const std::string& link) {
    if (error_) return Fail(*error_);
    if (fd_ < 0) {
      if (head_.empty()) return Fail("empty body");
      if (!Create(link)) return Fail(*error_);
      if (auto w = WriteAll(fd_, head_); !w) return Fail(w.error());
    }
    const int fd = fd_;
    // Giving up fd_ first keeps the destructor from closing the descriptor again, even when close
    // reports an error.
    fd_ = -1;
    if (::close(fd) != 0) return Fail(fmt::format("close {}: {}", path_, std::strerror(errno)));
    return path_;
  }

  const std::optional<Error>& error() const { return error_; }
  const std::string& path() const { return path_; }

 private:
  // Needs the first bytes in head_. A body that sniffs as XML gets a name ending in .xml whatever
  // the link says, because LoadLink later chooses between plain and gzip input by the file's name.
  bool Create(const std::string& link) {
    const std::string name =
        SniffsAsXml(head_) ? fmt::format("{}.xml", NowMillis()) : LastElement(link);
    path_ = folder_ + "/" + name;
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      error_ = Error(fmt::format("open {}: {}", path_, std::strerror(errno)));
      // No file was created, so path() must not offer one for removal.
      path_.clear();
      return false;
    }
    return true;
  }
  bool Failed(const Error& e) {
    error_ = e;
    return false;
  }

  std::string folder_;
  std::string head_;
  std::string path_;
  int fd_ = -1;
  std::optional<Error> error_;
};

}  // namespace

void LogEpgUpdated(std::int64_t load, std::int64_t size) {
  platform::log::Info("EPG has been updated ({}), programs count: {}", load, size);
}

void LogEpgLinkError(const std::string& link, const platform::Error& error) {
  platform::log::Warning("EPG failed to get data from link: {}, error: {}", link, error.message());
}

// ---- StopSignal -------------------------------------------------------------------------------

void StopSignal::BeginRun() {
  std::lock_guard lock(mu_);
  running_ = true;
}

// The predicate is tested before any waiting, so a request left by an earlier Stop is taken at
// once, even with a wait of zero. Taking it clears both flags under one lock and wakes the Stop
// that waits for running_ to fall.
bool StopSignal::WaitOrStop(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  const auto deadline = std::chrono::steady_clock::now() + std::max(wait, decltype(wait)::zero());
  cv_.wait_until(lock, deadline, [&] { return requested_; });
  if (!requested_) return false;
  requested_ = false;
  running_ = false;
  cv_.notify_all();
  return true;
}

bool StopSignal::Requested() const {
  std::lock_guard lock(mu_);
  return requested_;
}

// running_ falls only in WaitOrStop, so a Stop during a load blocks until the load has wound down
// and Run is back there.
void StopSignal::Stop() {
  std::unique_lock lock(mu_);
  requested_ = true;
  cv_.notify_all();
  cv_.wait(lock, [&] { return !running_; });
}

// ---- DummyProgramInfo -------------------------------------------------------------------------

std::pair<ProgramsPtr, bool> DummyProgramInfo::GetProgrammsByID(std::string_view) const {
  return {EmptyPrograms(), false};
}

void DummyProgramInfo::Run() {
  quit_.BeginRun();
  while (!quit_.WaitOrStop(std::chrono::hours(24))) {
  }
}

// ---- EpgProgramInfo ---------------------------------------------------------------------------

std::chrono::milliseconds WaitAfterLoad(std::int64_t load, std::int64_t duration,
                                        std::chrono::milliseconds first_load_delay) {
  if (duration <= 0) return kMinRefreshPeriod;
  const std::chrono::milliseconds period = std::chrono::seconds(duration);
  // With a delay of 60 s and a period of 3600 s the second load waits 3540 s; a period of 30 s
  // would give -30 s and becomes 0.
  if (load == 0) return std::max(period - first_load_delay, std::chrono::milliseconds::zero());
  return period;
}

EpgProgramInfo::EpgProgramInfo(std::vector<std::string> links, std::int64_t duration,
                               std::string runtime_folder, OnChangedEpgContent on_changed,
                               OnErrorEpgLink on_error, EpgOptions options)
    : links_(std::move(links)),
      duration_(duration),
      runtime_folder_(std::move(runtime_folder)),
      on_changed_(std::move(on_changed)),
      on_error_(std::move(on_error)),
      options_(std::move(options)),
      client_([&] {
        // Reads options_, not the parameter, which has been moved from by now; options_ must stay
        // declared before client_.
        platform::httpclient::Options o;
        o.connect_timeout = options_.connect_timeout;
        o.total_timeout = options_.download_timeout;
        o.max_body_bytes = options_.max_download_bytes;
        o.ca_file = options_.ca_file;
        return o;
      }()) {}

// The pointer is copied under the lock, so the caller can go on reading its list after a refresh
// has replaced it.
std::pair<ProgramsPtr, bool> EpgProgramInfo::GetProgrammsByID(std::string_view id) const {
  std::lock_guard lock(epg_content_mutex_);
  auto it = epg_content_.find(std::string(id));
  if (it == epg_content_.end()) return {EmptyPrograms(), false};
  return {it->second, true};
}

std::int64_t EpgProgramInfo::GetSize() const {
  std::lock_guard lock(epg_content_mutex_);
  return static_cast<std::int64_t>(epg_content_.size());
}

void EpgProgramInfo::SetProgrammsByID(const std::string& id, Programs programs) {
  auto list = std::make_shared<const Programs>(std::move(programs));
  std::lock_guard lock(epg_content_mutex_);
  epg_content_[id] = std::move(list);
}

void EpgProgramInfo::Run() {
  quit_.BeginRun();
  std::chrono::milliseconds wait = options_.first_load_delay;
  for (std::int64_t load = 0;; ++load) {
    // A stop request is taken here; during a load it cancels the load first.
    if (quit_.WaitOrStop(wait)) return;
    Load(load);
    wait = WaitAfterLoad(load, duration_, options_.first_load_delay);
  }
}

void EpgProgramInfo::Load(std::int64_t load) {
  std::vector<std::thread> tasks;
  tasks.reserve(links_.size());
  for (const std::string& link : links_) {
    try {
      // The reference stays valid: links_ is const and the threads are joined before Load returns.
      tasks.emplace_back([this, &link] { LoadLink(link); });
    } catch (const std::system_error&) {
      LoadLink(link);  // no thread to be had: load this source here
    }
  }
  for (std::thread& t : tasks) t.join();
  if (quit_.Requested()) return;  // cancelled: what was stored is no finished load
  // Called once all sources are done, on the thread that called Load, and also when some or all of
  // them failed.
  if (on_changed_) on_changed_(load);
}

void EpgProgramInfo::LoadLink(const std::string& link) {
  auto report = [&](const Error& e) {
    // A failure while stopping is the stop's own doing.
    if (on_error_ && !quit_.Requested()) on_error_(link, e);
  };
  // A reference may lack a scheme: a bare path parses here, counts as a download and is left for
  // the client to refuse.
  auto url = boost::urls::parse_uri_reference(link);
  if (!url) {
    report(Error(fmt::format("parse \"{}\": {}", link, url.error().message()),
                 platform::ErrorKind::kInvalidInput));
    return;
  }
  std::string scheme(url->scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });

  const bool downloaded = scheme != "file";
  std::string path;
  if (!downloaded) {
    // path() decodes percent escapes, so "a%20b.xml" in the link opens "a b.xml".
    path = url->path();
  } else {
    auto file = Download(link);
    if (!file) {
      report(file.error());
      return;
    }
    path = std::move(*file);
  }

  XmltvLimits limits;
  limits.max_document_bytes = options_.max_inflated_bytes;
  limits.stopped = [this] { return quit_.Requested(); };
  auto parsed = ParseXmltvFile(path, InputForName(path), limits);
  if (!parsed) {
    report(parsed.error());
  } else {
    // Only reached with a fully parsed source. Channels it does not name keep their lists, and if
    // two sources carry one channel the later store wins.
    for (auto& [id, programs] : *parsed) SetProgrammsByID(id, std::move(programs));
  }

  if (downloaded) {
    std::error_code ignored;
    // The file goes first, because remove deletes a directory only when it is empty.
    std::filesystem::remove(path, ignored);
    std::filesystem::remove(std::filesystem::path(path).parent_path(), ignored);
  }
}

Result<std::string> EpgProgramInfo::Download(const std::string& link) {
  // Each download gets a folder of its own, so two sources whose files would get the same name
  // (same last element, or two XML bodies sniffed in the same millisecond) never meet.
  std::string folder_template = runtime_folder_ + "/download-XXXXXX";
  if (::mkdtemp(folder_template.data()) == nullptr) {
    return Fail(fmt::format("mkdir {}: {}", folder_template, std::strerror(errno)));
  }
  const std::string folder = folder_template;
  auto cleanup = [&](const std::string& file) {
    std::error_code ignored;
    if (!file.empty()) std::filesystem::remove(file, ignored);
    std::filesystem::remove(folder, ignored);
  };

  DownloadFile file(folder);
  platform::httpclient::Request request;
  request.url = link;
  request.max_redirects = kMaxEpgRedirects;
  request.body_consumer = [&](std::string_view chunk) {
    return !quit_.Requested() && file.Consume(chunk, link);
  };
  // A source that stalls sends no data to look at: a Stop must still end the download now,
  // not at the download time-out.
  request.cancelled = [this] { return quit_.Requested(); };
  auto response = client_.Do(request);
  if (!response) {
    cleanup(file.path());
    // If the file could not be opened or written, that error names the cause; the client's error
    // only follows from the refused chunk.
    if (file.error()) return Fail(*file.error());
    return Fail(response.error());
  }
  if (response->status != 200) {
    // The consumer does not know the status, so the body of an error reply may already be on disk.
    cleanup(file.path());
    return Fail("wrong status code");
  }
  auto path = file.Finish(link);
  if (!path) {
    cleanup(file.path());
    return platform::Fail(path.error());
  }
  return path;
}

}  // namespace program_info
