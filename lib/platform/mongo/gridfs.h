// A GridFS bucket: whole files uploaded from and downloaded into memory. Files keep the
// driver's defaults (255 KiB chunks, ObjectId ids, the database's read and write concerns).
//
// The driver's bucket streams take no per-operation maxTimeMS; their network waits are bounded
// by the pool's socket time-out, and the caller's deadline is checked before each step.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/platform/base/object_id.h"
#include "lib/platform/base/result.h"
#include "lib/platform/mongo/client.h"

namespace platform::mongo {

inline constexpr std::string_view kFileNotFoundText = "mongo: file not found";

// Buckets are opened without options, so files are cut into chunks of the default size.
inline constexpr std::size_t kDefaultChunkSize = 261120;

class Bucket {
 public:
  Bucket(std::shared_ptr<const ClientPool> pool, std::string database, std::string name)
      : pool_(std::move(pool)), database_(std::move(database)), name_(std::move(name)) {}

  const std::string& name() const { return name_; }

  // Stores `bytes` as a new file named `filename` (names need not be unique) and returns its
  // id. The file exists only once the whole upload succeeded, every chunk included.
  Result<ObjectId> Upload(const Deadline& deadline, std::string_view filename,
                          std::string_view bytes) const;

  // The content of the newest file named `filename` (latest upload date; the later id breaks
  // a tie). No such file: kNotFound with kFileNotFoundText.
  Result<std::string> DownloadByName(const Deadline& deadline, std::string_view filename) const;

 private:
  std::shared_ptr<const ClientPool> pool_;
  std::string database_;
  std::string name_;
};

}  // namespace platform::mongo
