// The one interface through which handler code answers an HTTP request. The server's
// connection code implements it; tests use a recording implementation.
#pragma once

#include <string>
#include <string_view>

#include "lib/platform/base/result.h"

namespace platform::http {

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // Headers may be changed until WriteHeader (or the first Write) has sent them.
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;  // replaces
  virtual void AddHeader(std::string_view name, std::string_view value) = 0;  // appends
  virtual void DelHeader(std::string_view name) = 0;
  virtual std::string GetHeader(std::string_view name) const = 0;  // "" when absent

  // Sends the status line and headers; only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes; sends status 200 first when WriteHeader was not called. The body may
  // be streamed to the peer as it is written. Fails when the peer is gone.
  virtual Result<void> Write(std::string_view data) = 0;

  virtual bool HeaderWritten() const = 0;
  virtual int Status() const = 0;  // 0 until WriteHeader

  // Sends what has been written so far to the peer at once; the rest of the body follows in
  // chunks. Writers that cannot stream ignore it.
  virtual Result<void> Flush() { return Ok(); }

  // A writer that wraps another one (a compressing writer, say) returns the wrapped writer, so
  // that code needing the connection's own writer (the WebSocket upgrade) can reach it.
  virtual ResponseWriter* Underlying() { return nullptr; }
};

}  // namespace platform::http
