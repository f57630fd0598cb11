// panel_feed: the panel feed's figures against the real daemon (lomvirad as a child process on
// devdb, started as the end-to-end tests start it), with every socket a raw loopback client of
// this tool read by one epoll thread (pings are answered, so nothing idles out):
//
//   1. resident memory and threads of the daemon before any socket, with the panel sockets
//      open, and with the player sockets open too (per-socket cost of each kind);
//   2. the time from a player starting to connect (TCP connect, handshake, the token entry's
//      store reads, registration) to every panel that owns it (its reseller's and every
//      admin's) having received its "online_user_added": p50/p99 over --events connects;
//   3. the daemon's CPU per online-user broadcast: --requests authenticated player requests
//      ("GET /client/profile") of an online device, each a check point sent to its owners as
//      "online_user_updated", against the same number of requests of a device whose socket is
//      closed (no broadcast); the difference divided by the requests.
//
//   panel_feed [--panels 1000] [--admins 50] [--players 10000] [--events 1000]
//              [--requests 4000]
// The players include the --events connected in step 2. Needs an open-file limit of about
// panels + players + 500 for this tool and the daemon each (both raise their soft limit to the
// hard one; the tool says when that is too low).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "lib/platform/httpclient/httpclient.h"
#include "src/app/handler/clientui/client_auth.h"
#include "src/app/handler/panel/auth.h"
#include "src/app/store/database.h"
#include "tests/support/daemon/daemon_process.h"
#include "tests/support/devdb/devdb_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using platform::ObjectId;

int port_ = 0;

// ---- raw WebSocket clients

struct Sock {
  int fd = -1;
  bool panel = false;
  std::string in;
};

std::mutex socks_mu;
std::unordered_map<int, Sock> socks;
int epfd = -1;

