// The static-file mounts of the route table (install data, uploaded logos, playlist files).
//
// A mount serves only regular files inside its folder. The path below the mount prefix is
// percent-decoded once; a "." or ".." segment, an empty segment, a NUL, a path whose real path
// (symlinks resolved) leaves the folder's real path, a folder and anything that is not a
// regular file all get the router's "404 page not found". There are no listings. A file is
// sent with Content-Type by its extension, Last-Modified and Content-Length (the HTTP layer
// streams bodies past 64 KiB in chunks, and those carry no length); If-Modified-Since not
// older than the file gives 304 without a body.
#pragma once

#include <string>
#include <string_view>

#include "lib/platform/http_message/handler.h"

namespace app {

// Serves `folder`; the request's raw_route_path (as the router's mount sets it) names the file.
// With `content_type` every file is sent as that type (the playlists folder: uploaded playlists
// are playlists whatever their extension's usual type).
platform::http::Handler ServeStaticFolder(std::string folder, std::string content_type = "");

// How the playlists folder's files are sent.
inline constexpr std::string_view kPlaylistContentType = "audio/x-mpegurl";

// By extension, case-insensitive; "application/octet-stream" for unknown ones.
std::string_view ContentTypeFor(std::string_view path);

}  // namespace app
