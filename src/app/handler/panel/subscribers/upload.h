// The upload of a playlist file, one operation for the panel's upload route and the portal's:
// it knows nothing of who calls it (the route's own guard runs first), only the runtime
// folder's playlists folder.
//
// Accepted: the form field "playlist" holding a file whose name ends in ".m3u" or ".m3u8" (any
// letter case). The body is bounded by max_bytes; the parser spills the file to a temporary
// file beyond 1 MiB, and it is copied from there into the playlists folder in pieces, so an
// upload is never held in memory twice. The stored name is "playlist_", 24 hexadecimal
// characters from the secure random source and the upload's extension; whatever folder part
// the sent name carries is ignored. A failed copy removes the partly written file.
//
// Answers: 200 {"data": {"path": "/<runtime folder name>/playlists/<name>"}} (the file is then
// served below "/panel_pro/api" at that path); 400, -5005 "Failed to parse request" for a
// body that is too large or no multipart form, or without the field; 400, -5000 for a file
// name of another kind; 500, -5001 when the file cannot be stored.
#pragma once

#include <cstddef>
#include <filesystem>

#include "lib/platform/base/result.h"
#include "lib/platform/http_message/request.h"
#include "lib/platform/http_message/response_writer.h"
#include "src/app/handler/interfaces/folders.h"

namespace panel {

// Bodies past this are refused (32 MiB, as the HTTP server's own body limit).
inline constexpr std::size_t kMaxPlaylistUploadBytes = 32 * 1024 * 1024;

class PlaylistUpload {
 public:
  struct Deps {
    const interfaces::PlaylistUploader* folder = nullptr;
    std::size_t max_bytes = kMaxPlaylistUploadBytes;
    std::filesystem::path temp_dir;  // where the parser spills; empty: the system's
  };
  static platform::Result<void> CheckDeps(const Deps& d);
  explicit PlaylistUpload(Deps d) : d_(std::move(d)) {}

  platform::Result<void> UploadPlaylistFile(platform::http::Request& r,
                                            platform::http::ResponseWriter& w) const;

 private:
  Deps d_;
};

// Whether an uploaded file name is a playlist's: ".m3u" or ".m3u8" at its end, any letter case.
bool IsPlaylistFileName(std::string_view name);

}  // namespace panel