// Connects and upgrades; -1 on failure. Bytes after the handshake reply are kept for the reader.
int Dial(const std::string& path, bool panel) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  const std::string request = "GET " + path +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                              "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                              "Sec-WebSocket-Version: 13\r\n\r\n";
  if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  std::string reply;
  char buf[4096];
  std::size_t end;
  while ((end = reply.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    reply.append(buf, static_cast<std::size_t>(n));
  }
  if (reply.rfind("HTTP/1.1 101", 0) != 0) {
    std::fprintf(stderr, "refused: %s\n", reply.substr(0, reply.find("\r\n")).c_str());
    ::close(fd);
    return -1;
  }
  {
    std::lock_guard lock(socks_mu);
    socks[fd] = Sock{fd, panel, reply.substr(end + 4)};
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  ::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
  return fd;
}

// ---- what the panels saw

struct Pending {
  Clock::time_point start;
  int needed = 0;
  int got = 0;
  Clock::time_point last;
};
std::mutex seen_mu;
std::condition_variable seen_cv;
std::unordered_map<std::string, Pending> pending;  // device id -> its connect
std::atomic<long> panel_frames{0};
std::atomic<long> closes{0};

void OnPanelText(std::string_view text) {
  ++panel_frames;
  if (text.find("\"type\":\"online_user_added\"") == std::string_view::npos) return;
  const auto at = text.find("\"device_id\":\"");
  if (at == std::string_view::npos) return;
  const std::string device(text.substr(at + 13, 24));
  std::lock_guard lock(seen_mu);
  auto it = pending.find(device);
  if (it == pending.end()) return;
  ++it->second.got;
  it->second.last = Clock::now();
  if (it->second.got >= it->second.needed) seen_cv.notify_all();
}

// One frame from the server (never masked); false when more bytes are needed.
bool TakeFrame(Sock& s) {
  if (s.in.size() < 2) return false;
  const auto b0 = static_cast<unsigned char>(s.in[0]);
  const auto b1 = static_cast<unsigned char>(s.in[1]);
  std::size_t len = b1 & 0x7f, hdr = 2;
  if (len == 126) {
    if (s.in.size() < 4) return false;
    len = (static_cast<unsigned char>(s.in[2]) << 8) | static_cast<unsigned char>(s.in[3]);
    hdr = 4;
  } else if (len == 127) {
    if (s.in.size() < 10) return false;
    len = 0;
    for (int i = 2; i < 10; ++i) len = (len << 8) | static_cast<unsigned char>(s.in[i]);
    hdr = 10;
  }
  if (s.in.size() < hdr + len) return false;
  const std::string_view payload(s.in.data() + hdr, len);
  switch (b0 & 0x0f) {
    case 0x1:
      if (s.panel) OnPanelText(payload);
      break;
    case 0x9: {  // ping: a masked pong with the same payload (mask key 0)
      std::string pong = {static_cast<char>(0x8a), static_cast<char>(0x80 | len), 0, 0, 0, 0};
      pong.append(payload);
      (void)!::write(s.fd, pong.data(), pong.size());
      break;
    }
    case 0x8:
      ++closes;
      break;
    default:
      break;
  }
  s.in.erase(0, hdr + len);
  return true;
}

void ReadLoop(std::atomic<bool>& stop) {
  std::vector<epoll_event> evs(256);
  char buf[65536];
  while (!stop) {
    const int n = ::epoll_wait(epfd, evs.data(), static_cast<int>(evs.size()), 100);
    for (int i = 0; i < n; ++i) {
      const int fd = evs[i].data.fd;
      std::unique_lock lock(socks_mu);
      auto it = socks.find(fd);
      if (it == socks.end()) continue;
      Sock& s = it->second;
      const ssize_t got = ::read(fd, buf, sizeof buf);
      if (got <= 0) {
        ::epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
        continue;
      }
      s.in.append(buf, static_cast<std::size_t>(got));
      while (TakeFrame(s)) {
      }
    }
  }
}

// ---- the daemon's figures

struct Proc {
  long rss_kib = 0;
  long threads = 0;
  double cpu_s = 0;
  double sys_s = 0;  // the kernel's part of cpu_s
};

Proc Read(pid_t pid) {
  Proc p;
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) p.rss_kib = std::stol(line.substr(6));
    if (line.rfind("Threads:", 0) == 0) p.threads = std::stol(line.substr(8));
  }
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string all((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::vector<std::string> f((std::istream_iterator<std::string>(rest)), {});
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  p.cpu_s = (std::stod(f.at(11)) + std::stod(f.at(12))) / tick;  // utime, stime
  p.sys_s = std::stod(f.at(12)) / tick;
  return p;
}

// Opens `paths` with `threads` dialers; how many opened.
int OpenAll(const std::vector<std::string>& paths, bool panel, int threads = 8) {
  std::atomic<std::size_t> next{0};
  std::atomic<int> opened{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&] {
      for (std::size_t i; (i = next++) < paths.size();) {
        if (Dial(paths[i], panel) >= 0) ++opened;
      }
    });
  }
  for (auto& t : ts) t.join();
  return opened;
}

