/*
 * Accepts TCP or TLS connections, reads HTTP requests on single-threaded I/O contexts, runs the
 * handler on a worker pool and sends its reply. A session cycles through waiting, reading and
 * handling until it is closed or handed to the WebSocket layer. During handling the writer buffers
 * output; large replies go to the session's I/O side in pieces while the worker waits. Sessions
 * own the server state, which lists them weakly, and a sweeper per context closes those past their
 * deadline. Start binds and launches the threads; Shutdown stops accepting, closes sessions, then
 * joins I/O threads before workers.
 */
#include "lib/platform/http/server.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "lib/platform/http/internal/hijack.h"
#include "lib/platform/http/internal/request_head.h"
#include "lib/platform/http/internal/worker_pool.h"

namespace platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// Bodies up to this size are sent in one piece with Content-Length; past it the writer
// streams in chunks so that a large reply is not held in memory whole.
constexpr size_t kStreamThreshold = 64 * 1024;
// Bytes asked of the socket while waiting for a request to begin.
constexpr size_t kReadChunk = 4096;

std::string_view ConnStateName(ConnState state) {
  switch (state) {
    case ConnState::kNew:
      return "new";
    case ConnState::kActive:
      return "active";
    case ConnState::kIdle:
      return "idle";
    case ConnState::kHijacked:
      return "hijacked";
    case ConnState::kClosed:
      return "closed";
  }
  return "unknown";
}

// A limit of 0 means no known limit, so the configured value stands, even if it is 0. Otherwise
// the result lies between 1 and the room left: with room for 900, configured 5000 gives 900, 200
// gives 200 and 0 gives 900.
size_t ConnectionCap(size_t configured, uint64_t fd_limit) {
  if (fd_limit == 0) return configured;
  // A limit too small for the reserve still serves a quarter of it.
  uint64_t room =
      std::max<uint64_t>(fd_limit > kFdReserve ? fd_limit - kFdReserve : 0, fd_limit / 4);
  // A quarter of a limit of 1 to 3 rounds down to 0, and OnAccept reads a cap of 0 as no cap, so
  // the floor of 1 keeps the cap in force.
  room = std::max<uint64_t>(room, 1);
  if (configured == 0) return static_cast<size_t>(room);
  return static_cast<size_t>(std::min<uint64_t>(configured, room));
}

// Lifts the soft open-file limit to the hard limit, which a process may do without special rights.
// A failed system call gives an error and leaves the limit as it was.
Result<FdLimit> RaiseFdLimit() {
  rlimit fds{};
  if (::getrlimit(RLIMIT_NOFILE, &fds) != 0) {
    return Fail(fmt::format("getrlimit: {}", std::strerror(errno)));
  }
  // Unlimited is reported as 0, the same meaning that ConnectionCap gives to a limit of 0.
  auto shown = [](rlim_t v) -> uint64_t { return v == RLIM_INFINITY ? 0 : v; };
  // Both fields start from the soft limit found; the second is updated only after setrlimit has
  // succeeded, so a caller can compare before and after.
  FdLimit out{shown(fds.rlim_cur), shown(fds.rlim_cur)};
  if (fds.rlim_cur == fds.rlim_max) return out;
  rlimit raised = fds;
  raised.rlim_cur = fds.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    return Fail(fmt::format("setrlimit: {}", std::strerror(errno)));
  }
  out.now = shown(raised.rlim_cur);
  return out;
}

// A colon in the host marks an IPv6 literal, whose own colons must be kept apart from the port's:
// host a:b with port 80 gives [a:b]:80. The host is expected without brackets.
std::string JoinHostPort(std::string_view host, uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

namespace {

// A dual-stack listener sees IPv4 peers as IPv4-mapped IPv6 addresses. They are converted back so
// that logs and handlers get the plain dotted form without brackets.
std::string PeerString(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return JoinHostPort(a.to_string(), ep.port());
}

// The text is formatted at most once a second on each thread, with no lock. The reference points
// at thread-local storage that a later call on the same thread may rewrite, so callers copy it at
// once.
const std::string& DateHeader() {
  thread_local std::time_t cached_sec = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cached_sec) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached.assign(buf, n);
    cached_sec = now;
  }
  return cached;
}

// Header values from handler code must not be able to start a new header line.
void AppendSanitized(std::string& out, std::string_view v) {
  for (char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

// Statuses below 200, 204 and 304 carry no body. For these Write drops its data and Head sends
// neither a length nor chunk framing.
bool StatusHasBody(int status) { return !(status < 200 || status == 204 || status == 304); }

// Builds a whole reply for cases where no handler runs. The length is taken from the finished
// body: 400 with Bad Request gives the 15 bytes of "400 Bad Request".
std::string SimpleReply(int status, std::string_view text) {
  std::string body = fmt::format("{} {}", status, text);
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
      "Content-Length: {}\r\n\r\n{}",
      status, text, body.size(), body);
}

// Turns the listen address into endpoints that Start tries in order. The split is at the last
// colon, so a bracketed IPv6 host keeps its own colons. The host may be empty, a literal address
// or a name; a name is looked up synchronously.
Result<std::vector<tcp::endpoint>> ResolveListen(const std::string& address) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos)
    return Fail(fmt::format("listen {}: missing port in address", address));
  std::string host = address.substr(0, colon);
  std::string port_text = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  unsigned long port = 0;
  try {
    size_t used = 0;
    port = std::stoul(port_text, &used);
    // stoul stops at the first character that is no digit, so "80x" uses 2 of 3 characters and is
    // refused here. The exception joins stoul's own in the handler below, giving one message for
    // each bad port.
    if (used != port_text.size() || port > 65535) throw std::out_of_range("port");
  } catch (const std::exception&) {
    return Fail(fmt::format("listen {}: invalid port", address));
  }
  std::vector<tcp::endpoint> out;
  // An empty host means all interfaces. The IPv6 endpoint comes first because Start lets it take
  // IPv4 as well; the IPv4 one is tried only if that fails, as on a host without IPv6.
  if (host.empty()) {
    out.emplace_back(tcp::v6(), static_cast<uint16_t>(port));
    out.emplace_back(tcp::v4(), static_cast<uint16_t>(port));
    return out;
  }
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (!ec) {
    out.emplace_back(addr, static_cast<uint16_t>(port));
    return out;
  }
  // The lookup is synchronous, so this context never has to run; it merely gives the resolver
  // something to live on.
  asio::io_context io;
  tcp::resolver resolver(io);
  auto results = resolver.resolve(host, port_text, ec);
  if (ec) return Fail(fmt::format("listen {}: {}", address, ec.message()));
  for (const auto& r : results) out.push_back(r.endpoint());
  if (out.empty()) return Fail(fmt::format("listen {}: no address", address));
  return out;
}

// Beast's header store keeps the length of each field name and value in 16 bits (two of them
// taken by its own ": " and CRLF) and throws past that, far inside the header limit. Such a
// field ends the parse as an oversized header (431) instead.
constexpr size_t kMaxFieldBytes = std::numeric_limits<uint16_t>::max() - 2;

class RequestParser final : public bhttp::request_parser<bhttp::string_body> {
  void on_field_impl(bhttp::field name, beast::string_view name_string, beast::string_view value,
                     beast::error_code& ec) override {
    // A name or value of 65533 bytes still passes. One byte more sets the error and returns before
    // the insert that would throw.
    if (name_string.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
      ec = bhttp::error::header_limit;
      return;
    }
    get().insert(name, name_string, value);
  }
};

