// A loopback stand-in for Instagram's authorisation-code exchange and profile read, one server
// for both hosts (point the OAuth and the Graph base URL at base_url()).
//
//   POST /oauth/access_token  form client_id, client_secret, grant_type=authorization_code,
//                             redirect_uri, code; the expected form gives 200
//                             {"access_token": "tok-<code>", "user_id": 17}, anything else 400
//                             {"error_message": "..."}.
//   GET  /me?fields=id,username&access_token=tok-<code>  200 {"id": ..., "username": ...} for
//                             a token it issued, else 400.
//
// The mode makes it misbehave for the client's failure paths: refuse every call (400), answer
// garbage (200 with a body that is no JSON), answer the profile without an id, or stall until
// Release() (or destruction).
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/platform/base/result.h"
#include "tests/support/http_test_server/http_test_server.h"

namespace fake_instagram {

enum class Mode { kNormal, kRefuse, kGarbage, kNoUserID, kStall };

class FakeInstagram {
 public:
  struct Settings {
    std::string app_id;
    std::string app_secret;
    std::string user_id = "1784140";  // the profile's "id"
    std::string username = "ig.viewer";
  };

  static platform::Result<std::unique_ptr<FakeInstagram>> Start(Settings settings);
  ~FakeInstagram();

  std::string base_url() const { return server_->base_url(); }
  void SetMode(Mode mode);
  // Lets stalled calls answer (as kRefuse).
  void Release();
  std::size_t requests() const { return server_->requests(); }
  // The paths requested, in order.
  std::vector<std::string> paths() const;

 private:
  explicit FakeInstagram(Settings settings) : settings_(std::move(settings)) {}
  http_test_server::Response Handle(const http_test_server::Request& r);

  Settings settings_;
  mutable std::mutex mu_;
  std::condition_variable released_cv_;
  bool released_ = false;
  Mode mode_ = Mode::kNormal;
  std::vector<std::string> paths_;
  std::unique_ptr<http_test_server::Server> server_;
};

}  // namespace fake_instagram
