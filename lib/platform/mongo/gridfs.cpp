/*
 * Stores whole byte strings as GridFS files and reads them back by name. Upload and DownloadByName
 * both check the deadline, let OpenBucket fill an Open with a pooled client and the driver handles
 * made from it, and then move bytes through a driver stream in a loop that checks the deadline
 * again on each pass. Upload afterwards counts the stored chunks through Collection and returns
 * the id only when the count fits. DownloadByName first finds the newest file's id and then
 * streams that id.
 */
#include "lib/platform/mongo/gridfs.h"

#include <mongoc/mongoc.h>

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>
#include <optional>

#include "lib/platform/mongo/bson.h"
#include "lib/platform/mongo/client.h"
#include "lib/platform/mongo/collection.h"
#include "lib/platform/mongo/errors.h"

namespace platform::mongo {
namespace {

// The pieces a bucket operation holds, released in reverse order on every way out.
struct Open {
  // The destructor body runs before the members are destroyed, so the client is given up only
  // after the stream, bucket and database handles made from it are gone.
  std::optional<Client> client;
  mongoc_database_t* db = nullptr;
  mongoc_gridfs_bucket_t* bucket = nullptr;
  mongoc_stream_t* stream = nullptr;
  Open() = default;
  Open(const Open&) = delete;
  Open& operator=(const Open&) = delete;
  ~Open() {
    if (stream != nullptr) mongoc_stream_destroy(stream);
    if (bucket != nullptr) mongoc_gridfs_bucket_destroy(bucket);
    if (db != nullptr) mongoc_database_destroy(db);
  }
};

// A failure part way leaves the pieces already acquired in `open`, whose destructor frees them, so
// callers only pass the error on.
Result<void> OpenBucket(const ClientPool& pool, const Deadline& deadline,
                        const std::string& database, const std::string& name, Open& open) {
  auto client = pool.Acquire(deadline);
  if (!client) return Fail(client.error());
  open.client = std::move(*client);
  open.db = mongoc_client_get_database(open.client->get(), database.c_str());
  bson_t opts = BSON_INITIALIZER;
  BSON_APPEND_UTF8(&opts, "bucketName", name.c_str());
  bson_error_t err{};
  open.bucket = mongoc_gridfs_bucket_new(open.db, &opts, nullptr, &err);
  bson_destroy(&opts);
  if (open.bucket == nullptr) return Fail(FromDriverError(err));
  return Ok();
}

// A stream may have recorded no error, for instance after a write that made no progress; the
// fallback then reads "mongo: gridfs upload failed".
Error StreamError(mongoc_stream_t* stream, std::string_view what) {
  bson_error_t err{};
  if (mongoc_gridfs_bucket_stream_error(stream, &err)) return FromDriverError(err);
  return Error(std::string("mongo: gridfs ") + std::string(what) + " failed");
}

}  // namespace

Result<ObjectId> Bucket::Upload(const Deadline& deadline, std::string_view filename,
                                std::string_view bytes) const {
  // A deadline that has already passed fails here, before a pooled connection is taken.
  if (auto ms = pool_->MaxTimeMs(deadline); !ms) return Fail(ms.error());
  Open open;
  if (auto r = OpenBucket(*pool_, deadline, database_, name_, open); !r) return Fail(r.error());
  const IoDeadline io(pool_->EndOf(deadline));

  // The id is made here rather than by the driver because the chunk count and the clean-up below
  // select by it.
  ObjectId id = ObjectId::Generate();
  Value id_value = Value::Of(id);
  // bson_iter_value returns a pointer into the iterator, so the iterator must stay alive through
  // the open call.
  bson_iter_t id_iter = id_value.element().iter();
  std::string name(filename);
  bson_error_t err{};
  open.stream = mongoc_gridfs_bucket_open_upload_stream_with_id(
      open.bucket, bson_iter_value(&id_iter), name.c_str(), nullptr, &err);
  if (open.stream == nullptr) return Fail(FromDriverError(err));

  // The stream writes full chunks as they fill; the last chunk and the files entry are written
  // by close, so a failure anywhere leaves no visible file.
  std::size_t written = 0;
  while (written < bytes.size()) {
    if (auto ms = pool_->MaxTimeMs(deadline); !ms) {
      mongoc_gridfs_bucket_abort_upload(open.stream);
      return Fail(ms.error());
    }
    // Slices of at most 1 MiB bound the work between two deadline checks. A write may take fewer
    // than `n` bytes, so `written` advances by the returned count.
    std::size_t n = std::min<std::size_t>(bytes.size() - written, 1 << 20);
    ssize_t w = mongoc_stream_write(open.stream, const_cast<char*>(bytes.data() + written), n, 0);
    // No progress on a non-empty write is a failure too (a refused chunk can end that way).
    if (w <= 0) {
      // The error is read before the abort, which works on the same stream.
      Error e = io.Explain(StreamError(open.stream, "upload"));
      mongoc_gridfs_bucket_abort_upload(open.stream);
      return Fail(std::move(e));
    }
    written += static_cast<std::size_t>(w);
  }
  // Closing explicitly is what makes a failure of the last chunk visible; the destroy in ~Open
  // returns nothing.
  if (mongoc_stream_close(open.stream) != 0) {
    return Fail(io.Explain(StreamError(open.stream, "upload")));
  }

  // libmongoc 1.23 reports success when the server refuses a chunk insert, leaving a files
  // entry whose content reads back short. Count the chunks, and take a short file away again.
  const std::int64_t expected =
      static_cast<std::int64_t>((bytes.size() + kDefaultChunkSize - 1) / kDefaultChunkSize);
  Database db = pool_->database(database_);
  auto by_file = Builder().AppendObjectId("files_id", id).Build();
  auto by_id = Builder().AppendObjectId("_id", id).Build();
  if (!by_file) return Fail(by_file.error());
  if (!by_id) return Fail(by_id.error());
  Collection chunks = db.collection(name_ + ".chunks");
  auto stored = chunks.CountDocuments(deadline, *by_file);
  if (!stored) return Fail(std::move(stored.error()).Wrap("gridfs: check upload"));
  // The expected count rounds up: 614,417 bytes need 3 chunks (two of 261,120 and one of 92,177),
  // and an empty upload needs 0.
  if (*stored != expected) {
    (void)db.collection(name_ + ".files").DeleteOne(deadline, *by_id);
    (void)chunks.DeleteMany(deadline, *by_file);
    return Fail(fmt::format("gridfs: upload stored {} of {} chunks", *stored, expected));
  }
  return id;
}

Result<std::string> Bucket::DownloadByName(const Deadline& deadline,
                                           std::string_view filename) const {
  auto max_ms = pool_->MaxTimeMs(deadline);
  if (!max_ms) return Fail(max_ms.error());
  Open open;
  if (auto r = OpenBucket(*pool_, deadline, database_, name_, open); !r) return Fail(r.error());
  const IoDeadline io(pool_->EndOf(deadline));

  auto filter = Builder().AppendString("filename", filename).Build();
  auto opts = Builder()
                  .BeginDocument("sort")
                  .AppendInt32("uploadDate", -1)
                  .AppendInt32("_id", -1)
                  .End()
                  .AppendInt64("limit", 1)
                  .AppendBool("singleBatch", true)
                  .AppendInt64("maxTimeMS", *max_ms)
                  .Build();
  if (!filter) return Fail(filter.error());
  if (!opts) return Fail(opts.error());

  mongoc_cursor_t* cursor = mongoc_gridfs_bucket_find(open.bucket, filter->bson(), opts->bson());
  const bson_t* file = nullptr;
  std::optional<Value> id;
  // `file` points into the cursor's memory, so the id is taken out before the cursor is destroyed.
  if (mongoc_cursor_next(cursor, &file)) {
    if (auto e = View(file).Find("_id")) id = Value::Of(*e);
  }
  bson_error_t err{};
  // mongoc_cursor_next returns false both at the end and on failure; checking the error first
  // keeps a failed query from being reported as a missing file.
  bool failed = mongoc_cursor_error(cursor, &err);
  mongoc_cursor_destroy(cursor);
  if (failed) return Fail(io.Explain(FromDriverError(err)));
  if (!id) return Fail(Error(std::string(kFileNotFoundText), ErrorKind::kNotFound));

  bson_iter_t id_iter = id->element().iter();
  open.stream =
      mongoc_gridfs_bucket_open_download_stream(open.bucket, bson_iter_value(&id_iter), &err);
  if (open.stream == nullptr) return Fail(FromDriverError(err));

  std::string out;
  std::string buf(256 * 1024, '\0');
  for (;;) {
    if (auto ms = pool_->MaxTimeMs(deadline); !ms) return Fail(ms.error());
    ssize_t n = mongoc_stream_read(open.stream, buf.data(), buf.size(), 0, 0);
    if (n < 0) return Fail(io.Explain(StreamError(open.stream, "download")));
    // A read of 0 bytes marks the end of the file, so an empty file returns an empty string.
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace platform::mongo
