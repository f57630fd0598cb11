/*
 * Turns a NodeCall into one HTTP exchange with the node and words its failures. MakeRequest builds
 * the URL, headers and authentication, WithBody adds the content, and Execute sends the result
 * through the shared client. The Call templates in the header then decode the reply with the help
 * of ParseReplyBody and DecodeErrorReply, and ReplyError adds which call it was. The object's own
 * fields are just read here after construction.
 */
#include "lib/brivkit_http/brivane.h"

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>

#include "lib/brivkit_http/escape.h"
#include "lib/quenkit/response.h"

namespace brivkit_http {

using platform::Error;
using platform::Result;
namespace httpclient = platform::httpclient;

// The fallback for request_base_ reads the member endpoint_, since the parameter has been moved
// from by then. This relies on endpoint_ being declared before request_base_. The client must not
// be null: Execute dereferences it unchecked.
Brivane::Brivane(std::string endpoint, std::optional<std::string> login,
                 std::optional<std::string> password, std::optional<std::string> real_ip,
                 std::optional<std::string> device_id, std::shared_ptr<const HttpClient> client,
                 std::string request_base)
    : endpoint_(std::move(endpoint)),
      login_(std::move(login)),
      password_(std::move(password)),
      real_ip_(std::move(real_ip)),
      device_id_(std::move(device_id)),
      client_(std::move(client)),
      request_base_(request_base.empty() ? endpoint_ : std::move(request_base)) {}

// Base and path are joined as they stand, so a base ending in a slash would give a double slash
// before the path.
Result<httpclient::Request> Brivane::MakeRequest(std::string_view method,
                                                 std::string_view path) const {
  httpclient::Request request;
  request.method = std::string(method);
  request.url.reserve(request_base_.size() + path.size());
  request.url = request_base_;
  request.url += path;
  // Parsed just as a check; the result is not kept. parse_uri wants a scheme, so with an empty
  // base "/server/db/lives" fails here, before anything is sent.
  if (auto parsed = boost::urls::parse_uri(request.url); !parsed) {
    return platform::Fail(Error(parsed.error().message(), platform::ErrorKind::kInvalidInput)
                              .Wrap(fmt::format("failed to create HTTP {} request", method)));
  }
  SetProxyHeaders(request);
  // Tests presence, not content: a login that is set but empty still counts, while a login without
  // a password sends no authentication.
  if (login_ && password_) request.basic_auth = httpclient::BasicAuth{*login_, *password_};
  return request;
}

void Brivane::SetProxyHeaders(httpclient::Request& request) const {
  if (real_ip_) request.headers.Set("X-Real-IP", *real_ip_);
  if (device_id_) request.headers.Set("X-Device-ID", *device_id_);
}

Result<httpclient::Request> Brivane::MakeHttpGetRequest(std::string_view path) const {
  return MakeRequest("GET", path);
}

Result<httpclient::Request> Brivane::MakeHttpDeleteRequest(std::string_view path) const {
  return MakeRequest("DELETE", path);
}

namespace {
// A failed build passes through unchanged, so the builders can wrap MakeRequest without checking
// it first.
Result<httpclient::Request> WithBody(Result<httpclient::Request> request,
                                     std::string_view content_type, std::string body) {
  if (!request) return request;
  request->headers.Set("Content-Type", std::string(content_type));
  request->body = std::move(body);
  return request;
}
}  // namespace

Result<httpclient::Request> Brivane::MakeHttpPostRequest(std::string_view path,
                                                         std::string_view content_type,
                                                         std::string body) const {
  return WithBody(MakeRequest("POST", path), content_type, std::move(body));
}

Result<httpclient::Request> Brivane::MakeHttpPutRequest(std::string_view path,
                                                        std::string_view content_type,
                                                        std::string body) const {
  return WithBody(MakeRequest("PUT", path), content_type, std::move(body));
}

namespace {
// The path a path-named text shows: the kPath name, or the request path without its query.
std::string_view TextPath(const NodeCall& call) {
  // A kPath name must already come without a query. Otherwise "/server/db/lives?offset=0" is cut
  // to "/server/db/lives"; without a question mark, find gives npos and the whole path stays. The
  // view returned lives as long as the call.
  if (call.style == ErrorStyle::kPath) return call.name;
  std::string_view path = call.path;
  return path.substr(0, path.find('?'));
}
}  // namespace

Result<httpclient::Response> Brivane::Execute(NodeCall& call) const {
  // Only POST and PUT carry a body; it is moved, uploads can be large.
  const bool with_body = call.method == "POST" || call.method == "PUT";
  Result<httpclient::Request> request =
      with_body
          ? WithBody(MakeRequest(call.method, call.path), call.content_type, std::move(call.body))
          : MakeRequest(call.method, call.path);
  if (request && call.timeout) request->total_timeout = *call.timeout;
  // Outside kExchange two texts stack up, as in "failed to create HTTP request for AddLive: failed
  // to create HTTP POST request: ...".
  if (!request) {
    if (call.style == ErrorStyle::kExchange) return platform::Fail(std::move(request.error()));
    return platform::Fail(
        std::move(request.error())
            .Wrap(fmt::format("failed to create HTTP request for {}", call.name)));
  }
  // An error status is not a failure at this point: the response is returned and judged by the
  // decoder.
  auto reply = client_->Do(*request);
  if (!reply) {
    // Names endpoint_ even when the request went to request_base_, so the text shows the
    // configured address.
    const std::string context =
        call.style == ErrorStyle::kPath || call.style == ErrorStyle::kLookup
            ? fmt::format("failed to execute HTTP request to {}{}", RedactUrl(endpoint_),
                          TextPath(call))
            : fmt::format("failed to execute HTTP request for {}", call.name);
    return platform::Fail(std::move(reply.error()).Wrap(context));
  }
  return reply;
}

Error Brivane::ReplyError(const NodeCall& call, int status, Error cause) const {
  // The same split of styles as in Execute; the two path styles also show the status.
  if (call.style == ErrorStyle::kPath || call.style == ErrorStyle::kLookup) {
    return std::move(cause).Wrap(
        fmt::format("API error from {} (status {})", TextPath(call), status));
  }
  return std::move(cause).Wrap(fmt::format("{} API error", call.name));
}

bool ParseReplyBody(std::string_view body, boost::json::monotonic_resource& arena,
                    boost::json::value& out) {
  boost::json::parse_options options;
  options.max_depth = 256;  // as the codec's own parser
  boost::system::error_code ec;
  // Errors come back through ec, so bad JSON does not throw; text after the first value counts as
  // an error too. The nodes of out live in the arena, so out must not outlive it.
  out = boost::json::parse(body, ec, &arena, options);
  return !ec;
}

// Returns a failure on both paths, so it must be called just for replies already known to be
// errors.
Result<void> DecodeErrorReply(const httpclient::Response& reply) {
  const std::string_view reason = StatusText(reply.status);
  auto decoded = rec::FromJson<quenkit::ErrorResponse>(reply.body);
  if (!decoded) {
    return platform::Fail(fmt::format("HTTP {} {} (failed to decode error response: {})",
                                      reply.status, reason, decoded.error().message()));
  }
  // The outer doubled braces print as literal ones: code 12 with message "no such stream" ends in
  // "{12 no such stream}".
  return platform::Fail(fmt::format("HTTP {} {}: {{{} {}}}", reply.status, reason,
                                    decoded->error.code, decoded->error.message));
}

std::chrono::milliseconds UploadTimeout(std::chrono::milliseconds call_timeout, std::size_t bytes) {
  if (call_timeout.count() <= 0) return call_timeout;  // no bound at all
  const std::size_t rate = kUploadMinBytesPerSecond;
  // Splitting into whole MiB and remainder keeps bytes * 1000 from overflowing. For 1572864 bytes
  // it adds 1000 + 524288 * 1000 / 1048576 = 1500 ms; 1000 bytes add nothing.
  return call_timeout + std::chrono::milliseconds(bytes / rate * 1000 + bytes % rate * 1000 / rate);
}

Result<public_::UploadFile> Brivane::UploadFileFromReader(std::string_view content_type,
                                                          std::string body) const {
  // Must come before the call below, which moves the body away and with it the size.
  const auto timeout = UploadTimeout(client_->options().total_timeout, body.size());
  return Call<public_::UploadFile>({.name = "uploadFileFromReader",
                                    .method = "POST",
                                    .path = "/server/video/upload",
                                    .content_type = content_type,
                                    .body = std::move(body),
                                    .timeout = timeout});
}

// Sets no timeout of its own, so the client's usual bound holds however large the body is.
Result<public_::UploadFile> Brivane::StreamUploadSubtitles(std::string body) const {
  return Call<public_::UploadFile>({.name = "StreamUploadSubtitles",
                                    .method = "POST",
                                    .path = "/server/db/stream/upload_subtitles",
                                    .content_type = "application/json",
                                    .body = std::move(body)});
}

// Records endpoint_ and not request_base_, so an address override stays out of the record. The
// password is copied in plain text.
YamlBrivaneServer Brivane::ToYamlBrivaneServer() const {
  return YamlBrivaneServer{endpoint_, login_, password_};
}

}  // namespace brivkit_http
