/*
 * Tests the compression, CORS, multipart and Basic authentication code. StackTest starts a server
 * on a loopback port with the layers stacked and checks replies fetched over HTTP, using a hit
 * counter in one route to tell whether a request got past CORS. One multipart test uploads through
 * libcurl to see temporary files come and go with the form; the other tests call the parsers
 * directly, mostly from tables of cases.
 */
#include <zlib.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "lib/platform/http/basic_auth.h"
#include "lib/platform/http/compress.h"
#include "lib/platform/http/cors.h"
#include "lib/platform/http/multipart.h"
#include "lib/platform/http/router.h"
#include "lib/platform/http/server.h"
#include "lib/platform/http/test_support.h"

namespace platform::http {
namespace {

using test::Opt;

// Window bits of 15 + 16 make zlib expect a gzip wrapper and 15 a zlib one, so data in the other
// format fails. A failure comes back as marker text, which then shows up in the caller's
// comparison. Truncated input ends the loop as well: inflate stops returning Z_OK once it can make
// no progress.
std::string Inflate(std::string_view data, bool gzip) {
  z_stream z{};
  inflateInit2(&z, gzip ? 15 + 16 : 15);
  // zlib declares its input pointer non-const but does not write through it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[4096];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    // What avail_out has lost is what this round produced; 500000 bytes need at least 123 rounds
    // of 4096.
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "<inflate failed>";
}

// The outer layers as the daemon stacks them: compression, CORS, router.
class StackTest : public ::testing::Test {
 protected:
  // Must run before Url() or Host(), which read the port from server_. The routes are registered
  // before the router is turned into a handler.
  void Start(bool cors) {
    router_.Get("/json", [](Request&, ResponseWriter& w) {
      w.SetHeader("Content-Type", "application/json; charset=utf-8");
      // Disagrees with the 2000-byte body, so a compressed reply that kept this value would fail
      // the Content-Length comparison.
      w.SetHeader("Content-Length", "999");
      (void)w.Write(std::string(2000, 'j'));
    });
    // Same size as /json, so only the content type can explain a different outcome.
    router_.Get("/png", [](Request&, ResponseWriter& w) {
      w.SetHeader("Content-Type", "image/png");
      (void)w.Write(std::string(2000, 'p'));
    });
    // Writes 50 blocks of 10000 bytes, 500000 in all, and flushes after each, so the reply starts
    // before its length is known.
    router_.Get("/stream", [](Request&, ResponseWriter& w) {
      w.SetHeader("Content-Type", "text/plain");
      for (int i = 0; i < 50; ++i) {
        (void)w.Write(std::string(10000, 'a' + i % 26));
        (void)w.Flush();
      }
    });
    // Counts its calls, which lets a test tell a reply made by the CORS layer from one made by the
    // route.
    router_.Handle({"GET", "OPTIONS", "PUT"}, "/api", [this](Request&, ResponseWriter& w) {
      ++reached_;
      w.SetHeader("Content-Type", "text/plain");
      (void)w.Write("api");
    });
    Handler h = router_.AsHandler();
    if (cors) {
      CorsOptions o;
      o.allow_origin = [](const Request& r, std::string_view origin) {
        return origin == "http://" + r.host;  // stands in for the host-based origin check
      };
      // PUT is left out although /api accepts it, which gives the cases of a method the route
      // serves but CORS refuses.
      o.allowed_methods = {"GET", "POST", "PATCH", "DELETE", "HEAD"};
      o.allowed_headers = {"Authorization", "Accept",           "Accept-Language",
                           "Content-Type",  "Content-Language", "Origin"};
      h = Chain({Cors(o)}, h);
    }
    // Wrapped last, so compression is the outermost layer and also sees replies that the CORS
    // layer makes itself.
    h = Chain({Compress()}, h);
    ServerOptions so;
    // Port 0 lets the system choose a free port; server_->port() tells which.
    so.address = "127.0.0.1:0";
    auto s = Server::Create(so, h);
    ASSERT_TRUE(s);
    server_ = std::move(*s);
    ASSERT_TRUE(server_->Start());
  }
  // server_ is still null when Server::Create failed. Shutting down here stops the server while
  // router_ and reached_, which its handlers use, still exist.
  void TearDown() override {
    if (server_) server_->Shutdown(std::chrono::seconds(1));
  }
  std::string Url(std::string_view p) {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + std::string(p);
  }
  std::string Host() { return "127.0.0.1:" + std::to_string(server_->port()); }

