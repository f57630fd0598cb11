// Loopback helpers for the server tests: a libcurl client, a raw socket, a self-signed
// certificate. Test code only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>
#include <boost/asio.hpp>

#include "lib/platform/http_message/request.h"

namespace platform::http::test {

// What one Curl::Do call got back. A transport failure such as a timeout shows up as text in
// error, while status stays 0 if no response line arrived, so a test should look at both.
struct Reply {
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string error;
  // Returns the first match in arrival order, or an empty string if there is none; a header sent
  // with an empty value therefore looks the same as a missing one. The `Headers::` qualifier names
  // the class from request.h, not the method below, because lookup before `::` ignores functions.
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (Headers::EqualsIgnoreCase(k, name)) return v;
    return {};
  }
  // Keeps repeated headers apart and in arrival order, where Header() would show just the first.
  std::vector<std::string> Headers(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers)
      if (Headers::EqualsIgnoreCase(k, name)) out.push_back(v);
    return out;
  }
};

struct CurlOptions {
  std::string method = "GET";
  std::string body;
  // Complete lines such as "Accept: text/html", handed to curl as they stand.
  std::vector<std::string> headers;
  std::string ca_file;
  bool raw_encoding = true;  // do not let curl decode Content-Encoding
  long http_version = CURL_HTTP_VERSION_1_1;
};

inline CurlOptions Opt(std::string method, std::string body = "",
                       std::vector<std::string> headers = {}, std::string ca_file = "") {
  CurlOptions o;
  o.method = std::move(method);
  o.body = std::move(body);
  o.headers = std::move(headers);
  o.ca_file = std::move(ca_file);
  return o;
}

// One easy handle; reusing it reuses the connection (keep-alive).
class Curl {
 public:
  Curl() : h_(curl_easy_init()) {}
  ~Curl() { curl_easy_cleanup(h_); }
  Curl(const Curl&) = delete;
  Curl& operator=(const Curl&) = delete;

  // Sets the options again for each call because the handle keeps them between transfers.
  // CURLOPT_CAINFO is the exception: with an empty ca_file, the value from an earlier call stays
  // in force.
  Reply Do(const std::string& url, const CurlOptions& o = {}) {
    Reply r;
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h_, CURLOPT_CUSTOMREQUEST, o.method.c_str());
    // CUSTOMREQUEST changes just the verb text. For HEAD, curl must also be told that no body
    // follows, or it would wait for the bytes Content-Length announces.
    curl_easy_setopt(h_, CURLOPT_NOBODY, o.method == "HEAD" ? 1L : 0L);
    curl_easy_setopt(h_, CURLOPT_HTTP_VERSION, o.http_version);
    // Bypasses any proxy set in the environment, so loopback requests go straight to the server.
    curl_easy_setopt(h_, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h_, CURLOPT_TIMEOUT, 30L);
    // POST and PUT take this branch even with an empty body, so that they still send
    // Content-Length: 0. curl doesn't copy POSTFIELDS; o.body has to stay alive until the transfer
    // ends. The explicit size lets the body contain NUL bytes.
    if (!o.body.empty() || o.method == "POST" || o.method == "PUT") {
      curl_easy_setopt(h_, CURLOPT_POSTFIELDS, o.body.data());
      curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE, static_cast<long>(o.body.size()));
    } else {
      curl_easy_setopt(h_, CURLOPT_POSTFIELDS, nullptr);
      // Puts a reused handle back into GET mode after an earlier request with a body.
      if (o.method == "GET") curl_easy_setopt(h_, CURLOPT_HTTPGET, 1L);
    }
    curl_slist* list = nullptr;
    for (const auto& h : o.headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, list);
    if (!o.ca_file.empty()) curl_easy_setopt(h_, CURLOPT_CAINFO, o.ca_file.c_str());
    curl_easy_setopt(h_, CURLOPT_HTTP_CONTENT_DECODING, o.raw_encoding ? 0L : 1L);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &Curl::OnBody);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(h_, CURLOPT_HEADERFUNCTION, &Curl::OnHeader);
    curl_easy_setopt(h_, CURLOPT_HEADERDATA, &r.headers);
    CURLcode code = curl_easy_perform(h_);
    // curl reads the list during the transfer without copying it, so it can be freed only after
    // perform.
    curl_slist_free_all(list);
    if (code != CURLE_OK) r.error = curl_easy_strerror(code);
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &r.status);
    return r;
  }

 private:
  // Static because libcurl takes a plain C function pointer. It may run many times per reply, so
  // it appends; returning anything but the full byte count would make curl abort the transfer.
  static size_t OnBody(char* p, size_t s, size_t n, void* ud) {
    static_cast<std::string*>(ud)->append(p, s * n);
    return s * n;
  }
  // Called once per header line, line ending included. "Content-Type: text/html\r\n" is stored as
  // the pair "Content-Type" and "text/html"; the closing blank line has no colon and adds nothing.
  static size_t OnHeader(char* p, size_t s, size_t n, void* ud) {
    std::string line(p, s * n);
    auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(ud);
    if (line.rfind("HTTP/", 0) == 0) headers->clear();  // a new reply (after 100 Continue)
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
      headers->emplace_back(line.substr(0, colon), value);
    }
    return s * n;
  }
  CURL* h_;
};

