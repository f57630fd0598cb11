// The command dispatcher: one command document in (the OP_MSG body with its document
// sequences merged in as arrays), one reply document out, MongoDB's shapes for both.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/devdb/error.h"
#include "tools/devdb/expr.h"
#include "tools/devdb/storage.h"
#include "tools/devdb/value.h"

namespace devdb {

// Limits the driver learns from hello and devdb enforces.
constexpr int32_t kMaxBsonObjectSize = 16 * 1024 * 1024;
constexpr int32_t kMaxMessageSizeBytes = 48000000;
constexpr int32_t kMaxWriteBatchSize = 100000;
// MongoDB lets a command document exceed a user document by this much (room for the
// command's own fields around a maximal document).
constexpr int32_t kCommandSizeSlack = 16 * 1024;

class Dispatcher {
 public:
  explicit Dispatcher(Storage& storage) : storage_(storage) {}

  // db: the command's database ($db, or the OP_QUERY namespace). The command is taken by
  // value: an insert moves its documents into the store instead of copying them.
  Value Run(const std::string& db, Value cmd);

  // Error reply in MongoDB's shape: { ok: 0, errmsg, code, codeName, ...extra }.
  static Value ErrorReply(const MongoError& e);

  // The client connection commands of this thread come from (cursors die with it); 0 for
  // none (tests, the fuzz target).
  static void BindConnection(uint64_t conn);
  // Kills the cursors of a connection that has closed.
  void CloseConnection(uint64_t conn);

 private:
  // A find's cursor holds the positions (sequence numbers) of the documents still to send and
  // reads them at getMore; a computed result (aggregate, list commands) is kept encoded.
  struct Cursor {
    std::string ns;
    uint64_t conn = 0;
    Database* db = nullptr;  // find cursors
    std::string coll;
    std::vector<uint64_t> seqs;
    std::shared_ptr<const Projection> proj;  // null: documents as stored
    std::vector<Value> docs;                 // computed results
    size_t pos = 0;
    std::chrono::steady_clock::time_point used;
    bool done() const { return db ? pos >= seqs.size() : pos >= docs.size(); }
  };

  Res<Value> Dispatch(const std::string& name, const std::string& db, Value& cmd);

  Res<Value> Hello(const Value& cmd);
  Res<Value> BuildInfo();
  Res<Value> ListDatabases(const Value& cmd);
  Res<Value> ListCollections(const std::string& db, const Value& cmd);
  Res<Value> Create(const std::string& db, const Value& cmd);
  Res<Value> Drop(const std::string& db, const Value& cmd);
  Res<Value> DropDatabase(const std::string& db);
  Res<Value> Find(const std::string& db, const Value& cmd);
  Res<Value> GetMore(const std::string& db, const Value& cmd);
  Res<Value> KillCursors(const Value& cmd);
  Res<Value> Insert(const std::string& db, Value& cmd);
  Res<Value> Update(const std::string& db, const Value& cmd);
  Res<Value> Delete(const std::string& db, const Value& cmd);
  Res<Value> FindAndModify(const std::string& db, const Value& cmd);
  Res<Value> Aggregate(const std::string& db, const Value& cmd);
  Res<Value> Count(const std::string& db, const Value& cmd);
  Res<Value> Distinct(const std::string& db, const Value& cmd);
  Res<Value> CreateIndexes(const std::string& db, const Value& cmd);
  Res<Value> ListIndexes(const std::string& db, const Value& cmd);
  Res<Value> DropIndexes(const std::string& db, const Value& cmd);

  // Builds a cursor reply, keeping what does not fit the first batch for getMore.
  Value CursorReply(const std::string& ns, std::vector<Value> docs, int64_t batch_size,
                    bool single_batch);
  // Registers a cursor with what is left to send; returns its id.
  int64_t AddCursor(Cursor c);
  // Drops cursors idle for longer than MongoDB's time-out. cursors_mu_ held.
  void ExpireCursors(std::chrono::steady_clock::time_point now);

  Storage& storage_;
  std::mutex cursors_mu_;
  std::map<int64_t, Cursor> cursors_;
};

// Wall-clock milliseconds since the epoch: $$NOW, $currentDate and hello's localTime.
int64_t NowMillis();

}  // namespace devdb
