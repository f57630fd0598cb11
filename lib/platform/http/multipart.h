// multipart/form-data parsing for uploads. Values are kept in memory (bounded by
// max_value_bytes in total); file parts are kept in memory while the files' total stays within
// max_memory_bytes, and written to temporary files beyond it. Temporary files are removed when
// the form is destroyed.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/platform/base/result.h"
#include "lib/platform/http_message/request.h"

namespace platform::http {

struct MultipartOptions {
  // Far below the server's body limit, so that an upload near it goes to temporary files
  // instead of being held in memory a second time beside the request body.
  size_t max_memory_bytes = 1024 * 1024;
  size_t max_value_bytes = 10 * 1024 * 1024;
  size_t max_parts = 1000;
  size_t max_part_header_bytes = 16 * 1024;
  std::filesystem::path temp_dir;  // empty: the system's temporary folder
};

class FilePart {
 public:
  std::string field;     // the form field name
  std::string filename;  // as sent, with any folder part removed
  Headers headers;       // the part's own headers (Content-Type, ...)
  size_t size = 0;

  bool in_memory() const { return temp_path_.empty(); }
  // The content (read from the temporary file when it was stored there).
  Result<std::string> Read() const;
  // The temporary file, "" when in memory.
  const std::filesystem::path& temp_path() const { return temp_path_; }

 private:
  friend class MultipartParser;
  std::string data_;
  std::filesystem::path temp_path_;
  std::shared_ptr<void> cleanup_;
};

struct MultipartForm {
  std::map<std::string, std::vector<std::string>> values;
  std::map<std::string, std::vector<FilePart>> files;

  std::string Value(std::string_view name) const;     // first value, "" when absent
  const FilePart* File(std::string_view name) const;  // first file, nullptr when absent
};

// The boundary of a "multipart/form-data; boundary=..." content type.
Result<std::string> MultipartBoundary(std::string_view content_type);

// Parses a whole body. Errors: "request Content-Type isn't multipart/form-data",
// "no multipart boundary param in Content-Type", "multipart: message too large",
// "multipart: too many parts", "multipart: malformed body: <detail>".
Result<MultipartForm> ParseMultipart(std::string_view content_type, std::string_view body,
                                     const MultipartOptions& options = {});
inline Result<MultipartForm> ParseMultipartForm(const Request& request,
                                                const MultipartOptions& options = {}) {
  return ParseMultipart(request.headers.Get("Content-Type"), request.body, options);
}

class MultipartParser {
 public:
  static Result<MultipartForm> Parse(std::string_view boundary, std::string_view body,
                                     const MultipartOptions& options);
};

}  // namespace platform::http