// RFC 9112 6.3: a request body is framed by Transfer-Encoding only when chunked is its final
// coding; anything else would leave the body's end to guesswork (and let the rest of the bytes
// pass as the next request). No other coding is understood here, so the one accepted value is
// "chunked" alone (in one or more fields, letter case ignored).
bool TransferEncodingAccepted(const bhttp::request<bhttp::string_body>& req) {
  // Counts the codings over all Transfer-Encoding fields together. "gzip, chunked" makes 2 and is
  // refused, and so is chunked given twice, whether in one field or two.
  int codings = 0;
  bool chunked = false;
  for (const auto& f : req) {
    if (f.name() != bhttp::field::transfer_encoding) continue;
    std::string_view list(f.value().data(), f.value().size());
    while (!list.empty()) {
      size_t comma = list.find(',');
      std::string_view item = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      // Empty list elements are allowed and not counted, so ", chunked" still makes one coding.
      if (item.empty()) continue;
      ++codings;
      chunked = Headers::EqualsIgnoreCase(item, "chunked");
    }
  }
  // Without a coding the request passes only if the field is absent; a field that is present but
  // empty is refused.
  if (codings == 0) return req.count(bhttp::field::transfer_encoding) == 0;
  // The flag describes the last coding seen, which the count of 1 makes the only one. HTTP/1.0 has
  // no chunked framing, so such a request is refused even with a well-formed field.
  return codings == 1 && chunked && req.version() >= 11;
}

// The reply to a failed read of a request, or 0 when the connection just ends.
int ReadErrorStatus(boost::system::error_code ec) {
  // The two limits and end_of_stream share an error category with the parse errors matched further
  // down. They must be tested first, or an oversized head would get 400 and a peer that simply
  // closes between requests would be sent a reply.
  if (ec == bhttp::error::header_limit) return 431;
  if (ec == bhttp::error::body_limit) return 413;
  if (ec == beast::error::timeout || ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
      ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
      ec == asio::ssl::error::stream_truncated) {
    return 0;
  }
  // Comparing categories catches the HTTP parser's other errors in one test, whatever the exact
  // code. Socket and TLS errors belong to other categories and fall through to 0.
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() ||
      ec == bhttp::error::partial_message) {
    return 400;
  }
  return 0;
}

class SessionBase;
class Sweeper;

}  // namespace

// One single-threaded I/O context per I/O thread: a connection lives on one of them, so its
// handlers never run concurrently and the contexts need no locking among threads.
struct IoSet {
  std::vector<std::unique_ptr<asio::io_context>> contexts;
};

// State shared by the server object, its sessions and its threads. Sessions hold it strongly while
// it holds them weakly, so neither keeps the other alive in a cycle. Where both locks are needed,
// lifecycle_mu is taken before mu.
struct Server::Impl {
  ServerOptions options;
  Handler handler;
  std::shared_ptr<IoSet> ios = std::make_shared<IoSet>();
  asio::io_context* io = nullptr;  // the acceptor's
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> io_threads;
  std::atomic<size_t> next_io{0};
  std::unique_ptr<internal::WorkerPool> workers;
  std::vector<std::shared_ptr<Sweeper>> sweepers;  // one per I/O context
  std::unique_ptr<asio::ssl::context> tls;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::atomic<uint16_t> bound_port{0};
  // Connections open now; a connection holds a slot (ConnSlot) for its whole life, into the
  // WebSocket layer when upgraded.
  std::shared_ptr<std::atomic<size_t>> open_connections = std::make_shared<std::atomic<size_t>>(0);

  // Guards the session map and the hijacked list, and goes with cv for the two waits: for an empty
  // map in Shutdown and for stopped in ListenAndServe.
  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<uint64_t, std::weak_ptr<SessionBase>> sessions;
  std::vector<std::weak_ptr<internal::Closable>> hijacked;
  std::atomic<bool> shutting_down{false};
  std::mutex lifecycle_mu;  // Start and Shutdown, one at a time
  bool started = false;
  bool stopped = false;
  bool workers_joined = false;
  std::atomic<uint64_t> next_id{1};
  // Lets OnAccept give each new session a shared hold on this object. A shared pointer here would
  // make the object own itself and never be freed.
  std::weak_ptr<Impl> owner;  // Impl is shared with its sessions
  size_t max_connections = 0;  // options.max_connections within the open-file limit (Start)
  // Accept errors: reported at most once a second (touched on the acceptor's thread only).
  std::chrono::steady_clock::time_point accept_error_logged{};
  uint64_t accept_errors_unreported = 0;

  void Log(std::string_view line) {
    if (options.error_log) options.error_log(line);
  }
  void Hook(const ConnInfo& info, ConnState state) {
    if (options.on_conn_state) options.on_conn_state(info, state);
  }
  // Close, DoHijack and the session's destructor all come here, so an id may be forgotten twice;
  // the second erase finds nothing. The notify lets Shutdown see that the map has become empty.
  void Forget(uint64_t id) {
    std::lock_guard lock(mu);
    sessions.erase(id);
    cv.notify_all();
  }

  // Runs an I/O context (`step`: its run or poll) until it returns. One connection's fault
  // must never end the process: a handler that throws loses its connection (its state unwinds
  // with the exception), the exception is logged and the loop goes on.
  template <class Step>
  size_t RunLogged(Step step) {
    // Counts the handlers that threw, as step() returns no count for them. If one handler throws
    // and the next step runs 2, the result is 3, so Shutdown's drain loop knows that work was
    // done.
    size_t handlers = 0;
    // Asio allows run or poll to be called again after a handler's exception without a restart, so
    // the loop simply goes round.
    for (;;) {
      try {
        return handlers + step();
      } catch (const std::exception& e) {
        Log(fmt::format("http: I/O thread: {}", e.what()));
      } catch (...) {
        Log("http: I/O thread: unknown exception");
      }
      ++handlers;  // the one that threw ran too
    }
  }

  void Accept();
  void OnAccept(boost::system::error_code ec, tcp::socket socket, size_t index);
};

namespace {

// One counted connection; the count drops when the last holder lets go.
class ConnSlot {
 public:
  // Takes over an increment the caller has already made and adds none itself. OnAccept counts
  // first, because it needs the old value to test the cap.
  explicit ConnSlot(std::shared_ptr<std::atomic<size_t>> count) : count_(std::move(count)) {}
  ~ConnSlot() { count_->fetch_sub(1, std::memory_order_relaxed); }
  ConnSlot(const ConnSlot&) = delete;
  ConnSlot& operator=(const ConnSlot&) = delete;

 private:
  // Not the server itself: an upgraded connection may outlive it.
  std::shared_ptr<std::atomic<size_t>> count_;
};

// The part of a connection that does not depend on its stream type, so that the session map and
// the sweepers can hold plain and TLS sessions alike.
class SessionBase : public std::enable_shared_from_this<SessionBase> {
 public:
  virtual ~SessionBase() = default;
  virtual void CloseIfWaiting() = 0;
  virtual void ForceClose() = 0;

