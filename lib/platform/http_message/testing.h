// A ResponseWriter that records what handler code wrote, for tests without sockets.
#pragma once

#include <string>

#include "lib/platform/http_message/request.h"
#include "lib/platform/http_message/response_writer.h"

namespace platform::http {

// Keeps the reply in memory, so a test can pass it to a handler and then read headers, body and
// Status(). The first WriteHeader, called directly or by Write, freezes the headers; later header
// changes are silently dropped.
class RecordingWriter : public ResponseWriter {
 public:
  void SetHeader(std::string_view name, std::string_view value) override {
    if (!sent_) headers.Set(name, std::string(value));
  }
  void AddHeader(std::string_view name, std::string_view value) override {
    if (!sent_) headers.Add(std::string(name), std::string(value));
  }
  void DelHeader(std::string_view name) override {
    if (!sent_) headers.Del(name);
  }
  std::string GetHeader(std::string_view name) const override { return headers.Get(name); }
  void WriteHeader(int status) override {
    // The first non-zero status stays: 404 followed by 500 still reports 404.
    if (status_ == 0) status_ = status;
    sent_ = true;
  }
  Result<void> Write(std::string_view data) override {
    if (status_ == 0) WriteHeader(200);
    body.append(data);
    return Ok();
  }
  bool HeaderWritten() const override { return status_ != 0; }
  int Status() const override { return status_; }

  Headers headers;
  std::string body;

 private:
  int status_ = 0;
  bool sent_ = false;
};

// A request as the server would build it from a method and a target.
inline Request MakeRequest(std::string method, std::string target) {
  Request r;
  r.method = std::move(method);
  r.target = target;
  size_t q = target.find('?');
  // The split comes before decoding, so an escaped %3F stays in the path. "/a%20b?x=1" gives path
  // "/a b" and raw_query "x=1"; without a '?', q is npos and substr takes the whole target.
  r.path = PercentDecode(target.substr(0, q), false);
  if (q != std::string::npos) r.raw_query = target.substr(q + 1);
  return r;
}

}  // namespace platform::http