  Router router_;
  // Atomic because the handler increments it on a server thread while the test thread reads it.
  std::atomic<int> reached_{0};
  // Declared last and so destroyed first, ahead of the router its handler was made from.
  std::unique_ptr<Server> server_;
};

TEST_F(StackTest, CompressesOnlyCompressibleTypesTheClientAccepts) {
  Start(false);
  struct Case {
    std::string path, accept, encoding;
  };
  // Covers preference (gzip before deflate), refusal by q=0, an unknown encoding, no header at all
  // and the wildcard, then a type that is not compressible. An empty encoding means the reply must
  // arrive uncompressed.
  const std::vector<Case> cases = {
      {"/json", "gzip, deflate", "gzip"},
      {"/json", "deflate", "deflate"},
      {"/json", "gzip;q=0, deflate;q=0.5", "deflate"},
      {"/json", "br", ""},
      {"/json", "", ""},
      {"/json", "*", "gzip"},
      {"/png", "gzip", ""},
      {"/nope", "gzip", "gzip"},  // the router's text/plain 404
  };
  for (const auto& c : cases) {
    std::vector<std::string> headers;
    // An empty accept stands for a request without the header, not for one with an empty value.
    if (!c.accept.empty()) headers.push_back("Accept-Encoding: " + c.accept);
    auto r = test::Get(Url(c.path), Opt("GET", "", headers));
    EXPECT_EQ(r.Header("Content-Encoding"), c.encoding) << c.path << " " << c.accept;
    if (c.encoding.empty()) continue;
    EXPECT_EQ(r.Header("Vary"), "Accept-Encoding");
    // r.body holds the bytes as received, still compressed, so this compares the header with the
    // compressed size.
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
    std::string plain = Inflate(r.body, c.encoding == "gzip");
    std::string want = c.path == "/json" ? std::string(2000, 'j') : "404 page not found";
    EXPECT_EQ(plain, want) << c.path << " " << c.accept;
  }
  auto streamed = test::Get(Url("/stream"), Opt("GET", "", {"Accept-Encoding: gzip"}));
  EXPECT_EQ(streamed.Header("Transfer-Encoding"), "chunked");
  std::string plain = Inflate(streamed.body, true);
  // An ASSERT, since the next line indexes the last byte and needs the full length.
  ASSERT_EQ(plain.size(), 500000u);
  // The last block has i = 49, and 49 % 26 = 23 gives 'x'; finding it shows that the end of the
  // stream arrived.
  EXPECT_EQ(plain[499999], 'a' + 49 % 26);
}

TEST_F(StackTest, CorsPreflightAndActualRequests) {
  Start(true);
  std::string self = "Origin: http://" + Host();
  struct Case {
    std::string name, method;
    std::vector<std::string> headers;
    long status;
    std::string allow_origin, allow_methods, allow_headers;
    bool reaches_router;
  };
  // The first case asks for "patch" in lower case and expects "PATCH" back, while the header names
  // return in the client's own spelling. Refused preflights still get 204 and differ only in the
  // missing allow headers. Refused requests other than preflights are served by the route with
  // 200, without CORS headers.
  const std::vector<Case> cases = {
      {"preflight allowed",
       "OPTIONS",
       {self, "Access-Control-Request-Method: patch",
        "Access-Control-Request-Headers: content-type, authorization"},
       204,
       "http://" + Host(),
       "PATCH",
       "content-type, authorization",
       false},
      {"preflight from another origin",
       "OPTIONS",
       {"Origin: http://evil.example", "Access-Control-Request-Method: GET"},
       204,
       "",
       "",
       "",
       false},
      {"preflight with a method not allowed",
       "OPTIONS",
       {self, "Access-Control-Request-Method: PUT"},
       204,
       "",
       "",
       "",
       false},
      {"preflight with a header not allowed",
       "OPTIONS",
       {self, "Access-Control-Request-Method: GET", "Access-Control-Request-Headers: X-Secret"},
       204,
       "",
       "",
       "",
       false},
      {"plain OPTIONS goes to the router", "OPTIONS", {self}, 200, "", "", "", true},
      {"same-origin GET", "GET", {self}, 200, "http://" + Host(), "", "", true},
      {"cross-origin GET served without CORS headers",
       "GET",
       {"Origin: http://evil.example"},
       200,
       "",
       "",
       "",
       true},
      {"method not allowed for CORS", "PUT", {self}, 200, "", "", "", true},
  };
  for (const auto& c : cases) {
    // The counter keeps growing over the cases, so each one checks the difference.
    int before = reached_.load();
    auto r = test::Get(Url("/api"), Opt(c.method, "", c.headers));
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), c.allow_origin) << c.name;
    EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), c.allow_methods) << c.name;
    EXPECT_EQ(r.Header("Access-Control-Allow-Headers"), c.allow_headers) << c.name;
    // Start leaves allow_credentials at false, so no case may show this header.
    EXPECT_EQ(r.Header("Access-Control-Allow-Credentials"), "") << c.name;
    EXPECT_EQ(reached_.load() - before, c.reaches_router ? 1 : 0) << c.name;
    // Applies to accepted and refused preflights alike.
    if (c.method == "OPTIONS" && !c.reaches_router) {
      EXPECT_EQ(r.Header("Vary"),
                "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
      EXPECT_EQ(r.body, "");
    }
  }
}

