#include "lib/platform/mongo/client.h"

#include <mongoc/mongoc.h>

#include <algorithm>
#include <limits>

#include "lib/platform/mongo/collection.h"
#include "lib/platform/mongo/errors.h"
#include "lib/platform/mongo/gridfs.h"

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

std::int32_t ClampMs(std::chrono::milliseconds d) {
  return static_cast<std::int32_t>(
      std::min<std::int64_t>(d.count(), std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

// ---- Client ----

Client::Client(Client&& other) noexcept
    : pool_(std::move(other.pool_)), client_(std::exchange(other.client_, nullptr)) {}

Client& Client::operator=(Client&& other) noexcept {
  if (this != &other) {
    if (client_ != nullptr) mongoc_client_pool_push(pool_->pool_, client_);
    pool_ = std::move(other.pool_);
    client_ = std::exchange(other.client_, nullptr);
  }
  return *this;
}

Client::~Client() {
  if (client_ != nullptr) mongoc_client_pool_push(pool_->pool_, client_);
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
  // Without this, taking a connection from a full pool would wait for ever.
  mongoc_uri_set_option_as_int32(parsed, MONGOC_URI_WAITQUEUETIMEOUTMS,
                                 ClampMs(options.operation_timeout));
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

Result<Client> ClientPool::Acquire(const Deadline& deadline) const {
  if (auto ms = MaxTimeMs(deadline); !ms) return Fail(ms.error());
  mongoc_client_t* client = mongoc_client_pool_pop(pool_);
  if (client == nullptr)
    return Fail("mongo: no pooled connection became free in time", ErrorKind::kTimeout);
  return Client(shared_from_this(), client);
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
  if (!ok) return Fail(FromDriverReply(result, err));
  return result;
}

}  // namespace platform::mongo
