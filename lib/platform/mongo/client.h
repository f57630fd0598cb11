// The MongoDB connection: one thread-safe ClientPool per process connection string, handed out
// as shared handles. Database, Collection and Bucket are cheap, copyable, thread-safe handles
// (pool + names): each operation takes a pooled connection for its own duration, because
// libmongoc's clients and collection objects are not safe to share between threads.
//
// Deadlines: the caller's deadline or the pool's operation time-out (30 s by default), whichever
// is sooner, bounds the whole of every call: every network wait of the driver on a connection of
// this pool ends by then (the pool's connections are wrapped so that each read and write waits
// at most until the bound of the operation running on the thread, IoDeadline), the command
// carries the time left as maxTimeMS for the server's side, and waiting for a free connection in
// a full pool ends by then too. A call whose bound passes fails with kTimeout "context deadline
// exceeded"; a deadline that has already passed fails at once. The driver's automatic retries of
// reads and writes are off: a retry would first wait for server selection, which libmongoc 1.23
// cannot shorten per call. Server selection and the TCP connect are bounded by their own pool
// options only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "lib/platform/base/deadline.h"
#include "lib/platform/base/result.h"
#include "lib/platform/mongo/bson.h"

struct _mongoc_client_pool_t;
struct _mongoc_client_t;

namespace platform::mongo {

class ClientPool;
class Collection;
class Bucket;

// The caller's deadline (lib/platform/base/deadline.h).
using Deadline = platform::Deadline;

// libmongoc 1.23 closes no idle connection by age and has deprecated its minimum pool size, so
// neither is offered: connections are opened on demand up to max_pool_size and kept.
struct PoolOptions {
  std::string app_name{};  // sent in the handshake; empty keeps the driver's default
  std::int32_t max_pool_size = 100;
  std::chrono::milliseconds server_selection_timeout{5000};
  std::chrono::milliseconds connect_timeout{10000};
  // Bound of every operation without a shorter caller deadline (see the header comment).
  std::chrono::milliseconds operation_timeout{30000};
};

// One connection popped from the pool, pushed back when this object dies. Not thread-safe:
// use it from one thread at a time.
class Client {
 public:
  Client(Client&& other) noexcept;
  Client& operator=(Client&& other) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  _mongoc_client_t* get() const { return client_; }
  const ClientPool& pool() const { return *pool_; }

 private:
  friend class ClientPool;
  Client(std::shared_ptr<const ClientPool> pool, _mongoc_client_t* client)
      : pool_(std::move(pool)), client_(client) {}
  std::shared_ptr<const ClientPool> pool_;
  _mongoc_client_t* client_;
};

class Database {
 public:
  const std::string& name() const { return name_; }
  Collection collection(std::string name) const;
  // The GridFS bucket of this database ("fs": collections fs.files and fs.chunks).
  Bucket bucket(std::string name = "fs") const;

  // Runs a command on this database and returns the server's reply (ok: 1); a reply with
  // ok: 0 is an error carrying the server's message and code.
  Result<Document> RunCommand(const Deadline& deadline, const View& command) const;

 private:
  friend class ClientPool;
  Database(std::shared_ptr<const ClientPool> pool, std::string name)
      : pool_(std::move(pool)), name_(std::move(name)) {}
  std::shared_ptr<const ClientPool> pool_;
  std::string name_;
};

class ClientPool : public std::enable_shared_from_this<ClientPool> {
 public:
  // Parses the connection string and applies `options` over what it says. No connection is
  // made here; the first operation (usually Ping) connects.
  static Result<std::shared_ptr<ClientPool>> Create(std::string_view uri,
                                                    const PoolOptions& options = {});
  ~ClientPool();
  ClientPool(const ClientPool&) = delete;
  ClientPool& operator=(const ClientPool&) = delete;

  // Takes a connection, waiting for a free one until the operation's bound (EndOf).
  Result<Client> Acquire(const Deadline& deadline = {}) const;
  Database database(std::string name) const;
  // {ping: 1} on "admin" with read preference primary.
  Result<void> Ping(const Deadline& deadline = {}) const;

  const PoolOptions& options() const { return options_; }

  // What the driver gets as maxTimeMS for an operation under `deadline`, or kTimeout when the
  // deadline has passed. Used by every operation of this library.
  Result<std::int64_t> MaxTimeMs(const Deadline& deadline) const;
  // The time by which an operation started now under `deadline` must end: the deadline or the
  // operation time-out from now, whichever is sooner.
  Deadline::Clock::time_point EndOf(const Deadline& deadline) const;

 private:
  ClientPool(_mongoc_client_pool_t* pool, PoolOptions options)
      : pool_(pool), options_(std::move(options)) {}
  friend class Client;
  void Release(_mongoc_client_t* client) const;

  _mongoc_client_pool_t* pool_;
  PoolOptions options_;
  // Connections handed out, at most max_pool_size: the driver's own wait for a free one knows
  // no per-call deadline, so the pool waits here instead and the driver never blocks.
  mutable std::mutex mutex_;
  mutable std::condition_variable freed_;
  mutable std::int32_t in_use_ = 0;
  // The driver's clients whose connections are already the bounded ones. Without a minimum
  // pool size the driver keeps every client it made until the pool is destroyed.
  mutable std::unordered_set<const _mongoc_client_t*> bounded_;
};

// While alive, every network wait of the driver on this thread, on a connection of any pool,
// ends by `end`. Each operation of this library holds one around its driver calls; nested ones
// restore the outer bound.
class IoDeadline {
 public:
  explicit IoDeadline(Deadline::Clock::time_point end);
  ~IoDeadline();
  IoDeadline(const IoDeadline&) = delete;
  IoDeadline& operator=(const IoDeadline&) = delete;

  // The error of a driver call made under this bound: "context deadline exceeded" (kTimeout)
  // once the bound has passed, whatever the driver made of the cut-off wait; else unchanged.
  Error Explain(Error error) const;

 private:
  Deadline::Clock::time_point end_;
  std::optional<Deadline::Clock::time_point> outer_;
};

}  // namespace platform::mongo
