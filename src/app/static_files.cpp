/*
 * Turns a folder into a request handler that answers with one file or with a 404. The request path
 * is decoded and screened as text, then resolved on disk and compared with the folder's own
 * resolved path, and only after that opened. Size, date and file kind are read from the open
 * descriptor, so they describe the very file being sent. Headers are set before WriteHeader, and
 * the body follows chunk by chunk. Between requests the handler keeps only its copies of the
 * folder name and the content type.
 */
#include "src/app/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <utility>

#include "lib/platform/http/router.h"
#include "lib/platform/http_message/query.h"

namespace app {

namespace http = platform::http;
namespace fs = std::filesystem;

namespace {

constexpr size_t kReadChunk = 64 * 1024;

// Closes the descriptor on every return path of the handler; -1, which a failed open also gives,
// is left alone.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Formats in GMT whatever the local zone: 0 gives "Thu, 01 Jan 1970 00:00:00 GMT". Day and month
// names follow the process's C locale.
std::string HttpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::array<char, 64> buf{};
  size_t n = std::strftime(buf.data(), buf.size(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf.data(), n);
}

// The three forms HTTP allows; -1 when none matches.
std::time_t ParseHttpDate(const std::string& text) {
  for (const char* format :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %d %H:%M:%S %Y"}) {
    // A fresh tm for each attempt, so fields filled by a format that failed halfway do not leak
    // into the next.
    std::tm tm{};
    const char* end = strptime(text.c_str(), format, &tm);
    // strptime stops where the format ends; trailing text means no match.
    if (end && *end == '\0') return timegm(&tm);
  }
  return -1;
}

// The decoded relative path, or "" when it must not be served.
std::string SafeRelativePath(std::string_view raw) {
  // Decoding comes before the segment check, so "sub%2f..%2fx" is split into "sub", ".." and "x"
  // and refused.
  std::string path = http::PercentDecode(raw, false);
  // A C string ends at the NUL: "x.png\0.txt" would open x.png but take its type from ".txt".
  if (path.find('\0') != std::string::npos) return {};
  // Only one slash is dropped; "//x.png" keeps an empty first segment and is refused below.
  if (path.starts_with('/')) path.erase(0, 1);
  if (path.empty()) return {};
  size_t start = 0;
  // "<=" gives a trailing slash its own empty segment: for "sub/" the second round starts at 4,
  // equal to the size, and refuses it.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string_view segment(path.data() + start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return {};
    start = end + 1;
  }
  return path;
}

}  // namespace

std::string_view ContentTypeFor(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".m3u", "audio/x-mpegurl"},
      {".m3u8", "application/vnd.apple.mpegurl"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".pdf", "application/pdf"},
  };
  const size_t dot = path.rfind('.');
  // A dot followed by a slash belongs to a folder name, not to an extension.
  if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos) {
    return "application/octet-stream";
  }
  std::string ext(path.substr(dot));
  // tolower is undefined for negative values, hence the cast to unsigned char first.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

http::Handler ServeStaticFolder(std::string folder, std::string content_type) {
  return [folder = std::move(folder), content_type = std::move(content_type)](
             http::Request& r, http::ResponseWriter& w) {
    const std::string rel = SafeRelativePath(r.raw_route_path);
    if (rel.empty()) return http::WriteNotFound(w);
    // Resolved per request: the folder may be created or moved while the server runs.
    std::error_code ec;
    const fs::path root = fs::canonical(folder, ec);
    if (ec) return http::WriteNotFound(w);
    const fs::path file = fs::canonical(root / rel, ec);
    if (ec) return http::WriteNotFound(w);
    // The closing slash keeps a sibling out: "/srv/static-old/x" starts with "/srv/static" but not
    // with "/srv/static/".
    const std::string root_text = root.string() + "/";
    if (!file.string().starts_with(root_text)) return http::WriteNotFound(w);

    // O_NOFOLLOW: the resolved path must not have become a link since it was checked.
    Fd fd{::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
    struct stat st {};
    // O_NONBLOCK lets the open of a pipe without a writer return at once, so it is refused here
    // instead of hanging the request.
    if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      return http::WriteNotFound(w);
    }
    const std::string modified = HttpDate(st.st_mtime);
    // Set before the date comparison, so a 304 carries it too.
    w.SetHeader("Last-Modified", modified);
    if (const std::string since = r.headers.Get("If-Modified-Since"); !since.empty()) {
      // Both sides are whole seconds, and equal counts as unchanged. An unreadable date gives -1
      // and the file is sent in full.
      if (std::time_t t = ParseHttpDate(since); t >= 0 && st.st_mtime <= t) {
        w.WriteHeader(304);
        return;
      }
    }
    w.SetHeader("Content-Type", content_type.empty() ? ContentTypeFor(rel) : content_type);
    w.SetHeader("X-Content-Type-Options", "nosniff");
    // An SVG image may carry script: served as a document it runs nothing and loads nothing.
    if (ContentTypeFor(rel) == "image/svg+xml") {
      // Chosen by extension, so it applies even where the mount forces another content type.
      w.SetHeader("Content-Security-Policy", "default-src 'none'");
    }
    w.SetHeader("Content-Length", std::to_string(st.st_size));
    w.WriteHeader(200);
    if (r.method == "HEAD") return;
    std::string buf(kReadChunk, '\0');
    off_t left = st.st_size;  // what was announced; a file that grows is cut there
    while (left > 0) {
      ssize_t n = ::read(fd.fd, buf.data(), std::min<off_t>(left, kReadChunk));
      // The status and length are already out, so a read error or a file that shrank can only end
      // the body early.
      if (n <= 0) break;
      if (!w.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) return;
      left -= n;
    }
  };
}

}  // namespace app