  // Deadlines are checked by the I/O context's sweeper, not by a timer per operation: arming
  // and cancelling a timer on every read and write costs more than the rest of a request.
  void Arm(std::chrono::milliseconds timeout) {
    if (timeout.count() <= 0) return Disarm();  // 0: no time-out
    deadline_.store((std::chrono::steady_clock::now() + timeout).time_since_epoch().count(),
                    std::memory_order_relaxed);
  }
  // There is one deadline per connection, so arming it for a new step replaces that of the step
  // before. It is atomic because workers set it too, while the sweeper reads it on the I/O thread.
  void Disarm() { deadline_.store(0, std::memory_order_relaxed); }
  bool Expired(std::chrono::steady_clock::time_point now) const {
    auto d = deadline_.load(std::memory_order_relaxed);
    return d != 0 && now.time_since_epoch().count() > d;
  }

 private:
  std::atomic<std::chrono::steady_clock::rep> deadline_{0};
};

// Closes the connections of one I/O context whose deadline has passed.
class Sweeper : public std::enable_shared_from_this<Sweeper> {
 public:
  // A deadline is noticed at the next sweep, so a connection may outlast it by about one tick.
  Sweeper(asio::io_context& io, std::chrono::milliseconds tick) : timer_(io), tick_(tick) {}
  // Called on the acceptor's thread while Sweep may be running on this context's own thread, hence
  // the lock.
  void Add(std::weak_ptr<SessionBase> s) {
    std::lock_guard lock(mu_);
    sessions_.push_back(std::move(s));
  }
  void Start() { Schedule(); }
  // The flag and the timer belong to the context's thread, so the change is posted there.
  // Cancelling alone is not enough: a wait that has already completed cannot be cancelled and
  // would schedule the next one, and the context would not run out of work.
  void Stop() {
    asio::post(timer_.get_executor(), [self = shared_from_this()] {
      self->stopped_ = true;
      self->timer_.cancel();
    });
  }

 private:
  void Schedule() {
    timer_.expires_after(tick_);
    // The pending wait holds the sweeper, which therefore lives until its last callback has run.
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->stopped_) return;
      self->Sweep();
      self->Schedule();
    });
  }
  void Sweep() {
    auto now = std::chrono::steady_clock::now();
    // Expired sessions are gathered under the lock and closed after it is released, because
    // ForceClose may run Close right here, with its hook and its own locks. The strong pointers
    // keep the sessions alive in between.
    std::vector<std::shared_ptr<SessionBase>> expired;
    {
      std::lock_guard lock(mu_);
      std::erase_if(sessions_, [&](const std::weak_ptr<SessionBase>& w) {
        auto s = w.lock();
        if (!s) return true;
        if (s->Expired(now)) expired.push_back(std::move(s));
        return false;
      });
    }
    for (auto& s : expired) s->ForceClose();
  }

  asio::steady_timer timer_;
  std::chrono::milliseconds tick_;
  bool stopped_ = false;
  std::mutex mu_;
  std::vector<std::weak_ptr<SessionBase>> sessions_;
};

// A served connection goes from kWaiting to kReading to kHandling and back to kWaiting. Close does
// nothing in kClosed or kHijacked, so a late sweep cannot disturb a stream that was handed over.
enum class Phase { kWaiting, kReading, kHandling, kClosed, kHijacked };

template <class Stream>
class Session;

// The writer handler code gets. Its methods run on the worker thread that runs the handler;
// what goes to the socket is handed to the connection's strand.
template <class Stream>
class ConnWriter final : public ResponseWriter, public internal::Hijackable {
 public:
  // The plain pointer is enough: RunHandler keeps the writer on its stack, and the posted task
  // holds the session for as long as that runs.
  ConnWriter(Session<Stream>* session, bool head, bool http10)
      : session_(session), head_(head), http10_(http10) {}

  void SetHeader(std::string_view name, std::string_view value) override {
    headers_.Set(name, std::string(value));
  }
  void AddHeader(std::string_view name, std::string_view value) override {
    headers_.Add(std::string(name), std::string(value));
  }
  void DelHeader(std::string_view name) override { headers_.Del(name); }
  std::string GetHeader(std::string_view name) const override { return headers_.Get(name); }

  // The first status wins and later calls are ignored; one outside 100 to 999 becomes 500. Nothing
  // is sent yet: the head is built by the first Flush or by Finish, so headers can still be
  // changed until then.
  void WriteHeader(int status) override {
    if (status_ != 0) return;
    if (status < 100 || status > 999) status = 500;
    status_ = status;
  }

  // Data is gathered until it passes 64 KiB. Of two writes of 40 KiB the first stays in memory;
  // the second brings the total to 80 KiB and flushes both together. From then on each write goes
  // out at once and waits for the socket.
  Result<void> Write(std::string_view data) override {
    if (hijacked_) return Fail("http: connection has been hijacked");
    if (failed_) return Fail(fail_text_);
    if (status_ == 0) WriteHeader(200);
    // Data for a status without a body is dropped but reported as written, so a handler needs no
    // special case.
    if (!StatusHasBody(status_)) return Ok();
    if (head_) {
      head_bytes_ += data.size();  // counted for Content-Length, never sent
      return Ok();
    }
    body_.append(data);
    if (streaming_ || body_.size() > kStreamThreshold) return Flush();
    return Ok();
  }

  // The first call sends the head and thereby fixes the framing for the rest of the reply; later
  // ones send just the gathered body. The worker waits until the socket has taken the bytes.
  Result<void> Flush() override {
    if (hijacked_) return Fail("http: connection has been hijacked");
    if (failed_) return Fail(fail_text_);
    if (status_ == 0) WriteHeader(200);
    if (head_ || !StatusHasBody(status_)) return Ok();
    std::string out;
    if (!streaming_) {
      streaming_ = true;
      // A handler that announced the length (a file) keeps it: the body then goes out as it
      // is, without chunk framing.
      declared_length_ = DeclaredLength();
      out = declared_length_ >= 0 ? Head(/*chunked=*/false, -1) : Head(/*chunked=*/!http10_, 0);
    }
    // An empty buffer must not become a chunk, since a chunk of size 0 marks the end of the body.
    if (!body_.empty()) {
      if (declared_length_ >= 0) {
        AppendDeclared(out);
      } else if (http10_) {
        out.append(body_);
      } else {
        // The chunk size is written in hexadecimal: 80 KiB is 81920 bytes and goes out as 14000.
        out.append(fmt::format("{:x}\r\n", body_.size()));
        out.append(body_);
        out.append("\r\n");
      }
      body_.clear();
    }
    // A repeated flush with nothing gathered would otherwise cost a trip to the I/O thread for no
    // bytes.
    if (out.empty()) return Ok();
    return SendNow(std::move(out));
  }

  bool HeaderWritten() const override { return status_ != 0; }
  int Status() const override { return status_; }

  Result<internal::HijackedConnection> Hijack() override;

  // The bytes that end the reply, after the handler has returned.
  std::string Finish() {
    // After a hijack the socket belongs to someone else, and after a failed write the reply cannot
    // be completed. Both give an empty string; in the second case close_after() also reports true.
    if (hijacked_ || failed_) return {};
    if (status_ == 0) WriteHeader(200);
    if (streaming_) {
      if (declared_length_ >= 0) {
        std::string out;
        AppendDeclared(out);
        // Fewer bytes than announced: the peer would wait for the rest, so the connection ends.
        if (declared_sent_ != static_cast<unsigned long long>(declared_length_)) close_after_ = true;
        return out;
      }
      if (http10_) {
        close_after_ = true;
        return std::move(body_);
      }
      std::string out;
      // What is still gathered goes out as a last chunk, then the chunk of size 0 ends the body
      // and the connection can serve another request. With "hello" left, that is a chunk of size 5
      // followed by 0.
      if (!body_.empty()) out = fmt::format("{:x}\r\n{}\r\n", body_.size(), body_);
      out.append("0\r\n\r\n");
      return out;
    }
    // Nothing has been sent, so the full length is known and replaces any Content-Length the
    // handler set. For HEAD it is the number of bytes the handler would have sent.
    size_t length = head_ ? head_bytes_ : body_.size();
    // A HEAD handler that wrote nothing but set Content-Length knows the size without producing
    // the body; its value is kept instead of being replaced by 0.
    if (head_ && length == 0 && headers_.Has("Content-Length")) {
      std::string out = Head(false, -1);
      return out;
    }
    std::string out = Head(false, static_cast<long long>(length));
    if (!head_) out.append(body_);
    return out;
  }

