/*
 * Compresses response bodies with zlib when the client accepts gzip or deflate. The middleware
 * picks a coding from the request and wraps the response writer. The wrapper decides once, when
 * the status is written, whether to compress, so the handler must have set its headers by then.
 * From there on writes run through one deflate stream into the inner writer, or go straight
 * through. After the handler returns, Finish has to write the end of the stream, or a compressed
 * body would be incomplete.
 */
#include "lib/platform/http/compress.h"

#include <zlib.h>

#include <algorithm>
#include <memory>

#include "lib/platform/base/text.h"

namespace platform::http {

namespace {

// q value of a coding in Accept-Encoding; -1 when not listed. "*" covers unlisted codings.
double QualityOf(std::string_view header, std::string_view coding) {
  double star = -1, exact = -1;
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view item = Trim(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    if (item.empty()) continue;
    size_t semi = item.find(';');
    std::string name = Lower(Trim(item.substr(0, semi)));
    double q = 1;
    if (semi != std::string_view::npos) {
      std::string_view params = item.substr(semi + 1);
      size_t qpos = params.find("q=");
      if (qpos != std::string_view::npos) {
        try {
          q = std::stod(std::string(Trim(params.substr(qpos + 2))));
        } catch (const std::exception&) {
          q = 0;
        }
      }
    }
    if (name == coding) exact = q;
    if (name == "*") star = q;
  }
  // An entry for the coding itself beats "*": with "gzip;q=0, *" gzip yields 0 and deflate yields
  // 1.
  return exact >= 0 ? exact : star;
}

class CompressWriter final : public ResponseWriter {
 public:
  CompressWriter(ResponseWriter& inner, const CompressOptions& options, std::string encoding,
                 bool eligible)
      : inner_(inner), options_(options), encoding_(std::move(encoding)), eligible_(eligible) {}

  ~CompressWriter() override {
    // active_ is still set here only when Finish did not run, for example because the handler
    // threw.
    if (active_) deflateEnd(&z_);
  }

  void SetHeader(std::string_view n, std::string_view v) override { inner_.SetHeader(n, v); }
  void AddHeader(std::string_view n, std::string_view v) override { inner_.AddHeader(n, v); }
  void DelHeader(std::string_view n) override { inner_.DelHeader(n); }
  std::string GetHeader(std::string_view n) const override { return inner_.GetHeader(n); }
  bool HeaderWritten() const override { return decided_ || inner_.HeaderWritten(); }
  int Status() const override { return inner_.Status(); }
  ResponseWriter* Underlying() override { return &inner_; }

  void WriteHeader(int status) override {
    if (decided_) return;
    decided_ = true;
    if (eligible_ && status >= 200 && status != 204 && status != 304 && Compressible()) {
      // Adding 16 to the window bits makes zlib write a gzip wrapper; plain 15 gives the zlib
      // format that HTTP calls deflate.
      int window = encoding_ == "gzip" ? 15 + 16 : 15;
      z_ = {};
      if (deflateInit2(&z_, options_.level, Z_DEFLATED, window, 8, Z_DEFAULT_STRATEGY) == Z_OK) {
        active_ = true;
        inner_.SetHeader("Content-Encoding", encoding_);
        // A length set by the handler counts uncompressed bytes. The headers have to change before
        // inner_.WriteHeader below.
        inner_.DelHeader("Content-Length");
        inner_.AddHeader("Vary", "Accept-Encoding");
      }
    }
    inner_.WriteHeader(status);
  }

  Result<void> Write(std::string_view data) override {
    if (!decided_) WriteHeader(200);
    if (!active_) return inner_.Write(data);
    return Deflate(data, Z_NO_FLUSH);
  }

  Result<void> Flush() override {
    // A sync flush pushes out what zlib still holds back, so the client can decode all that was
    // written so far.
    if (active_) {
      if (auto r = Deflate({}, Z_SYNC_FLUSH); !r) return r;
    }
    return inner_.Flush();
  }

  Result<void> Finish() {
    if (!active_) return Ok();
    auto r = Deflate({}, Z_FINISH);
    deflateEnd(&z_);
    // Keeps the destructor from ending the same stream twice.
    active_ = false;
    return r;
  }

 private:
  bool Compressible() const {
    if (!inner_.GetHeader("Content-Encoding").empty()) return false;
    std::string type = inner_.GetHeader("Content-Type");
    type = Lower(Trim(std::string_view(type).substr(0, type.find(';'))));
    return std::find(options_.types.begin(), options_.types.end(), type) != options_.types.end();
  }

  Result<void> Deflate(std::string_view data, int flush) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_.avail_in = static_cast<uInt>(data.size());
    char out[16384];
    // A full output buffer means zlib may hold more, so the loop goes on until a round leaves
    // space in it.
    do {
      z_.next_out = reinterpret_cast<Bytef*>(out);
      z_.avail_out = sizeof out;
      int rc = deflate(&z_, flush);
      if (rc == Z_STREAM_ERROR) return Fail("compress: deflate failed");
      size_t have = sizeof out - z_.avail_out;
      if (have > 0) {
        if (auto r = inner_.Write(std::string_view(out, have)); !r) return r;
      }
    } while (z_.avail_out == 0 || (flush == Z_FINISH && z_.avail_in > 0));
    return Ok();
  }

  ResponseWriter& inner_;
  // Held by reference, so the options must outlive the writer; the middleware's shared pointer
  // sees to that.
  const CompressOptions& options_;
  std::string encoding_;
  bool eligible_;
  bool decided_ = false;
  bool active_ = false;
  z_stream z_{};
};

}  // namespace

std::string ChooseEncoding(std::string_view accept_encoding) {
  if (accept_encoding.empty()) return {};
  // gzip is tried first and taken at any q above 0.
  for (std::string_view coding : {"gzip", "deflate"}) {
    if (QualityOf(accept_encoding, coding) > 0) return std::string(coding);
  }
  return {};
}

Middleware Compress(CompressOptions options) {
  auto opts = std::make_shared<CompressOptions>(std::move(options));
  // Compressible() lowers the response's type before an exact comparison, so the list must be in
  // lower case too.
  for (auto& t : opts->types) t = Lower(t);
  return [opts](Request& r, ResponseWriter& w, const Handler& next) {
    std::string encoding = ChooseEncoding(r.headers.Get("Accept-Encoding"));
    // After an upgrade the connection carries another protocol, and a HEAD response has no body,
    // so both skip the wrapper.
    bool upgrade = r.headers.Has("Upgrade") || r.headers.Has("Sec-WebSocket-Key");
    if (encoding.empty() || upgrade || r.method == "HEAD") {
      next(r, w);
      return;
    }
    CompressWriter cw(w, *opts, encoding, true);
    next(r, cw);
    (void)cw.Finish();
  };
}

}  // namespace platform::http