// Sends what the CORS layer would answer with 204; without that layer the request reaches the
// route, which answers 200.
TEST_F(StackTest, CorsOffMeansNoCorsHeaders) {
  Start(false);
  auto r = test::Get(
      Url("/api"), Opt("OPTIONS", "", {"Origin: http://x", "Access-Control-Request-Method: GET"}));
  EXPECT_EQ(r.status, 200);  // reached the route
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "");
}

// The limit of 1000 bytes in memory splits the two uploads: the 7-byte logo stays in memory and
// the 5000-byte video goes to disk. The handler copies what it saw into locals of the test, which
// are checked after the server has shut down.
TEST(MultipartTest, ParsesFieldsAndFilesOverTheWire) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("mp-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string seen_small, seen_big, value, big_path;
  Handler h = [&](Request& r, ResponseWriter& w) {
    MultipartOptions o;
    o.max_memory_bytes = 1000;
    o.temp_dir = dir;
    // The form is local to the handler, so its temporary file lasts only until the handler
    // returns.
    auto form = ParseMultipartForm(r, o);
    if (!form) {
      w.WriteHeader(400);
      (void)w.Write(form.error().message());
      return;
    }
    value = form->Value("title");
    const FilePart* small = form->File("logo");
    const FilePart* big = form->File("video");
    if (small && big) {
      seen_small = small->filename + ":" + std::string(small->in_memory() ? "mem" : "disk") + ":" +
                   *small->Read() + ":" + small->headers.Get("Content-Type");
      seen_big = big->filename + ":" + std::string(big->in_memory() ? "mem" : "disk") + ":" +
                 std::to_string(big->Read()->size());
      big_path = big->temp_path().string();
      // Has to be checked here, while the form is alive; the end of the test checks that the same
      // path is gone.
      EXPECT_TRUE(std::filesystem::exists(big->temp_path()));
    }
    (void)w.Write("ok");
  };
  ServerOptions so;
  so.address = "127.0.0.1:0";
  auto s = Server::Create(so, h);
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Start());

  CURL* c = curl_easy_init();
  curl_mime* mime = curl_mime_init(c);
  curl_mimepart* p = curl_mime_addpart(mime);
  curl_mime_name(p, "title");
  // CURL_ZERO_TERMINATED makes libcurl take the length from the terminating zero; the large part
  // passes its size instead.
  curl_mime_data(p, "My \"film\"", CURL_ZERO_TERMINATED);
  p = curl_mime_addpart(mime);
  curl_mime_name(p, "logo");
  curl_mime_filename(p, "logo.png");
  curl_mime_type(p, "image/png");
  curl_mime_data(p, "PNGDATA", CURL_ZERO_TERMINATED);
  std::string big(5000, 'v');
  p = curl_mime_addpart(mime);
  curl_mime_name(p, "video");
  // The directories in this name must not survive parsing: the expected filename is "clip.mp4".
  curl_mime_filename(p, "../../etc/clip.mp4");
  curl_mime_data(p, big.data(), big.size());
  std::string url = "http://127.0.0.1:" + std::to_string((*s)->port()) + "/upload";
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_MIMEPOST, mime);
  // "*" turns off any proxy set in the environment, so the request goes straight to the loopback
  // server.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  std::string body;
  // curl_easy_setopt is variadic and does no conversion, so the plus turns the lambda into the
  // plain function pointer that libcurl reads.
  curl_easy_setopt(
      c, CURLOPT_WRITEFUNCTION, +[](char* d, size_t a, size_t b, void* u) {
        static_cast<std::string*>(u)->append(d, a * b);
        // Returning any other count would make libcurl abort the transfer.
        return a * b;
      });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  ASSERT_EQ(curl_easy_perform(c), CURLE_OK);
  // The handle refers to the mime structure during the transfer, so it is freed only after
  // curl_easy_perform.
  curl_mime_free(mime);
  curl_easy_cleanup(c);
  (*s)->Shutdown(std::chrono::seconds(1));

  EXPECT_EQ(body, "ok");
  EXPECT_EQ(value, "My \"film\"");
  EXPECT_EQ(seen_small, "logo.png:mem:PNGDATA:image/png");
  EXPECT_EQ(seen_big, "clip.mp4:disk:5000");
  EXPECT_FALSE(big_path.empty());
  EXPECT_FALSE(std::filesystem::exists(big_path));  // removed with the form
  std::filesystem::remove_all(dir);
}