  bool close_after() const { return close_after_ || failed_; }
  bool hijacked() const { return hijacked_; }
  // True from the first Flush that sends the head; from then on the status can no longer be
  // changed and a hijack is refused.
  bool started() const { return streaming_; }
  void set_close_after() { close_after_ = true; }

 private:
  // The handler's own Content-Length when it is a plain decimal number, else -1.
  long long DeclaredLength() const {
    // At most 18 digits are taken, so the sum below cannot overflow a long long. A sign, a space
    // or any other character gives -1, and the length then counts as not announced.
    std::string v = headers_.Get("Content-Length");
    if (v.empty() || v.size() > 18) return -1;
    long long n = 0;
    for (char c : v) {
      if (c < '0' || c > '9') return -1;
      n = n * 10 + (c - '0');
    }
    return n;
  }
  // Moves the buffered body into `out`, never past the announced length (a longer body would
  // be read by the peer as the start of the next reply).
  void AppendDeclared(std::string& out) {
    // With 10 bytes announced, 8 sent and 5 gathered, the room is 2: two bytes go out, three are
    // dropped and the connection is marked for closing.
    unsigned long long room = static_cast<unsigned long long>(declared_length_) - declared_sent_;
    size_t n = std::min<unsigned long long>(room, body_.size());
    out.append(body_, 0, n);
    declared_sent_ += n;
    if (n < body_.size()) close_after_ = true;
    body_.clear();
  }

  // content_length < 0: keep the handler's own Content-Length.
  std::string Head(bool chunked, long long content_length) {
    // Builds the status line and headers, and on the way settles close_after_ from the handler's
    // Connection header, the client's wishes and a shutdown in progress. RunHandler relies on the
    // result after Finish.
    std::string out;
    out.reserve(256);
    out.append("HTTP/1.1 ");
    out.append(std::to_string(status_));
    out.push_back(' ');
    auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status_));
    out.append(reason.empty() ? std::string_view("status code") : std::string_view(reason));
    out.append("\r\n");
    if (headers_.Get("Connection") == "close" ||
        Headers::EqualsIgnoreCase(headers_.Get("Connection"), "close")) {
      close_after_ = true;
    }
    if (session_->WantsClose()) close_after_ = true;
    bool body = StatusHasBody(status_);
    // Connection takes effect only through the check above, and Transfer-Encoding is dropped,
    // because the framing is decided here and not by the handler.
    for (const auto& [k, v] : headers_.items()) {
      if (Headers::EqualsIgnoreCase(k, "Connection") ||
          Headers::EqualsIgnoreCase(k, "Transfer-Encoding"))
        continue;
      // The handler's length survives only when the caller asked to keep it and the status has a
      // body. Otherwise the head could carry two lengths, or a length beside chunked framing.
      if (Headers::EqualsIgnoreCase(k, "Content-Length") &&
          (content_length >= 0 || chunked || !body))
        continue;
      AppendSanitized(out, k);
      out.append(": ");
      AppendSanitized(out, v);
      out.append("\r\n");
    }
    if (!headers_.Has("Date")) {
      out.append("Date: ");
      out.append(DateHeader());
      out.append("\r\n");
    }
    if (body) {
      if (chunked) {
        out.append("Transfer-Encoding: chunked\r\n");
      } else if (content_length >= 0) {
        out.append("Content-Length: ");
        out.append(std::to_string(content_length));
        out.append("\r\n");
      } else if (!headers_.Has("Content-Length")) {
        close_after_ = true;  // HTTP/1.0 stream: the end of the connection ends the body
      }
    }
    if (streaming_ && http10_) close_after_ = true;
    if (close_after_) out.append("Connection: close\r\n");
    out.append("\r\n");
    return out;
  }

  Result<void> SendNow(std::string bytes);

  Session<Stream>* session_;
  bool head_;
  bool http10_;
  Headers headers_;
  int status_ = 0;
  std::string body_;
  size_t head_bytes_ = 0;
  bool streaming_ = false;
  long long declared_length_ = -1;  // streaming with the handler's Content-Length
  unsigned long long declared_sent_ = 0;
  bool failed_ = false;
  std::string fail_text_;
  bool close_after_ = false;
  bool hijacked_ = false;
};

// One connection, alive as long as a pending operation or a posted task holds it. I/O callbacks
// and the worker take turns: OnRequest hands the session to a worker, and sending the reply hands
// it back. InitExecutor must be called before Start.
template <class Stream>
class Session final : public SessionBase {
 public:
  Session(std::shared_ptr<Server::Impl> server, std::unique_ptr<Stream> stream, ConnInfo info,
          std::shared_ptr<ConnSlot> slot)
      : server_(std::move(server)),
        stream_(std::move(stream)),
        info_(std::move(info)),
        slot_(std::move(slot)) {}

  // Covers a session that goes away without Close, for instance when a handler's exception drops
  // the last hold on it. Shutdown would otherwise wait for its map entry through the whole grace
  // period.
  ~Session() override { server_->Forget(info_.id); }

  void Start() {
    if constexpr (std::is_same_v<Stream, internal::TlsStream>) {
      // The handshake has no time-out of its own and shares the one for reading a request head.
      Arm(server_->options.header_read_timeout);
      stream_->async_handshake(asio::ssl::stream_base::server,
                               [self = Self()](boost::system::error_code ec) {
                                 if (ec) return self->Close();
                                 self->WaitForRequest();
                               });
    } else {
      WaitForRequest();
    }
  }

  // Strand only.
  void CloseIfWaiting() override {
    // The phase is tested under io_mu_ because a worker may be moving the session back to kWaiting
    // at this moment. A busy session is left alone and closes itself in AfterReply once it sees
    // shutting_down.
    asio::dispatch(stream_executor_, [self = Self()] {
      std::lock_guard lock(self->io_mu_);
      if (self->phase_ == Phase::kWaiting) self->Close();
    });
  }
  void ForceClose() override {
    // Runs Close at once when already on the session's I/O thread, as in a sweep, and queues it
    // there otherwise.
    asio::dispatch(stream_executor_, [self = Self()] { self->Close(); });
  }

  bool WantsClose() const { return server_->shutting_down.load() || !keep_alive_; }

