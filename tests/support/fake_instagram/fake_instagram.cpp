/*
 * Answers two HTTP routes, a form-encoded token exchange and a profile read, from in-memory
 * settings, and can be switched to misbehave. The server calls Handle for a request; it logs the
 * path and reads the mode under mu_, and only then, unlocked, parses the form or query and checks
 * it. Whatever does not match ends in the same 400 reply. Release must come before the server is
 * torn down, because a stalled handler waits on released_cv_.
 */
#include "tests/support/fake_instagram/fake_instagram.h"

#include <cctype>
#include <map>

namespace fake_instagram {

namespace {

// An escape needs two hex digits after the percent sign, otherwise it stays as written: "a%2Cb+c"
// becomes "a,b c", while a trailing "%4" is kept.
std::string Decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(text[i + 1]) &&
               std::isxdigit(text[i + 2])) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Pairs without "=" are dropped and a repeated key keeps its last value, so "a=1&b&a=2" yields
// only a=2.
std::map<std::string, std::string> Form(std::string_view body) {
  std::map<std::string, std::string> out;
  while (!body.empty()) {
    size_t amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    out[Decode(pair.substr(0, eq))] = Decode(pair.substr(eq + 1));
  }
  return out;
}

http_test_server::Response Refused() {
  return http_test_server::Response::Json(400, R"({"error_message":"invalid request"})");
}

}  // namespace

platform::Result<std::unique_ptr<FakeInstagram>> FakeInstagram::Start(Settings settings) {
  std::unique_ptr<FakeInstagram> fake(new FakeInstagram(std::move(settings)));
  // The handler holds a raw pointer, which stays valid because the object lives on the heap and
  // only the unique_ptr moves.
  auto server = http_test_server::Server::Start(
      [f = fake.get()](const http_test_server::Request& r) { return f->Handle(r); });
  if (!server) return platform::Fail(std::move(server.error()));
  fake->server_ = std::move(*server);
  return fake;
}

FakeInstagram::~FakeInstagram() {
  Release();
  server_.reset();
}

void FakeInstagram::SetMode(Mode mode) {
  std::lock_guard lock(mu_);
  mode_ = mode;
}

void FakeInstagram::Release() {
  std::lock_guard lock(mu_);
  // Nothing sets this back to false, so after one Release later calls in stall mode are refused
  // without waiting.
  released_ = true;
  released_cv_.notify_all();
}

std::vector<std::string> FakeInstagram::paths() const {
  std::lock_guard lock(mu_);
  return paths_;
}

http_test_server::Response FakeInstagram::Handle(const http_test_server::Request& r) {
  Mode mode;
  {
    std::unique_lock lock(mu_);
    paths_.push_back(r.path);
    mode = mode_;
    if (mode == Mode::kStall) {
      // Waiting gives up mu_, so other requests and SetMode still get through; changing the mode
      // does not wake this call.
      released_cv_.wait(lock, [&] { return released_; });
      return Refused();
    }
  }
  if (mode == Mode::kRefuse) return Refused();
  if (mode == Mode::kGarbage)
    return http_test_server::Response::Text(200, "<html>oops", "text/html");
  if (r.method == "POST" && r.path == "/oauth/access_token") {
    auto form = Form(r.body);
    // A missing field reads as an empty string, and the content type must match exactly, without a
    // charset suffix.
    if (r.Header("Content-Type") != "application/x-www-form-urlencoded" ||
        form["client_id"] != settings_.app_id || form["client_secret"] != settings_.app_secret ||
        form["grant_type"] != "authorization_code" || form["redirect_uri"].empty() ||
        form["code"].empty())
      return Refused();
    return http_test_server::Response::Json(
        200, R"({"access_token":"tok-)" + form["code"] + R"(","user_id":17})");
  }
  if (r.method == "GET" && r.path == "/me") {
    auto query = Form(r.query);
    // Only the "tok-" prefix is tested; issued tokens are not remembered.
    if (query["fields"] != "id,username" || query["access_token"].rfind("tok-", 0) != 0)
      return Refused();
    if (mode == Mode::kNoUserID)
      return http_test_server::Response::Json(200, R"({"username":"x"})");
    return http_test_server::Response::Json(
        200, R"({"id":")" + settings_.user_id + R"(","username":")" + settings_.username + R"("})");
  }
  return Refused();
}

}  // namespace fake_instagram