// Uses the default options, so it also pins down that their memory limit lies below 2 MiB.
TEST(MultipartTest, AnUploadFarBelowTheBodyLimitGoesToATemporaryFile) {
  const std::string content(2 * 1024 * 1024, 'u');
  const std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.bin\"\r\n\r\n" +
      content + "\r\n--XyZ--\r\n";
  auto form = ParseMultipart("multipart/form-data; boundary=XyZ", body);
  ASSERT_TRUE(form) << form.error().message();
  const FilePart* f = form->File("f");
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(f->in_memory());
  // The file exists because form is still in scope and owns it.
  EXPECT_TRUE(std::filesystem::exists(f->temp_path()));
  auto read = f->Read();
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, content);
}

TEST(MultipartTest, ErrorsAndLimits) {
  const std::string ct = "multipart/form-data; boundary=XyZ";
  // Each part ends in CRLF, which together with the "--XyZ" that follows makes up the next
  // delimiter. Parts can therefore be joined directly, and a body that stops after one has no
  // closing boundary.
  auto part = [](std::string name, std::string content) {
    return "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + content +
           "\r\n";
  };
  // With these limits the 11-byte value "12345678901" exceeds 10 bytes, and the third part exceeds
  // two parts.
  MultipartOptions small;
  small.max_value_bytes = 10;
  small.max_parts = 2;
  struct Case {
    std::string name, content_type, body, error;
    MultipartOptions options;
  };
  const std::vector<Case> cases = {
      {"not multipart",
       "application/json",
       "{}",
       "request Content-Type isn't multipart/form-data",
       {}},
      {"no boundary", "multipart/form-data", "", "no multipart boundary param in Content-Type", {}},
      {"no closing boundary",
       ct,
       part("a", "1"),
       "multipart: malformed body: missing closing boundary",
       {}},
      {"garbage", ct, "hello", "multipart: malformed body: no boundary", {}},
      {"values too large", ct, part("a", "12345678901") + "--XyZ--", "multipart: message too large",
       small},
      {"too many parts", ct, part("a", "1") + part("b", "2") + part("c", "3") + "--XyZ--",
       "multipart: too many parts", small},
      {"bad header line",
       ct,
       "--XyZ\r\nbroken\r\n\r\nx\r\n--XyZ--",
       "multipart: malformed body: bad part header line",
       {}},
  };
  for (const auto& c : cases) {
    auto r = ParseMultipart(c.content_type, c.body, c.options);
    // An ASSERT, because error() is read next and a successful result has none.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
  // Preamble, quoted boundary, repeated names, an empty value, a part without a name.
  auto ok =
      ParseMultipart("Multipart/Form-Data; boundary=\"XyZ\"",
                     "preamble\r\n" + part("a", "1") + part("a", "") +
                         "--XyZ\r\nContent-Disposition: form-data\r\n\r\nnameless\r\n--XyZ--\r\n");
  ASSERT_TRUE(ok) << ok.error().message();
  // Repeated names keep their order in the body, and an empty value is stored rather than dropped.
  EXPECT_EQ(ok->values["a"], (std::vector<std::string>{"1", ""}));
  // The part without a name was skipped without making the whole parse fail.
  EXPECT_EQ(ok->values.size(), 1u);
}

TEST(BasicAuthTest, ParsesTheAuthorizationHeader) {
  struct Case {
    std::string header;
    bool ok;
    std::string user, password;
  };
  // The scheme matches in any case, and the password starts after the first colon, so "pa:ss"
  // survives the round trip. Empty user and password together are still valid, whereas a missing
  // colon is not.
  const std::vector<Case> cases = {
      {BasicAuthHeader("alice", "pa:ss"), true, "alice", "pa:ss"},
      {"basic YWxpY2U6c2VjcmV0", true, "alice", "secret"},
      {"Basic Og==", true, "", ""},
      {"Basic YWxpY2U=", false, "", ""},  // no ":"
      {"Basic not-base64!", false, "", ""},
      {"Bearer YWxpY2U6c2VjcmV0", false, "", ""},
      {"Basic", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    Request r;
    // The last case leaves the header out altogether.
    if (!c.header.empty()) r.headers.Set("Authorization", c.header);
    auto creds = ParseBasicAuth(r);
    // Stops the test on a mismatch, before creds is dereferenced without a value.
    ASSERT_EQ(creds.has_value(), c.ok) << c.header;
    if (!c.ok) continue;
    EXPECT_EQ(creds->user, c.user);
    EXPECT_EQ(creds->password, c.password);
  }
  EXPECT_EQ(BasicAuthHeader("alice", "secret"), "Basic YWxpY2U6c2VjcmV0");
}

}  // namespace
}  // namespace platform::http