  // Hands the stream over to the WebSocket layer; runs on the strand, called from the worker.
  Result<internal::HijackedConnection> DoHijack() {
    // The lambda may capture this frame by reference, because fut.get() below holds the worker
    // here until the lambda has set a result.
    std::promise<Result<internal::HijackedConnection>> done;
    auto fut = done.get_future();
    asio::dispatch(stream_executor_, [&] {
      // The sweeper or a shutdown may have closed the connection since the handler began, so the
      // phase is checked again on the I/O side.
      if (phase_ != Phase::kHandling || !stream_) {
        done.set_value(Fail("http: connection is closed"));
        return;
      }
      internal::HijackedConnection h;
      if constexpr (std::is_same_v<Stream, internal::TlsStream>) {
        h.tls = std::move(stream_);
      } else {
        h.plain = std::move(stream_);
      }
      // Bytes read past the end of the request already belong to the new protocol and would be
      // lost if they stayed here.
      h.leftover = std::move(buffer_);
      h.request = parser_->release();
      // The socket refers to its I/O context, so the contexts must live as long as the upgraded
      // connection does. The slot travels along so that the connection still counts towards the
      // cap.
      h.keep_alive = std::make_shared<std::pair<std::shared_ptr<IoSet>, std::shared_ptr<ConnSlot>>>(
          server_->ios, std::move(slot_));
      std::weak_ptr<Server::Impl> weak = server_;
      // The callbacks hold the server weakly, since an upgraded connection may outlive it. A task
      // that arrives after the server is gone is dropped.
      h.post_work = [weak](std::function<void()> task) {
        auto s = weak.lock();
        if (!s) return;
        if (!s->workers ||
            s->workers->Post(task, /*bounded=*/false) != internal::WorkerPool::PostResult::kOk)
          task();  // the pool is gone (end of shutdown): run it here
      };
      h.track = [weak](std::weak_ptr<internal::Closable> c) {
        if (auto s = weak.lock()) {
          std::lock_guard lock(s->mu);
          // Expired entries are removed on each addition, so the list does not grow with every
          // connection ever upgraded. Shutdown uses it to close those still open.
          std::erase_if(s->hijacked, [](const auto& w) { return w.expired(); });
          s->hijacked.push_back(std::move(c));
        }
      };
      phase_ = Phase::kHijacked;
      server_->Hook(info_, ConnState::kHijacked);
      done.set_value(std::move(h));
    });
    auto result = fut.get();
    // The connection leaves the session map, so Shutdown does not spend its grace period on it; it
    // is reached through the hijacked list instead.
    if (result) server_->Forget(info_.id);
    return result;
  }

  // Sends bytes from the worker and waits until they are written.
  Result<void> SendFromWorker(std::string bytes) {
    // The promise and the bytes are shared because the worker may give up waiting and leave this
    // frame while the write is still using them.
    auto done = std::make_shared<std::promise<boost::system::error_code>>();
    auto fut = done->get_future();
    auto data = std::make_shared<std::string>(std::move(bytes));
    asio::dispatch(stream_executor_, [self = Self(), done, data] {
      if (!self->stream_ || self->phase_ == Phase::kClosed) {
        done->set_value(asio::error::not_connected);
        return;
      }
      self->Arm(self->server_->options.write_timeout);
      asio::async_write(*self->stream_, asio::buffer(*data),
                        [self, done, data](boost::system::error_code ec, size_t) {
                          self->Disarm();  // back in the handler's hands
                          done->set_value(ec);
                        });
    });
    // The I/O side always completes the write (the stream's deadline bounds it); the extra wait
    // only guards against I/O threads that are gone.
    if (server_->options.write_timeout.count() <= 0) {
      // Without a write time-out no deadline is armed either, so the worker waits as long as the
      // peer takes.
      fut.wait();
    } else if (fut.wait_for(server_->options.write_timeout + std::chrono::seconds(5)) !=
               std::future_status::ready) {
      return Fail("write: timed out", ErrorKind::kTimeout);
    }
    auto ec = fut.get();
    if (ec) return Fail(fmt::format("write: {}", ec.message()), ErrorKind::kUnavailable);
    return Ok();
  }

 private:
  std::shared_ptr<Session> Self() { return std::static_pointer_cast<Session>(shared_from_this()); }

 public:
  // The executor is kept apart from the stream because DoHijack moves the stream away, and a later
  // ForceClose still needs somewhere to run.
  void InitExecutor() { stream_executor_ = stream_->get_executor(); }

 private:
  void WaitForRequest() {
    if (server_->shutting_down.load()) return Close();
    phase_ = Phase::kWaiting;
    // The last read may have brought in the start of a further request. Reading from the socket
    // first could then wait for bytes that are already here.
    if (buffer_.size() > 0) return BeginRequest();
    // The idle time-out covers the wait for the first bytes; BeginRequest replaces it with the one
    // for the head.
    Arm(server_->options.idle_timeout);
    stream_->async_read_some(buffer_.prepare(kReadChunk),
                             [self = Self()](boost::system::error_code ec, size_t n) {
                               // The session may have been closed after the read completed but
                               // before this callback ran; going on would revive it. In that case
                               // Close finds it closed and does nothing.
                               if (ec || self->phase_ != Phase::kWaiting) return self->Close();
                               self->buffer_.commit(n);
                               self->BeginRequest();
                             });
  }

