/*
 * Takes a playlist from a multipart request body and stores it as a new file, answering with the
 * path under which it can be fetched. Control runs through ordered gates: body size, multipart
 * parsing, presence of the field, file name, target path, exclusive creation. Nothing is created
 * in the target folder until all earlier gates pass. The bytes then flow from the parsed part
 * through CopyPart into WriteAll, and the new file is removed again if copying or closing fails.
 * The object changes none of its own state during an upload; what a request needs lives in locals.
 */
#include "src/app/handler/panel/subscribers/upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "lib/platform/base/text.h"
#include "lib/platform/http/multipart.h"
#include "lib/platform/log/log.h"
#include "lib/platform/record/fields.h"
#include "src/app/common/errors.h"
#include "src/app/common/handler.h"
#include "src/app/common/reply.h"

namespace panel {

namespace http = platform::http;
namespace log = platform::log;
namespace rec = platform::record;
using platform::Fail;
using platform::Result;

namespace {

// Kept in memory up to this; a larger file goes to a temporary file while it is parsed.
constexpr std::size_t kInMemoryBytes = 1024 * 1024;
// Size of one read from a spilled part; a 150 KiB file takes reads of up to 64, 64 and 22 KiB,
// then one that returns 0.
constexpr std::size_t kCopyChunk = 64 * 1024;

struct UploadResponse {
  std::string path;
  static constexpr auto kFields = rec::Fields(rec::Field(&UploadResponse::path, "path"));
};

// The precise reason goes only to the log; the client gets the same 400 text whichever gate
// refused the request.
platform::Error ParseFailure(std::string_view why) {
  log::Warning("parse error: {}", why);
  return common::Answer(400, common::MakeErrorJsonBadRequestData("Failed to parse request"));
}

// write() may take fewer bytes than offered, so the loop drops what was taken and offers the rest:
// of 100 bytes with 60 taken, the next call gets the last 40. Empty data succeeds without a call.
// The descriptor stays open, as closing it is the caller's task.
Result<void> WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    // A signal interrupted the call before anything was written, so the same bytes are offered
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(fmt::format("write {}: {}", path, std::strerror(errno)));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The part's content into `fd`, from memory or from its temporary file in pieces.
Result<void> CopyPart(const http::FilePart& part, int fd, const std::string& path) {
  if (part.in_memory()) {
    auto data = part.Read();
    if (!data) return Fail(std::move(data.error()));
    return WriteAll(fd, *data, path);
  }
  const int in = ::open(part.temp_path().c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0)
    return Fail(fmt::format("open {}: {}", part.temp_path().string(), std::strerror(errno)));
  // One buffer serves all rounds; only its first n bytes are valid after a read, hence the view of
  // length n below.
  std::string buf(kCopyChunk, '\0');
  Result<void> out;
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out = Fail(fmt::format("read {}: {}", part.temp_path().string(), std::strerror(errno)));
      break;
    }
    // Zero means end of file, and `out` still holds success.
    if (n == 0) break;
    // Leaves the loop by break rather than return, so that `in` is closed on this path too.
    if (out = WriteAll(fd, std::string_view(buf.data(), static_cast<std::size_t>(n)), path); !out) {
      break;
    }
  }
  ::close(in);
  return out;
}

}  // namespace

// The name must be longer than the extension, so a bare ".m3u" is refused. "a.m3u8" fails the
// first round, where its last four characters are "m3u8", and passes the second.
bool IsPlaylistFileName(std::string_view name) {
  for (std::string_view ext : {std::string_view(".m3u"), std::string_view(".m3u8")}) {
    if (name.size() > ext.size() &&
        platform::EqualFold(name.substr(name.size() - ext.size()), ext)) {
      return true;
    }
  }
  return false;
}

// Only the folder is listed, because the size limit has a default and an empty temp_dir has a
// meaning of its own.
Result<void> PlaylistUpload::CheckDeps(const Deps& d) {
  return common::CheckDeps("panel::PlaylistUpload", {{"folder", d.folder}});
}

Result<void> PlaylistUpload::UploadPlaylistFile(http::Request& r, http::ResponseWriter& w) const {
  // Checked before parsing, so an oversized body costs no parsing and no temporary file. A body of
  // exactly max_bytes passes.
  if (r.body.size() > d_.max_bytes) {
    return Fail(ParseFailure(fmt::format("upload of {} bytes is too large", r.body.size())));
  }
  http::MultipartOptions options;
  options.max_memory_bytes = kInMemoryBytes;
  options.max_value_bytes = 64 * 1024;
  options.max_parts = 16;
  options.temp_dir = d_.temp_dir;
  auto form = http::ParseMultipartForm(r, options);
  if (!form) return Fail(ParseFailure(form.error().message()));
  // Points into `form`, which therefore has to live until CopyPart has finished.
  const http::FilePart* file = form->File("playlist");
  if (file == nullptr) return Fail(ParseFailure("no file in the field playlist"));
  if (!IsPlaylistFileName(file->filename)) {
    return Fail(common::Answer(
        400, common::MakeErrorJsonInvalidInput("only .m3u and .m3u8 playlist files are accepted")));
  }
  auto where = d_.folder->GenerateUploadPlaylistPath(file->filename);
  if (!where) return Fail(common::Answer(std::move(where.error()), 500, -5001));
  // O_EXCL: a fresh random name never meets an existing file, and never follows a link there.
  const int fd =
      ::open(where->file_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) {
    return Fail(common::Answer(
        platform::Error(fmt::format("create {}: {}", where->file_path, std::strerror(errno))), 500,
        -5001));
  }
  auto copied = CopyPart(*file, fd, where->file_path);
  // close() comes first in the condition so that it runs whether or not the copy worked. Its error
  // can be the first sign of a failed write, but it must not replace an earlier copy error.
  if (::close(fd) != 0 && copied) {
    copied = Fail(fmt::format("close {}: {}", where->file_path, std::strerror(errno)));
  }
  if (!copied) {
    log::Warning("parse error: {}", copied.error().message());
    ::unlink(where->file_path.c_str());
    return Fail(common::Answer(std::move(copied.error()), 500,
                               common::MakeErrorJsonInternal("Failed to parse request")));
  }
  // Only the URL path goes out; the location on disk stays on the server.
  common::RespondWithJSON(w, 200, quenkit::OkResponse{UploadResponse{where->url_path}});
  return {};
}

}  // namespace panel