// Uses a new handle, and so a new connection, per call. The verb still comes from o.method.
inline Reply Get(const std::string& url, const CurlOptions& o = {}) {
  Curl c;
  return c.Do(url, o);
}

// A blocking socket for sending bytes curl would never send.
class RawConn {
 public:
  // connect false: the socket is opened now and connected by Connect() (a test that leaves the
  // process no descriptor in between).
  explicit RawConn(uint16_t port, bool connect = true) : socket_(io_), port_(port) {
    socket_.open(boost::asio::ip::tcp::v4());
    if (connect) Connect();
  }
  void Connect() { socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port_}); }
  // Blocks until all the bytes are written, and throws on a socket error.
  void Send(std::string_view bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }
  // Everything until the peer closes (or 10 s pass: the test then fails on the content).
  std::string ReadAll() {
    std::string out;
    char buf[4096];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Non-blocking mode makes an idle read return would_block, so the loop gets control back. The
    // socket stays in this mode afterwards, so do the sending first.
    socket_.non_blocking(true);
    while (std::chrono::steady_clock::now() < deadline) {
      boost::system::error_code ec;
      size_t n = socket_.read_some(boost::asio::buffer(buf), ec);
      if (ec == boost::asio::error::would_block) {
        socket_.wait(boost::asio::ip::tcp::socket::wait_read, ec);
        continue;
      }
      // End of stream and a connection reset both end the loop, and the bytes read so far are
      // returned.
      if (ec) break;
      out.append(buf, n);
    }
    return out;
  }
  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  // Declared before socket_, which is built from it and must be destroyed first.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  uint16_t port_;
};

// Waits for a condition with a deadline; the caller asserts on the result.
class Waiter {
 public:
  // Runs change under the same mutex that WaitFor holds while testing its predicate, so an update
  // can't slip in between the test and the sleep. change must not call back into this Waiter: the
  // mutex isn't recursive.
  void Notify(std::function<void()> change) {
    std::lock_guard lock(mu_);
    change();
    cv_.notify_all();
  }
  // Returns at once if pred already holds; otherwise the result is pred's value at wake-up or at
  // the deadline. pred runs with the mutex held.
  bool WaitFor(const std::function<bool()>& pred,
               std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, deadline, pred);
  }
  // For reading the guarded state outside a predicate. Release it before calling Notify or
  // WaitFor, which lock it themselves.
  std::mutex& mu() { return mu_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

// A self-signed P-256 certificate for "localhost"/127.0.0.1, written as PEM files.
struct SelfSignedCert {
  std::string dir, cert_file, key_file;
  SelfSignedCert() {
    // The process id separates test binaries running in parallel, and the counter separates
    // certificates within one process.
    dir = std::filesystem::temp_directory_path() /
          ("lomvira-cert-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(dir);
    cert_file = dir + "/cert.pem";
    key_file = dir + "/key.pem";
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    // Versions are encoded from zero, so 2 means X.509 v3, which extensions require.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // Starts an hour in the past to tolerate clock differences, and ends a day from now.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // Issuer equals subject, which makes the certificate self-issued. The name is copied, so the
    // CN has to be added first.
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* ext =
        X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    // Adds a copy, so the local extension is still ours to free.
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
    // Marks the certificate as a CA, so cert_file can also serve as the client's ca_file.
    X509_EXTENSION* bc =
        X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    X509_add_ext(x, bc, -1);
    X509_EXTENSION_free(bc);
    // The signature covers all the fields and extensions above, so it has to come after them.
    X509_sign(x, key, EVP_sha256());
    FILE* f = std::fopen(cert_file.c_str(), "w");
    PEM_write_X509(f, x);
    std::fclose(f);
    f = std::fopen(key_file.c_str(), "w");
    // No cipher and no passphrase: the key is written unencrypted and loads without a prompt.
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509_free(x);
    EVP_PKEY_free(key);
  }
  // Deletes both PEM files with the directory, so keep this object alive until nothing needs to
  // load them.
  ~SelfSignedCert() { std::filesystem::remove_all(dir); }
  // A function-local static gives one shared counter without a separate definition in a source
  // file.
  static int& counter() {
    static int n = 0;
    return n;
  }
};

}  // namespace platform::http::test
