// Fuzzes the multipart/form-data parser: the first line of the input is the Content-Type,
// the rest the body. Whatever it is, parsing returns a form or an error; sizes add up.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/platform/http/multipart.h"

namespace http = platform::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t eol = input.find('\n');
  std::string content_type =
      eol == std::string::npos ? "multipart/form-data; boundary=b" : input.substr(0, eol);
  std::string body = eol == std::string::npos ? input : input.substr(eol + 1);
  http::MultipartOptions o;
  o.max_memory_bytes = 64;  // exercise the temporary-file path too
  o.max_parts = 50;
  auto form = http::ParseMultipart(content_type, body, o);
  if (!form) return 0;
  size_t total = 0;
  for (const auto& [name, values] : form->values) {
    if (name.empty()) std::abort();
    for (const auto& v : values) total += v.size();
  }
  for (const auto& [name, files] : form->files) {
    for (const auto& f : files) {
      auto content = f.Read();
      if (!content || content->size() != f.size) std::abort();
      total += f.size;
    }
  }
  if (total > body.size()) std::abort();
  return 0;
}