  void BeginRequest() {
    phase_ = Phase::kReading;
    server_->Hook(info_, ConnState::kActive);
    // A Beast parser serves a single message, so each request gets a new one.
    parser_.emplace();
    // The parser takes a 32-bit limit. Without the clamp an option of 2^32 would wrap to 0 and
    // refuse every head.
    parser_->header_limit(static_cast<uint32_t>(
        std::min<size_t>(server_->options.max_header_bytes, std::numeric_limits<uint32_t>::max())));
    parser_->body_limit(server_->options.max_body_bytes);
    // Armed once for the whole head and not renewed as bytes arrive, so a peer that sends slowly
    // gets no extra time.
    Arm(server_->options.header_read_timeout);
    bhttp::async_read_header(
        *stream_, buffer_, *parser_,
        [self = Self()](boost::system::error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(boost::system::error_code ec) {
    if (ec) return OnReadError(ec);
    auto& req = parser_->get();
    // The framing is checked before anything relies on where the body ends, including the is_done
    // test on the next line.
    if (!TransferEncodingAccepted(req)) return ReplyAndClose(400, "Bad Request");
    if (parser_->is_done()) return OnRequest();
    size_t limit = server_->options.max_body_bytes;
    if (server_->options.max_body_bytes_for) {
      // A route can only lower the limit: with 10 MB in general, a route value of 1 MB applies,
      // while 0 or 20 MB leaves the 10 MB in place.
      size_t route = server_->options.max_body_bytes_for(req.method_string(), req.target());
      if (route > 0 && route < limit) {
        limit = route;
        parser_->body_limit(limit);
      }
    }
    // An announced length over the limit is refused before any more of the body is read. A chunked
    // body announces none; there the parser's own limit stops the read and OnReadError sends the
    // 413.
    if (auto len = parser_->content_length(); len && *len > limit) {
      return ReplyAndClose(413, "Request Entity Too Large");
    }
    auto read_body = [self = Self()] {
      self->Arm(self->server_->options.body_read_timeout);
      bhttp::async_read(*self->stream_, self->buffer_, *self->parser_,
                        [self](boost::system::error_code ec, size_t) {
                          if (ec) return self->OnReadError(ec);
                          self->OnRequest();
                        });
    };
    // The client holds its body back until it sees this reply, so the refusals above have to come
    // first. HTTP/1.0 has no interim replies, hence the version test.
    if (Headers::EqualsIgnoreCase(req[bhttp::field::expect], "100-continue") &&
        req.version() >= 11) {
      // The asynchronous write uses the text after this function has returned, so it must not be a
      // local.
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      Arm(server_->options.write_timeout);
      asio::async_write(*stream_, asio::buffer(kContinue),
                        [self = Self(), read_body](boost::system::error_code ec, size_t) {
                          if (ec) return self->Close();
                          read_body();
                        });
      return;
    }
    read_body();
  }

  void OnReadError(boost::system::error_code ec) {
    switch (ReadErrorStatus(ec)) {
      case 431:
        return ReplyAndClose(431, "Request Header Fields Too Large");
      case 413:
        return ReplyAndClose(413, "Request Entity Too Large");
      case 400:
        return ReplyAndClose(400, "Bad Request");
      default:
        return Close();
    }
  }

  void ReplyAndClose(int status, std::string_view text) {
    // Shared with the completion callback so that the bytes outlive this call. The connection
    // closes whether or not the write succeeds, since unread bytes of a refused request could be
    // taken for the next one.
    auto data = std::make_shared<std::string>(SimpleReply(status, text));
    Arm(server_->options.write_timeout);
    asio::async_write(*stream_, asio::buffer(*data),
                      [self = Self(), data](boost::system::error_code, size_t) { self->Close(); });
  }

  void OnRequest() {
    phase_ = Phase::kHandling;
    // From here the handler decides how long it takes; a deadline left over from reading would
    // close the connection under it.
    Disarm();
    auto& breq = parser_->get();
    keep_alive_ = breq.keep_alive();
    auto req = std::make_shared<Request>();
    req->method = std::string(breq.method_string());
    req->target = std::string(breq.target());
    std::string_view target = breq.target();
    // The query is split off before the path is decoded, so an encoded question mark stays in the
    // path: "/a%3Fb?c=1" has the raw path "/a%3Fb" and the raw query "c=1".
    size_t q = target.find('?');
    std::string_view raw_path = target.substr(0, q);
    if (!raw_path.empty() && raw_path.front() != '/') {
      // Absolute form ("http://host/path"): keep the path only.
      size_t scheme = raw_path.find("://");
      size_t slash = scheme == std::string_view::npos ? std::string_view::npos
                                                      : raw_path.find('/', scheme + 3);
      raw_path = slash == std::string_view::npos ? std::string_view("/") : raw_path.substr(slash);
    }
    req->path = PercentDecode(raw_path, false);
    if (q != std::string_view::npos) req->raw_query = std::string(target.substr(q + 1));
    for (const auto& f : breq) {
      req->headers.Add(std::string(f.name_string()), std::string(f.value()));
    }
    req->host = std::string(breq[bhttp::field::host]);
    req->remote_addr = info_.remote_addr;
    req->tls = std::is_same_v<Stream, internal::TlsStream>;
    req->body = std::move(breq.body());
    bool head = breq.method() == bhttp::verb::head;
    bool http10 = breq.version() < 11;
    auto self = Self();
    switch (server_->workers->Post(
        [self, req, head, http10] { self->RunHandler(*req, head, http10); })) {
      case internal::WorkerPool::PostResult::kOk:
        // The worker may already be running the handler, so nothing here touches the session any
        // more.
        return;
      case internal::WorkerPool::PostResult::kFull:
        // A full queue is answered at once; waiting for room would hold up the other connections
        // on this I/O thread.
        return ReplyAndClose(503, "Service Unavailable");
      case internal::WorkerPool::PostResult::kStopped:
        return Close();
    }
  }

  // Runs on a worker thread. An exception from the handler ends here and costs its own connection
  // only; after that the rest of the reply is sent from the worker or the I/O side.
  void RunHandler(Request& req, bool head, bool http10) {
    ConnWriter<Stream> writer(this, head, http10);
    try {
      server_->handler(req, writer);
    } catch (const std::exception& e) {
      server_->Log(fmt::format("http: panic serving {}: {}", info_.remote_addr, e.what()));
      Recover(writer);
    } catch (...) {
      server_->Log(fmt::format("http: panic serving {}: unknown exception", info_.remote_addr));
      Recover(writer);
    }
    // The session no longer has a stream and the WebSocket layer owns the connection, so there is
    // no reply to send and nothing to close.
    if (writer.hijacked()) return;
    // Finish must come before close_after() is read, because building the head or ending a short
    // body can still set it.
    auto data = std::make_shared<std::string>(writer.Finish());
    bool close = writer.close_after() || WantsClose();
    if constexpr (std::is_same_v<Stream, internal::PlainStream>) {
      // Write the reply from here when the socket takes it at once (the usual case), and
      // start waiting for the next request: no hand-back to the I/O thread. A peer that does
      // not take it gets the rest from the I/O side, so no worker waits on a slow reader.
      std::lock_guard lock(io_mu_);
      if (!stream_ || phase_ == Phase::kClosed) return;
      auto& sock = beast::get_lowest_layer(*stream_).socket();
      size_t done = 0;
      boost::system::error_code ec;
      while (done < data->size()) {
        // The socket is non-blocking, so this takes what fits and then reports would_block. If
        // 6000 of 10000 bytes fit, the first 6000 are erased below and 4000 are left for the I/O
        // side.
        size_t n = sock.write_some(asio::buffer(data->data() + done, data->size() - done), ec);
        if (ec) break;
        done += n;
      }
      // AfterReply locks io_mu_ again while it is held here, which is why the mutex is recursive.
      if (done == data->size()) return AfterReply(close);
      if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return Close();
      data->erase(0, done);
    }
    // Reached by TLS replies as a whole, since the TLS stream is used on its I/O thread only at
    // this stage, and by the part of a plain reply that the socket did not take.
    asio::dispatch(stream_executor_, [self = Self(), data, close] {
      if (!self->stream_ || self->phase_ == Phase::kClosed) return;
      // Empty when the body has already gone out in full under an announced length, or after a
      // failed write, where close is set.
      if (data->empty()) return self->AfterReply(close);
      self->Arm(self->server_->options.write_timeout);
      asio::async_write(*self->stream_, asio::buffer(*data),
                        [self, data, close](boost::system::error_code ec, size_t) {
                          if (ec) return self->Close();
                          self->AfterReply(close);
                        });
    });
  }

  void Recover(ConnWriter<Stream>& writer) {
    // With no status chosen yet the client can still be given a 500. Otherwise what the handler
    // had gathered goes out under its own status, and the connection ends after it.
    writer.set_close_after();
    if (!writer.HeaderWritten() && !writer.started()) {
      writer.SetHeader("Content-Type", "text/plain; charset=utf-8");
      writer.WriteHeader(500);
      (void)writer.Write("500 Internal Server Error");
    }
  }

  void AfterReply(bool close) {
    // Runs on the worker after a direct write and on the I/O thread otherwise. The lock keeps a
    // close from the I/O side from falling between the checks here and the start of the next read.
    std::lock_guard lock(io_mu_);
    parser_.reset();
    if (close || server_->shutting_down.load()) return Close();
    server_->Hook(info_, ConnState::kIdle);
    WaitForRequest();
  }

 public:
  void Close() {
    std::lock_guard lock(io_mu_);
    // Several paths may close the same session, so this guard lets the hook report kClosed once
    // and leaves a handed-over connection alone.
    if (phase_ == Phase::kClosed || phase_ == Phase::kHijacked) return;
    phase_ = Phase::kClosed;
    if (stream_) {
      boost::system::error_code ec;
      auto& sock = beast::get_lowest_layer(*stream_).socket();
      sock.shutdown(tcp::socket::shutdown_both, ec);
      // Closing the socket makes pending operations complete with an error, and their callbacks
      // then let go of the session. The stream object itself stays, as those operations still
      // refer to it.
      sock.close(ec);
    }
    server_->Hook(info_, ConnState::kClosed);
    server_->Forget(info_.id);
  }

 private:
  std::shared_ptr<Server::Impl> server_;
  std::unique_ptr<Stream> stream_;
  asio::any_io_executor stream_executor_;
  ConnInfo info_;
  std::shared_ptr<ConnSlot> slot_;
  // Outlives the single request: bytes read beyond its end stay here for the next one or go along
  // with a hijack.
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  Phase phase_ = Phase::kWaiting;
  bool keep_alive_ = true;
  // Orders the worker's direct write and read start against closing from the I/O side.
  std::recursive_mutex io_mu_;
};

template <class Stream>
Result<void> ConnWriter<Stream>::SendNow(std::string bytes) {
  auto r = session_->SendFromWorker(std::move(bytes));
  if (!r) {
    // The failure is remembered so that later writes return the same error at once instead of each
    // waiting for a dead connection.
    failed_ = true;
    fail_text_ = r.error().message();
  }
  return r;
}

template <class Stream>
Result<internal::HijackedConnection> ConnWriter<Stream>::Hijack() {
  if (hijacked_) return Fail("http: connection has already been hijacked");
  // Once part of a reply is out, the peer is reading HTTP and cannot switch. Headers or a status
  // that were merely set do not stand in the way.
  if (streaming_ || failed_) return Fail("http: reply already started");
  auto r = session_->DoHijack();
  if (r) hijacked_ = true;
  return r;
}

}  // namespace

// Judges the first bytes of a request with the same parser and rules that a connection uses, but
// without a socket. Returns the status a refusal would carry, or 0 if the head is acceptable,
// still incomplete or would end the connection without a reply.
int internal::RequestHeadStatus(std::string_view bytes, size_t max_header_bytes) {
  RequestParser parser;
  parser.header_limit(static_cast<uint32_t>(
      std::min<size_t>(max_header_bytes, std::numeric_limits<uint32_t>::max())));
  boost::system::error_code ec;
  parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec == bhttp::error::need_more) return 0;
  if (ec) return ReadErrorStatus(ec);
  if (!parser.is_header_done()) return 0;
  return TransferEncodingAccepted(parser.get()) ? 0 : 400;
}

void Server::Impl::Accept() {
  // Hands out the contexts in turn: with 3 of them, connections go to 0, 1, 2, 0 and so on. The
  // socket is created on the chosen context, while the callback runs on the acceptor's.
  size_t index = next_io.fetch_add(1) % ios->contexts.size();
  acceptor->async_accept(*ios->contexts[index],
                         [this, index](boost::system::error_code ec, tcp::socket s) {
                           OnAccept(ec, std::move(s), index);
                         });
}

void Server::Impl::OnAccept(boost::system::error_code ec, tcp::socket socket, size_t index) {
  // Returning without another Accept ends the chain of accepts.
  if (shutting_down.load() || !acceptor->is_open()) return;
  if (ec) {
    auto now = std::chrono::steady_clock::now();
    if (accept_error_logged == std::chrono::steady_clock::time_point{} ||
        now - accept_error_logged >= std::chrono::seconds(1)) {
      Log(accept_errors_unreported == 0
              ? fmt::format("http: Accept error: {}; retrying", ec.message())
              : fmt::format("http: Accept error: {}; retrying ({} more since the last report)",
                            ec.message(), accept_errors_unreported));
      accept_error_logged = now;
      accept_errors_unreported = 0;
    } else {
      ++accept_errors_unreported;
    }
    // Out of descriptors and the like: back off a little instead of spinning.
    auto timer = std::make_shared<asio::steady_timer>(*io, std::chrono::milliseconds(50));
    // The callback holds its own timer; a plain local would be destroyed on return and cancel the
    // wait.
    timer->async_wait([this, timer](boost::system::error_code) {
      if (!shutting_down.load()) Accept();
    });
    return;
  }
  boost::system::error_code ignored;
  // fetch_add returns the count before this connection. With a cap of 100, an old value of 99
  // passes as the hundredth and 100 is turned away, with its increment taken back.
  size_t open = open_connections->fetch_add(1, std::memory_order_relaxed);
  if (max_connections > 0 && open >= max_connections) {
    open_connections->fetch_sub(1, std::memory_order_relaxed);
    socket.close(ignored);
    return Accept();
  }
  // From here the slot owns the increment and gives it back on whichever path the connection ends,
  // including an exception in the set-up below.
  auto slot = std::make_shared<ConnSlot>(open_connections);
  socket.set_option(tcp::no_delay(true), ignored);
  socket.non_blocking(true, ignored);  // the workers' direct writes must never block
  ConnInfo info;
  info.id = next_id.fetch_add(1);
  // This fails when the peer has already gone; the address is then left empty.
  auto ep = socket.remote_endpoint(ignored);
  info.remote_addr = ignored ? std::string() : PeerString(ep);

  // The next accept is started before the hook and the session set-up, so an exception from either
  // loses this connection but not the listener.
  Accept();
  Hook(info, ConnState::kNew);
  std::shared_ptr<SessionBase> session;
  if (tls) {
    auto stream = std::make_unique<internal::TlsStream>(std::move(socket), *tls);
    auto s = std::make_shared<Session<internal::TlsStream>>(owner.lock(), std::move(stream), info,
                                                            std::move(slot));
    s->InitExecutor();
    session = s;
    {
      std::lock_guard lock(mu);
      sessions[info.id] = session;
    }
    // The session is in the map and known to its sweeper before it starts, because Start arms a
    // deadline that the sweeper alone enforces.
    sweepers[index]->Add(session);
    s->Start();
  } else {
    auto stream = std::make_unique<internal::PlainStream>(std::move(socket));
    auto s = std::make_shared<Session<internal::PlainStream>>(owner.lock(), std::move(stream), info,
                                                              std::move(slot));
    s->InitExecutor();
    session = s;
    {
      std::lock_guard lock(mu);
      sessions[info.id] = session;
    }
    sweepers[index]->Add(session);
    s->Start();
  }
}

}  // namespace platform::http

