/*
 * Parses a multipart/form-data body that is already in memory into named values and files.
 * ParseMultipart takes the boundary from the content type, and MultipartParser::Parse then steps
 * from delimiter to delimiter, storing each named part as a value, a file in memory or a temporary
 * file. The limits on values, file memory and parts count over the whole body. The first error
 * abandons the form, and the temporary files made so far are removed with it.
 */
#include "lib/platform/http/multipart.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "lib/platform/base/text.h"

namespace platform::http {

namespace {

// "type/sub; a=b; c=\"d e\"" -> type and lower-cased parameter names with their values.
std::pair<std::string, std::map<std::string, std::string>> ParseHeaderParams(std::string_view v) {
  std::map<std::string, std::string> params;
  size_t semi = v.find(';');
  std::string main = Lower(Trim(v.substr(0, semi)));
  v = semi == std::string_view::npos ? std::string_view() : v.substr(semi + 1);
  while (!v.empty()) {
    v = Trim(v);
    size_t eq = v.find('=');
    if (eq == std::string_view::npos) break;
    std::string name = Lower(Trim(v.substr(0, eq)));
    v.remove_prefix(eq + 1);
    v = Trim(v);
    std::string value;
    if (!v.empty() && v.front() == '"') {
      size_t i = 1;
      for (; i < v.size() && v[i] != '"'; ++i) {
        // A backslash makes the next character literal, so an escaped quote does not end the
        // value.
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        value.push_back(v[i]);
      }
      // i stands on the closing quote, or at the end when there is none; min keeps the prefix
      // within the view then.
      v.remove_prefix(std::min(v.size(), i + 1));
      size_t next = v.find(';');
      v = next == std::string_view::npos ? std::string_view() : v.substr(next + 1);
    } else {
      size_t next = v.find(';');
      value = std::string(Trim(v.substr(0, next)));
      v = next == std::string_view::npos ? std::string_view() : v.substr(next + 1);
    }
    // The first occurrence of a name wins: "boundary=a; boundary=b" gives "a".
    if (!name.empty() && !params.count(name)) params[name] = value;
  }
  return {main, params};
}

// Cuts at the last slash of either kind: "../../etc/clip.mp4" gives "clip.mp4", and a name that
// ends in a slash gives "".
std::string BaseName(std::string_view name) {
  size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return std::string(name);
}

// kInvalidInput marks the body as at fault; failures with the temporary file are reported without
// it.
auto Malformed(std::string_view detail) {
  return Fail(fmt::format("multipart: malformed body: {}", detail), ErrorKind::kInvalidInput);
}

}  // namespace

// A file on disk is read again in full on each call.
Result<std::string> FilePart::Read() const {
  if (in_memory()) return data_;
  std::ifstream in(temp_path_, std::ios::binary);
  if (!in) return Fail(fmt::format("open {}: {}", temp_path_.string(), std::strerror(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string MultipartForm::Value(std::string_view name) const {
  auto it = values.find(std::string(name));
  return it == values.end() || it->second.empty() ? std::string() : it->second.front();
}

// The pointer leads into the form, so it must not outlive it.
const FilePart* MultipartForm::File(std::string_view name) const {
  auto it = files.find(std::string(name));
  return it == files.end() || it->second.empty() ? nullptr : &it->second.front();
}

Result<std::string> MultipartBoundary(std::string_view content_type) {
  auto [type, params] = ParseHeaderParams(content_type);
  if (type != "multipart/form-data") {
    return Fail("request Content-Type isn't multipart/form-data", ErrorKind::kInvalidInput);
  }
  auto it = params.find("boundary");
  // RFC 2046 limits a boundary to 70 characters.
  if (it == params.end() || it->second.empty() || it->second.size() > 70) {
    return Fail("no multipart boundary param in Content-Type", ErrorKind::kInvalidInput);
  }
  return it->second;
}

Result<MultipartForm> ParseMultipart(std::string_view content_type, std::string_view body,
                                     const MultipartOptions& options) {
  auto boundary = MultipartBoundary(content_type);
  if (!boundary) return Fail(boundary.error());
  return MultipartParser::Parse(*boundary, body, options);
}

Result<MultipartForm> MultipartParser::Parse(std::string_view boundary, std::string_view body,
                                             const MultipartOptions& options) {
  const std::string dash = "--" + std::string(boundary);
  // The CRLF before the dashes belongs to the delimiter, so it is not part of the content, and
  // "--" plus the boundary in the middle of a line does not end a part.
  const std::string delimiter = "\r\n" + dash;
  MultipartForm form;
  size_t value_bytes = 0, file_memory = 0, parts = 0;

  // The first delimiter may open the body or follow a preamble.
  size_t pos;
  if (body.substr(0, dash.size()) == dash) {
    pos = dash.size();
  } else {
    size_t found = body.find(delimiter);
    if (found == std::string_view::npos) return Malformed("no boundary");
    pos = found + delimiter.size();
  }
  while (true) {
    // After a delimiter: "--" ends the body; otherwise optional white space and CRLF.
    if (body.substr(pos, 2) == "--") break;
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    // pos may equal body.size() here; substr then returns an empty view instead of throwing, and
    // the body is rejected.
    if (body.substr(pos, 2) != "\r\n") return Malformed("bad boundary line");
    pos += 2;
    if (++parts > options.max_parts)
      return Fail("multipart: too many parts", ErrorKind::kInvalidInput);

    size_t header_end = body.find("\r\n\r\n", pos);
    // A part without headers starts with the blank line itself. It needs its own test, since the
    // search for CRLF CRLF could then match inside the content.
    size_t empty_headers = body.substr(pos, 2) == "\r\n" ? pos : std::string_view::npos;
    std::string_view header_block;
    size_t content_start;
    if (empty_headers != std::string_view::npos) {
      content_start = pos + 2;
    } else {
      if (header_end == std::string_view::npos) return Malformed("unterminated part header");
      header_block = body.substr(pos, header_end - pos);
      content_start = header_end + 4;
    }
    if (header_block.size() > options.max_part_header_bytes) {
      return Fail("multipart: message too large", ErrorKind::kInvalidInput);
    }
    Headers headers;
    while (!header_block.empty()) {
      size_t eol = header_block.find("\r\n");
      std::string_view line = header_block.substr(0, eol);
      header_block =
          eol == std::string_view::npos ? std::string_view() : header_block.substr(eol + 2);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) return Malformed("bad part header line");
      headers.Add(std::string(Trim(line.substr(0, colon))),
                  std::string(Trim(line.substr(colon + 1))));
    }
    // The search starts right at the content, so a delimiter found there means an empty part.
    size_t content_end = body.find(delimiter, content_start);
    if (content_end == std::string_view::npos) return Malformed("missing closing boundary");
    std::string_view content = body.substr(content_start, content_end - content_start);
    // Advanced before any continue below, so skipped parts and plain values also move on to the
    // next delimiter.
    pos = content_end + delimiter.size();

    auto [disposition, params] = ParseHeaderParams(headers.Get("Content-Disposition"));
    std::string name = params.count("name") ? params["name"] : "";
    if (disposition != "form-data" || name.empty()) continue;  // not a form field
    std::string filename = params.count("filename") ? BaseName(params["filename"]) : "";
    // The presence of the parameter decides, not its value: filename="" still makes a file, with
    // an empty name.
    if (filename.empty() && !params.count("filename")) {
      value_bytes += content.size();
      if (value_bytes > options.max_value_bytes) {
        return Fail("multipart: message too large", ErrorKind::kInvalidInput);
      }
      form.values[name].emplace_back(content);
      continue;
    }
    FilePart file;
    file.field = name;
    file.filename = filename;
    file.headers = std::move(headers);
    file.size = content.size();
    // Only files kept in memory count. With a limit of 1000, files of 600, 500 and 300 bytes go to
    // memory, disk (1100 is too much) and memory (900).
    if (file_memory + content.size() <= options.max_memory_bytes) {
      file_memory += content.size();
      file.data_ = std::string(content);
    } else {
      std::filesystem::path dir =
          options.temp_dir.empty() ? std::filesystem::temp_directory_path() : options.temp_dir;
      std::string templ = (dir / "multipart-XXXXXX").string();
      // mkstemp creates the file and replaces the X characters in place, so templ holds the real
      // path afterwards.
      int fd = ::mkstemp(templ.data());
      if (fd < 0)
        return Fail(
            fmt::format("multipart: temporary file in {}: {}", dir.string(), std::strerror(errno)));
      std::filesystem::path path = templ;
      // A shared_ptr runs its deleter even for a null pointer, so this acts as a guard that
      // removes the file when the last copy goes. It is made before writing so that a failed write
      // removes the file too.
      auto cleanup = std::shared_ptr<void>(nullptr, [path](void*) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
      });
      size_t done = 0;
      // write may take fewer bytes than asked for, and a call interrupted by a signal is repeated.
      while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          // Saved first because close may change errno.
          int err = errno;
          ::close(fd);
          return Fail(fmt::format("multipart: write {}: {}", path.string(), std::strerror(err)));
        }
        done += static_cast<size_t>(n);
      }
      ::close(fd);
      file.temp_path_ = path;
      file.cleanup_ = std::move(cleanup);
    }
    form.files[name].push_back(std::move(file));
  }
  return form;
}

}  // namespace platform::http
