#include "lib/platform/mongo/client.h"

#include <mongoc/mongoc.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "lib/platform/mongo/collection.h"
#include "lib/platform/mongo/errors.h"
#include "lib/platform/mongo/gridfs.h"

// libmongoc's own initiator (TCP or Unix socket, TLS as the URI says). Exported by the library
// but not declared in its public headers.
extern "C" mongoc_stream_t* mongoc_client_default_stream_initiator(const mongoc_uri_t* uri,
                                                                   const mongoc_host_list_t* host,
                                                                   void* user_data,
                                                                   bson_error_t* error);

namespace platform::mongo {
namespace {

// libmongoc wants mongoc_init before any other call and mongoc_cleanup once at the end. The
// guard is created by the first pool, so it is destroyed after every pool held in a static.
// The driver's default handler prints every monitor retry at debug level; keep warnings and
// worse only.
void DriverLog(mongoc_log_level_t level, const char* domain, const char* message, void* data) {
  if (level <= MONGOC_LOG_LEVEL_WARNING) mongoc_log_default_handler(level, domain, message, data);
}

void EnsureDriverInit() {
  static const struct Driver {
    Driver() {
      mongoc_log_set_handler(&DriverLog, nullptr);
      mongoc_init();
    }
    ~Driver() { mongoc_cleanup(); }
  } driver;
}

// ---- Connections that keep the operation's bound ----
//
// Every connection the pool opens is the driver's own stream inside a thin wrapper whose reads
// and writes wait at most until the bound of the operation running on this thread. The driver
// gives each wait its socket time-out (the operation time-out); the wrapper shortens it.

thread_local std::optional<Deadline::Clock::time_point> t_io_end;

struct BoundedStream {
  mongoc_stream_t vtable;  // first, so that the driver's pointer is ours
  mongoc_stream_t* base;
};

mongoc_stream_t* Base(mongoc_stream_t* s) { return reinterpret_cast<BoundedStream*>(s)->base; }

// The driver's time-out for one wait (negative: none, 0: do not wait), cut to the time left. One
// millisecond more than that, since the driver's waits may wake a little early and the bound must
// have passed when a cut wait ends (IoDeadline::Explain); at least that, so that a reply already
// there is still read.
std::int32_t Bounded(std::int32_t timeout_msec) {
  if (!t_io_end || timeout_msec == 0) return timeout_msec;
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*t_io_end - Deadline::Clock::now()).count();
  const std::int32_t cut = static_cast<std::int32_t>(
      std::clamp<std::int64_t>(left + 1, 1, std::numeric_limits<std::int32_t>::max()));
  return timeout_msec < 0 ? cut : std::min(timeout_msec, cut);
}

void StreamDestroy(mongoc_stream_t* s) {
  mongoc_stream_destroy(Base(s));
  bson_free(s);
}
void StreamFailed(mongoc_stream_t* s) {
  mongoc_stream_failed(Base(s));
  bson_free(s);
}
int StreamClose(mongoc_stream_t* s) { return mongoc_stream_close(Base(s)); }
int StreamFlush(mongoc_stream_t* s) { return mongoc_stream_flush(Base(s)); }
ssize_t StreamWritev(mongoc_stream_t* s, mongoc_iovec_t* iov, size_t n, std::int32_t timeout) {
  return mongoc_stream_writev(Base(s), iov, n, Bounded(timeout));
}
ssize_t StreamReadv(mongoc_stream_t* s, mongoc_iovec_t* iov, size_t n, size_t min_bytes,
                    std::int32_t timeout) {
  return mongoc_stream_readv(Base(s), iov, n, min_bytes, Bounded(timeout));
}
int StreamSetsockopt(mongoc_stream_t* s, int level, int name, void* value, mongoc_socklen_t len) {
  return mongoc_stream_setsockopt(Base(s), level, name, value, len);
}
mongoc_stream_t* StreamGetBase(mongoc_stream_t* s) { return Base(s); }
bool StreamCheckClosed(mongoc_stream_t* s) { return mongoc_stream_check_closed(Base(s)); }
bool StreamTimedOut(mongoc_stream_t* s) { return mongoc_stream_timed_out(Base(s)); }
bool StreamShouldRetry(mongoc_stream_t* s) { return mongoc_stream_should_retry(Base(s)); }
ssize_t StreamPoll(mongoc_stream_poll_t* streams, size_t n, std::int32_t timeout) {
  std::vector<mongoc_stream_poll_t> inner(streams, streams + n);
  for (auto& p : inner) p.stream = Base(p.stream);
  const ssize_t r = mongoc_stream_poll(inner.data(), n, Bounded(timeout));
  for (size_t i = 0; i < n; ++i) streams[i].revents = inner[i].revents;
  return r;
}

mongoc_stream_t* OpenBoundedStream(const mongoc_uri_t* uri, const mongoc_host_list_t* host,
                                   void* client, bson_error_t* error) {
  mongoc_stream_t* base = mongoc_client_default_stream_initiator(uri, host, client, error);
  if (base == nullptr) return nullptr;
  auto* s = static_cast<BoundedStream*>(bson_malloc0(sizeof(BoundedStream)));
  s->base = base;
  s->vtable.type = base->type;
  s->vtable.destroy = &StreamDestroy;
  s->vtable.failed = &StreamFailed;
  s->vtable.close = &StreamClose;
  s->vtable.flush = &StreamFlush;
  s->vtable.writev = &StreamWritev;
  s->vtable.readv = &StreamReadv;
  s->vtable.setsockopt = &StreamSetsockopt;
  s->vtable.get_base_stream = &StreamGetBase;
  s->vtable.check_closed = &StreamCheckClosed;
  s->vtable.timed_out = &StreamTimedOut;
  s->vtable.should_retry = &StreamShouldRetry;
  s->vtable.poll = &StreamPoll;
  return &s->vtable;
}

std::int32_t ClampMs(std::chrono::milliseconds d) {
  return static_cast<std::int32_t>(
      std::min<std::int64_t>(d.count(), std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

// ---- IoDeadline ----

IoDeadline::IoDeadline(Deadline::Clock::time_point end) : end_(end), outer_(t_io_end) {
  t_io_end = end;
}

IoDeadline::~IoDeadline() { t_io_end = outer_; }

Error IoDeadline::Explain(Error error) const {
  if (Deadline::Clock::now() >= end_) return DeadlineError();
  return error;
}

// ---- Client ----

Client::Client(Client&& other) noexcept
    : pool_(std::move(other.pool_)), client_(std::exchange(other.client_, nullptr)) {}

Client& Client::operator=(Client&& other) noexcept {
  if (this != &other) {
    if (client_ != nullptr) pool_->Release(client_);
    pool_ = std::move(other.pool_);
    client_ = std::exchange(other.client_, nullptr);
  }
  return *this;
}

Client::~Client() {
  if (client_ != nullptr) pool_->Release(client_);
}

// ---- ClientPool ----

Result<std::shared_ptr<ClientPool>> ClientPool::Create(std::string_view uri,
                                                       const PoolOptions& options) {
  if (options.max_pool_size < 1)
    return Fail("mongo: the maximum pool size must be at least 1", ErrorKind::kInvalidInput);
  using std::chrono::milliseconds;
  if (options.server_selection_timeout <= milliseconds(0) ||
      options.connect_timeout <= milliseconds(0) || options.operation_timeout <= milliseconds(0))
    return Fail("mongo: time-outs must be positive", ErrorKind::kInvalidInput);

  EnsureDriverInit();
  bson_error_t err{};
  std::string text(uri);
  mongoc_uri_t* parsed = mongoc_uri_new_with_error(text.c_str(), &err);
  if (parsed == nullptr) return Fail(FromDriverError(err));

  // Our options win over the connection string's.
  mongoc_uri_set_option_as_int32(parsed, MONGOC_URI_MAXPOOLSIZE, options.max_pool_size);
  mongoc_uri_set_option_as_int32(parsed, MONGOC_URI_SERVERSELECTIONTIMEOUTMS,
                                 ClampMs(options.server_selection_timeout));
  mongoc_uri_set_option_as_int32(parsed, MONGOC_URI_CONNECTTIMEOUTMS,
                                 ClampMs(options.connect_timeout));
  // No client-wide operation time-out in libmongoc 1.23: the socket time-out bounds every
  // network wait, and maxTimeMS (see MaxTimeMs) bounds the server's side of each command.
  mongoc_uri_set_option_as_int32(parsed, MONGOC_URI_SOCKETTIMEOUTMS,
                                 ClampMs(options.operation_timeout));
  // Acquire never lets the driver wait for a free connection; this only backs that up.
  mongoc_uri_set_option_as_int32(parsed, MONGOC_URI_WAITQUEUETIMEOUTMS,
                                 ClampMs(options.operation_timeout));
  // A retry waits for server selection first, past any deadline (see client.h).
  mongoc_uri_set_option_as_bool(parsed, MONGOC_URI_RETRYREADS, false);
  mongoc_uri_set_option_as_bool(parsed, MONGOC_URI_RETRYWRITES, false);
  if (!options.app_name.empty() && !mongoc_uri_set_appname(parsed, options.app_name.c_str())) {
    mongoc_uri_destroy(parsed);
    return Fail("mongo: invalid application name", ErrorKind::kInvalidInput);
  }

  mongoc_client_pool_t* pool = mongoc_client_pool_new_with_error(parsed, &err);
  mongoc_uri_destroy(parsed);
  if (pool == nullptr) return Fail(FromDriverError(err));
  mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
  return std::shared_ptr<ClientPool>(new ClientPool(pool, options));
}

ClientPool::~ClientPool() { mongoc_client_pool_destroy(pool_); }

Result<std::int64_t> ClientPool::MaxTimeMs(const Deadline& deadline) const {
  std::int64_t limit = options_.operation_timeout.count();
  if (deadline.at()) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline.at() - Deadline::Clock::now())
            .count();
    if (left <= 0) return Fail(DeadlineError());
    limit = std::min<std::int64_t>(limit, left);
  }
  return limit;
}

Deadline::Clock::time_point ClientPool::EndOf(const Deadline& deadline) const {
  const auto end = Deadline::Clock::now() + options_.operation_timeout;
  return deadline.at() ? std::min(end, *deadline.at()) : end;
}

Result<Client> ClientPool::Acquire(const Deadline& deadline) const {
  if (auto ms = MaxTimeMs(deadline); !ms) return Fail(ms.error());
  {
    std::unique_lock lock(mutex_);
    if (!freed_.wait_until(lock, EndOf(deadline),
                           [&] { return in_use_ < options_.max_pool_size; })) {
      return Fail("mongo: no pooled connection became free in time", ErrorKind::kTimeout);
    }
    ++in_use_;
  }
  mongoc_client_t* client = mongoc_client_pool_pop(pool_);
  if (client == nullptr) {
    Release(nullptr);
    return Fail("mongo: no pooled connection became free in time", ErrorKind::kTimeout);
  }
  // Once per client, before its first connection is opened (the driver logs each setting).
  bool fresh = false;
  {
    std::lock_guard lock(mutex_);
    fresh = bounded_.insert(client).second;
  }
  if (fresh) mongoc_client_set_stream_initiator(client, &OpenBoundedStream, client);
  return Client(shared_from_this(), client);
}

void ClientPool::Release(mongoc_client_t* client) const {
  if (client != nullptr) mongoc_client_pool_push(pool_, client);
  {
    std::lock_guard lock(mutex_);
    --in_use_;
  }
  freed_.notify_one();
}

Database ClientPool::database(std::string name) const {
  return Database(shared_from_this(), std::move(name));
}

Result<void> ClientPool::Ping(const Deadline& deadline) const {
  auto command = Builder().AppendInt32("ping", 1).Build();
  if (!command) return Fail(command.error());
  auto reply = database("admin").RunCommand(deadline, *command);
  if (!reply) return Fail(reply.error());
  return Ok();
}

// ---- Database ----

Collection Database::collection(std::string name) const {
  return Collection(pool_, name_, std::move(name));
}

Bucket Database::bucket(std::string name) const { return Bucket(pool_, name_, std::move(name)); }

Result<Document> Database::RunCommand(const Deadline& deadline, const View& command) const {
  auto max_ms = pool_->MaxTimeMs(deadline);
  if (!max_ms) return Fail(max_ms.error());
  auto client = pool_->Acquire(deadline);
  if (!client) return Fail(client.error());
  const IoDeadline io(pool_->EndOf(deadline));

  bson_t opts = BSON_INITIALIZER;
  if (!command.Find("maxTimeMS")) BSON_APPEND_INT64(&opts, "maxTimeMS", *max_ms);
  mongoc_read_prefs_t* primary = mongoc_read_prefs_new(MONGOC_READ_PRIMARY);
  BsonRef cmd(command);
  bson_t reply;
  bson_error_t err{};
  bool ok = mongoc_client_command_with_opts(client->get(), name_.c_str(), cmd.get(), primary, &opts,
                                            &reply, &err);
  mongoc_read_prefs_destroy(primary);
  bson_destroy(&opts);
  Document result = Document::Steal(&reply);
  if (!ok) return Fail(io.Explain(FromDriverReply(result, err)));
  return result;
}

}  // namespace platform::mongo