namespace platform::http {

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// With no grace, open connections are closed at once. After an earlier Shutdown this call returns
// immediately.
Server::~Server() { Shutdown(std::chrono::milliseconds(0)); }

// Prepares the contexts and loads the TLS files but opens no socket, so a bad certificate or key
// is reported before Start.
Result<std::unique_ptr<Server>> Server::Create(ServerOptions options, Handler handler) {
  auto impl = std::make_shared<Impl>();
  impl->owner = impl;
  if (options.io_threads < 1) options.io_threads = 1;
  if (options.worker_threads < 1) options.worker_threads = 1;
  for (int i = 0; i < options.io_threads; ++i) {
    // The hint of 1 tells Asio that a single thread will run this context.
    impl->ios->contexts.push_back(std::make_unique<asio::io_context>(1));
  }
  impl->io = impl->ios->contexts.front().get();
  impl->options = std::move(options);
  impl->handler = std::move(handler);
  const auto& o = impl->options;
  // Either file name is enough to ask for TLS, so giving just one leads to a load error and not to
  // plain HTTP.
  if (!o.tls_cert_file.empty() || !o.tls_key_file.empty()) {
    auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    boost::system::error_code ec;
    ctx->use_certificate_chain_file(o.tls_cert_file, ec);
    if (ec) return Fail(fmt::format("tls: load certificate {}: {}", o.tls_cert_file, ec.message()));
    ctx->use_private_key_file(o.tls_key_file, asio::ssl::context::pem, ec);
    if (ec) return Fail(fmt::format("tls: load key {}: {}", o.tls_key_file, ec.message()));
    if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
      return Fail(fmt::format("tls: private key {} does not match certificate {}", o.tls_key_file,
                              o.tls_cert_file));
    }
    impl->tls = std::move(ctx);
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Result<void> Server::Start() {
  Impl& s = *impl_;
  std::lock_guard lifecycle(s.lifecycle_mu);
  if (s.started) return Fail("http: server already started");
  if (s.shutting_down.load()) return Fail(std::string(kServerClosed));
  auto endpoints = ResolveListen(s.options.address);
  if (!endpoints) return Fail(endpoints.error());
  std::string last_error;
  // The first endpoint that can be bound is used and the rest are skipped. If none can, the error
  // of the last one is returned.
  for (const auto& ep : *endpoints) {
    auto acc = std::make_unique<tcp::acceptor>(*s.io);
    boost::system::error_code ec;
    acc->open(ep.protocol(), ec);
    // Lets an IPv6 socket accept IPv4 as well; this has to be set before bind.
    if (!ec && ep.address().is_v6()) acc->set_option(asio::ip::v6_only(false), ec);
    // Lets a restarted server bind while connections of the previous run are still in TIME_WAIT.
    if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acc->bind(ep, ec);
    if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      last_error = fmt::format("listen tcp {}: {}", s.options.address, ec.message());
      continue;
    }
    // Read back from the socket, because port 0 asks the system to choose one.
    s.bound_port = acc->local_endpoint().port();
    s.acceptor = std::move(acc);
    break;
  }
  if (!s.acceptor) return Fail(last_error, ErrorKind::kUnavailable);
  s.started = true;
  {
    rlimit fds{};
    uint64_t limit = 0;
    // An unlimited or unreadable limit stays 0, which leaves the configured cap as it is.
    if (::getrlimit(RLIMIT_NOFILE, &fds) == 0 && fds.rlim_cur != RLIM_INFINITY) {
      limit = fds.rlim_cur;
    }
    s.max_connections = ConnectionCap(s.options.max_connections, limit);
  }
  s.workers = std::make_unique<internal::WorkerPool>(
      s.options.worker_threads, s.options.max_queued_requests, s.options.io_threads);
  // Keeps run() from returning while a context is idle; Shutdown drops these guards to let the
  // threads end.
  for (auto& ctx : s.ios->contexts) s.work.push_back(asio::make_work_guard(*ctx));
  {
    auto shortest = std::chrono::milliseconds(4000);
    for (auto t : {s.options.idle_timeout, s.options.header_read_timeout,
                   s.options.body_read_timeout, s.options.write_timeout}) {
      if (t.count() > 0) shortest = std::min(shortest, t);
    }
    // A sweep runs every quarter of the shortest time-out. If that is 2000 ms the tick is 500 ms;
    // 20 ms would give 5 and is raised to 10, and 4000 ms or more gives 1000.
    auto tick =
        std::clamp(shortest / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
    for (auto& ctx : s.ios->contexts) {
      s.sweepers.push_back(std::make_shared<Sweeper>(*ctx, tick));
      s.sweepers.back()->Start();
    }
  }
  s.Accept();
  // The threads start last, so the pool, the sweepers and the first accept are in place before any
  // callback runs.
  for (auto& ctx : s.ios->contexts) {
    s.io_threads.emplace_back(
        [io = ctx.get(), ios = s.ios, impl = &s] { impl->RunLogged([io] { return io->run(); }); });
  }
  return Ok();
}

Result<void> Server::ListenAndServe() {
  // Blocks until Shutdown has finished, not merely begun. An ordinary stop also comes back as an
  // error, with kServerClosed as its text.
  if (auto r = Start(); !r) return r;
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->stopped; });
  return Fail(std::string(kServerClosed));
}