// `n` authenticated requests in 4 threads; how many answered 200.
int Requests(const std::string& token, int n) {
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      platform::httpclient::Client client;
      for (int i = 0; i < n / 4; ++i) {
        platform::httpclient::Request r;
        r.url = fmt::format("http://127.0.0.1:{}/panel_pro/api/client/profile", port_);
        r.headers.Set("Authorization", "Bearer " + token);
        r.total_timeout = std::chrono::seconds(10);
        auto got = client.Do(r);
        if (got && got->status == 200) ++ok;
      }
    });
  }
  for (auto& t : ts) t.join();
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  int panels = 1000, admins = 50, players = 10000, events = 1000, requests = 4000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const int v = std::atoi(argv[i + 1]);
    if (a == "--panels") panels = v;
    if (a == "--admins") admins = v;
    if (a == "--players") players = v;
    if (a == "--events") events = v;
    if (a == "--requests") requests = v;
  }
  const int resellers = panels - admins;
  if (resellers <= 0 || events > players) {
    std::fprintf(stderr, "need panels > admins and events <= players\n");
    return 2;
  }
  rlimit fds{};
  ::getrlimit(RLIMIT_NOFILE, &fds);
  fds.rlim_cur = fds.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &fds);
  const rlim_t need = static_cast<rlim_t>(panels + players + 500);
  if (fds.rlim_cur < need) {
    std::fprintf(stderr, "open-file limit %lu is below the %lu needed (ulimit -Hn)\n",
                 static_cast<unsigned long>(fds.rlim_cur), static_cast<unsigned long>(need));
    return 2;
  }
  std::printf("open-file limit: %lu (this tool and the daemon)\n",
              static_cast<unsigned long>(fds.rlim_cur));

  auto devdb = testsupport::DevdbProcess::Start();
  if (!devdb) {
    std::fprintf(stderr, "devdb: %s\n", devdb.error().message().c_str());
    return 1;
  }
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("panel_feed_{}", ::getpid());
  std::filesystem::create_directories(dir);
  testsupport::DaemonConfig config;
  config.port = port_ = testsupport::FreePort();
  config.log = dir / "lomvirad.log";
  config.share = LOMVIRA_SHARE_DIR;
  config.db_uri = (*devdb)->uri();
  std::ofstream(dir / "lomvirad.conf") << config.Yaml();

  // The accounts: `admins` admins, `resellers` resellers owning the players round robin.
  store::MongoDataBase db;
  if (!db.InitializeMongoDataBase(config.db_uri)) return 1;
  const auto& c = db.collection();
  const auto ctx = [] { return platform::Deadline::After(std::chrono::seconds(30)); };
  clientui::ClientAuthManager player_tokens(testsupport::DaemonConfig::kSubscriberKey);
  panel::ProvAuthManager panel_tokens("p", std::chrono::hours(1));
  struct Player {
    std::string device;
    std::string token;
    int reseller;
  };
  std::vector<Player> all(static_cast<std::size_t>(players) + 1);  // the last: never connected
  std::vector<std::vector<ObjectId>> owned(static_cast<std::size_t>(resellers));
  for (std::size_t i = 0; i < all.size(); ++i) {
    brivkit_models::DBSubscriberFields f;
    const ObjectId device = ObjectId::Generate();
    f.email = fmt::format("viewer{}@example.com", i);
    f.sid = device.Hex();
    f.status = brivkit_models::front::StatusSubscriber::kActive;
    f.exp_date = platform::record::DateTime::FromUnixMillis(
        platform::record::DateTime::Now().UnixMillis() + 86'400'000);
    brivkit_models::DBDevice d;
    d.id = device;
    d.name = "Living room TV";
    d.status = brivkit_models::front::DeviceStatus::kActive;
    f.devices = {d};
    auto s = c.subscriber_collection.Create(ctx(), f);
    if (!s) return 1;
    all[i] = {device.Hex(), *player_tokens.NewClientAccessJWT(f.email, device.Hex(), 86400),
              static_cast<int>(i % static_cast<std::size_t>(resellers))};
    owned[i % static_cast<std::size_t>(resellers)].push_back(s->id);
  }
  std::vector<std::string> panel_paths;
  for (int i = 0; i < panels; ++i) {
    brivkit_models::DBProviderFields f;
    f.email = fmt::format("provider{}@example.com", i);
    f.type = i < admins ? brivkit_models::front::ProviderType::kAdmin
                        : brivkit_models::front::ProviderType::kReseller;
    if (i >= admins) f.subscribers = owned[static_cast<std::size_t>(i - admins)];
    if (!c.providers_collection.Create(ctx(), f)) return 1;
    panel_paths.push_back("/panel_pro/api/server/updates?token=" + *panel_tokens.NewJWT(f.email));
  }
  std::printf("seeded %zu subscribers, %d providers (%d admins)\n", all.size(), panels, admins);

  testsupport::DaemonProcess daemon(dir, {"--config", (dir / "lomvirad.conf").string(),
                                          "--no-pid-file"},
                                    "d", std::make_pair(fds.rlim_max, fds.rlim_max));
  if (!testsupport::WaitListening(config.log, config.port)) {
    std::fprintf(stderr, "the daemon did not start: %s\n", daemon.Err().c_str());
    return 1;
  }
  epfd = ::epoll_create1(0);
  std::atomic<bool> stop{false};
  std::thread reader([&] { ReadLoop(stop); });
  std::this_thread::sleep_for(std::chrono::seconds(1));  // settle after start (a measurement pause)
  const Proc base = Read(daemon.pid());

  // Half the idle players first, so that neither kind pays alone for the allocator's and the
  // worker threads' first use; then the panels; then the other half.
  std::vector<std::string> first_half, second_half;
  for (int i = events; i < players; ++i) {
    auto& half = i < (events + players) / 2 ? first_half : second_half;
    half.push_back("/panel_pro/api/clients/updates?token=" + all[static_cast<std::size_t>(i)].token);
  }
  const int open_first = OpenAll(first_half, false);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const Proc warmed = Read(daemon.pid());
  const int open_panels = OpenAll(panel_paths, true);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const Proc with_panels = Read(daemon.pid());
  const int open_second = OpenAll(second_half, false);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const Proc with_second = Read(daemon.pid());
  const int open_idle = open_first + open_second;

  // Step 2: one connect at a time, waiting for every owning panel.
  std::vector<double> ms;
  int missed = 0;
  for (int i = 0; i < events; ++i) {
    const Player& p = all[static_cast<std::size_t>(i)];
    {
      std::lock_guard lock(seen_mu);
      pending[p.device] = Pending{Clock::now(), admins + 1, 0, {}};
    }
    if (Dial("/panel_pro/api/clients/updates?token=" + p.token, false) < 0) {
      ++missed;
      continue;
    }
    std::unique_lock lock(seen_mu);
    auto& e = pending[p.device];
    if (!seen_cv.wait_for(lock, std::chrono::seconds(10), [&] { return e.got >= e.needed; })) {
      ++missed;
      continue;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(e.last - e.start).count());
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const Proc with_all = Read(daemon.pid());

  // Step 3: check points with and without a broadcast behind them.
  const Proc before_quiet = Read(daemon.pid());
  const int quiet_ok = Requests(all.back().token, requests);
  const Proc after_quiet = Read(daemon.pid());
  const long frames_before = panel_frames;
  const int loud_ok = Requests(all[0].token, requests);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the last frames arrive
  const Proc after_loud = Read(daemon.pid());
  const long updated_frames = panel_frames - frames_before;

  std::sort(ms.begin(), ms.end());
  auto pct = [&](double q) {
    return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))];
  };
  const double per_panel = static_cast<double>(with_panels.rss_kib - warmed.rss_kib) / open_panels;
  const double per_player =
      static_cast<double>(with_second.rss_kib - with_panels.rss_kib) / open_second;
  std::printf("\n1. daemon: RSS %ld KiB, %ld threads before any socket\n", base.rss_kib,
              base.threads);
  std::printf("   with %d player sockets: RSS %ld KiB, %ld threads\n", open_first,
              warmed.rss_kib, warmed.threads);
  std::printf("   + %d panel sockets: RSS %ld KiB, %ld threads (%.1f KiB per panel socket)\n",
              open_panels, with_panels.rss_kib, with_panels.threads, per_panel);
  std::printf("   + %d player sockets: RSS %ld KiB, %ld threads (%.1f KiB per player socket; "
              "panel/player %.2f)\n",
              open_second, with_second.rss_kib, with_second.threads, per_player,
              per_player > 0 ? per_panel / per_player : 0.0);
  std::printf("   all open (%d panels, %d players, after the connects below): RSS %ld KiB, %ld "
              "threads\n",
              open_panels, open_idle + events - missed, with_all.rss_kib, with_all.threads);
  std::printf("2. connect to every owning panel's \"online_user_added\" (%d owners each), %zu "
              "events, %d missed: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
              admins + 1, ms.size(), missed, pct(0.50), pct(0.99), ms.empty() ? 0 : ms.back());
  const double quiet = (after_quiet.cpu_s - before_quiet.cpu_s) / quiet_ok;
  const double loud = (after_loud.cpu_s - after_quiet.cpu_s) / loud_ok;
  const double quiet_sys = (after_quiet.sys_s - before_quiet.sys_s) / quiet_ok;
  const double loud_sys = (after_loud.sys_s - after_quiet.sys_s) / loud_ok;
  std::printf("3. daemon CPU per check-point request: %.1f us without a broadcast (%d requests), "
              "%.1f us with one to %d panels (%d requests, %ld frames seen): %.1f us per "
              "broadcast event (%.1f us of it in the kernel), %.2f us per panel frame\n",
              quiet * 1e6, quiet_ok, loud * 1e6, admins + 1, loud_ok, updated_frames,
              (loud - quiet) * 1e6, (loud_sys - quiet_sys) * 1e6,
              (loud - quiet) * 1e6 / (admins + 1));
  std::printf("   frames closed by the server: %ld\n", closes.load());

  stop = true;
  reader.join();
  daemon.Signal(SIGTERM);
  (void)daemon.Wait();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