// Stays 0 until Start has bound a socket.
uint16_t Server::port() const { return impl_->bound_port; }
bool Server::tls() const { return impl_->tls != nullptr; }

void Server::Shutdown(std::chrono::milliseconds grace) {
  Impl& s = *impl_;
  std::lock_guard lifecycle(s.lifecycle_mu);  // never half-way through Start
  {
    std::lock_guard lock(s.mu);
    // A concurrent second call waits on lifecycle_mu and then returns here, so each caller comes
    // back with the server fully stopped.
    if (s.stopped) return;
    // There is no acceptor and no thread to stop. Setting both flags makes a later Start fail and
    // releases waiters.
    if (!s.started) {
      s.stopped = true;
      s.shutting_down = true;
      s.cv.notify_all();
      return;
    }
  }
  // Set before anything is closed: from now on OnAccept starts no new accept, and sessions
  // finishing a reply close instead of waiting for another request.
  s.shutting_down = true;
  {
    std::promise<void> closed;
    // The acceptor is used on its own I/O thread, so it is closed there. Waiting for that means no
    // further session is added after the snapshots below.
    asio::post(*s.io, [&] {
      boost::system::error_code ec;
      s.acceptor->close(ec);
      closed.set_value();
    });
    closed.get_future().wait();
  }
  // Copies strong pointers under mu and releases it before they are used, because closing a
  // session leads to Forget, which takes mu itself.
  auto snapshot = [&] {
    std::vector<std::shared_ptr<SessionBase>> out;
    std::lock_guard lock(s.mu);
    for (auto& [id, w] : s.sessions)
      if (auto p = w.lock()) out.push_back(std::move(p));
    return out;
  };
  for (auto& session : snapshot()) session->CloseIfWaiting();
  {
    std::unique_lock lock(s.mu);
    // Gives running requests time to finish and ends early when the last session has left the map.
    s.cv.wait_for(lock, grace, [&] { return s.sessions.empty(); });
  }
  for (auto& session : snapshot()) session->ForceClose();
  std::vector<std::weak_ptr<internal::Closable>> hijacked;
  {
    std::lock_guard lock(s.mu);
    // The list is taken out so that ForceClose on these connections runs without holding mu.
    hijacked.swap(s.hijacked);
  }
  for (auto& w : hijacked)
    if (auto c = w.lock()) c->ForceClose();
  // The I/O threads run until every closed connection has unwound (upgraded ones hand their
  // close callbacks to the workers meanwhile). Handlers still running past the grace period
  // then finish; whatever they queue for the I/O side runs here once they are done.
  for (auto& sw : s.sweepers) sw->Stop();
  // With the guards gone and the sweepers stopped, run() returns on each context as soon as its
  // last pending operation has completed.
  s.work.clear();
  for (auto& t : s.io_threads) t.join();
  s.io_threads.clear();
  if (s.workers) s.workers->Join();
  // Repeats until a full round over the contexts runs nothing, since a callback on one may queue
  // work on another.
  for (bool ran = true; ran;) {
    ran = false;
    for (auto& ctx : s.ios->contexts) {
      // A context that has run out of work counts as stopped, and poll would return 0 at once
      // without this.
      ctx->restart();
      // The poll stands left of the "or" so that it is never skipped once an earlier context has
      // set ran.
      ran = s.RunLogged([&] { return ctx->poll(); }) > 0 || ran;
    }
  }
  {
    std::lock_guard lock(s.mu);
    // Set last and under mu, so ListenAndServe cannot miss the wake-up or return while threads are
    // still being joined.
    s.stopped = true;
    s.cv.notify_all();
  }
}

}  // namespace platform::http
