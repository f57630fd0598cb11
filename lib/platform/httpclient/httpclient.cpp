#include "lib/platform/httpclient/httpclient.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <strings.h>

#include <array>
#include <mutex>

namespace platform::httpclient {

namespace {

// ---- libcurl plumbing -------------------------------------------------------------------------

std::once_flag global_init_once;
CURLcode global_init_code = CURLE_OK;

// curl_global_init is not thread-safe and must run before any other curl call.
CURLcode EnsureGlobalInit() {
  std::call_once(global_init_once,
                 [] { global_init_code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return global_init_code;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
using Mime = std::unique_ptr<curl_mime, MimeDeleter>;

bool Append(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  list.release();
  list.reset(next);
  return true;
}

// RFC 9110 token characters: what a method or a header name may hold.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos)
      continue;
    return false;
  }
  return true;
}

// A CR or LF inside a value would let it start a header (or a request) of its own.
bool IsSafeHeaderValue(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

ErrorKind KindOf(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::kTimeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
      return ErrorKind::kUnavailable;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return ErrorKind::kInvalidInput;
    default:
      return ErrorKind::kOther;
  }
}

// curl's reason: the code's text, then the error buffer's detail when it adds something.
Error CurlError(CURLcode code, const char* detail) {
  std::string message = curl_easy_strerror(code);
  std::string_view extra = Trim(detail != nullptr ? std::string_view(detail) : "");
  if (!extra.empty() && extra != message) message = fmt::format("{}: {}", message, extra);
  return Error(std::move(message), KindOf(code));
}

struct BodySink {
  std::string* body;
  std::size_t cap;
  const std::function<bool(std::string_view)>* consumer = nullptr;
  std::size_t received = 0;
  bool over_cap = false;
  bool consumer_stopped = false;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t n = size * count;
  if (n > sink->cap - sink->received) {
    sink->over_cap = true;
    return CURL_WRITEFUNC_ERROR;
  }
  sink->received += n;
  if (sink->consumer != nullptr && *sink->consumer) {
    if (!(*sink->consumer)(std::string_view(data, n))) {
      sink->consumer_stopped = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return n;
  }
  sink->body->append(data, n);
  return n;
}

// curl's progress callback: a non-zero return aborts the transfer.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* cancelled = static_cast<const std::function<bool()>*>(user);
  return (*cancelled)() ? 1 : 0;
}

// Reply header lines as they arrive; turned into Headers once the reply is complete.
using HeaderLines = std::vector<std::pair<std::string, std::string>>;

// Called once per header line, status lines included. A new status line (an interim 1xx reply
// before the final one) starts the header set again.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* lines = static_cast<HeaderLines*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    lines->clear();
  } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    // Obsolete line folding: the line continues the previous value.
    if (!lines->empty()) {
      lines->back().second += " ";
      lines->back().second += Trim(line);
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    lines->emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  }
  return n;
}

std::string ConnectToEntry(const AddressOverride& o) {
  const bool ipv6 = o.address.find(':') != std::string::npos;
  return fmt::format("{}:{}:{}:", o.host, o.port > 0 ? std::to_string(o.port) : "",
                     ipv6 ? "[" + o.address + "]" : o.address);
}

}  // namespace

// ---- Client -----------------------------------------------------------------------------------

struct Client::Shared {
  CURLcode init_code = CURLE_OK;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  Slist connect_to;

  std::mutex pool_mutex;
  std::vector<CURL*> idle;

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[data].unlock();
  }

  ~Shared() {
    for (CURL* h : idle) curl_easy_cleanup(h);
    if (share != nullptr) curl_share_cleanup(share);
  }
};

namespace {

// An easy handle borrowed from the pool. Giving it back resets its options (so it holds no
// pointer into a finished call) but keeps its live connections for the next call.
class Lease {
 public:
  Lease(std::mutex& mutex, std::vector<CURL*>& idle, std::size_t max_idle)
      : mutex_(mutex), idle_(idle), max_idle_(max_idle) {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        handle_ = idle_.back();  // the most recently used one: its connection is the warmest
        idle_.pop_back();
      }
    }
    if (handle_ == nullptr) handle_ = curl_easy_init();
  }
  ~Lease() {
    if (handle_ == nullptr) return;
    curl_easy_reset(handle_);
    {
      std::lock_guard lock(mutex_);
      if (idle_.size() < max_idle_) {
        idle_.push_back(handle_);
        return;
      }
    }
    curl_easy_cleanup(handle_);
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  CURL* get() const { return handle_; }

 private:
  std::mutex& mutex_;
  std::vector<CURL*>& idle_;
  std::size_t max_idle_;
  CURL* handle_ = nullptr;
};

}  // namespace

Client::Client(Options options)
    : options_(std::move(options)), shared_(std::make_unique<Shared>()) {
  shared_->init_code = EnsureGlobalInit();
  if (shared_->init_code != CURLE_OK) return;
  shared_->share = curl_share_init();
  if (shared_->share != nullptr) {
    curl_share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, &Shared::Lock);
    curl_share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, &Shared::Unlock);
    curl_share_setopt(shared_->share, CURLSHOPT_USERDATA, shared_.get());
    // Connections stay per handle: libcurl 7.88 does not support sharing its connection cache
    // between threads.
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  for (const AddressOverride& o : options_.address_overrides) {
    if (!Append(shared_->connect_to, ConnectToEntry(o))) break;
  }
}

Client::~Client() = default;

Result<Response> Client::Do(const Request& request) const {
  if (shared_->init_code != CURLE_OK) {
    return Fail(CurlError(shared_->init_code, nullptr).Wrap("curl_global_init"));
  }
  if (!IsToken(request.method)) {
    return Fail(fmt::format("invalid HTTP method \"{}\"", request.method),
                ErrorKind::kInvalidInput);
  }
  const auto connect_timeout = request.connect_timeout.value_or(options_.connect_timeout);
  const auto total_timeout = request.total_timeout.value_or(options_.total_timeout);
  // curl refuses a negative value and would keep "no limit" in its place.
  if (connect_timeout.count() < 0 || total_timeout.count() < 0) {
    return Fail("negative time-out", ErrorKind::kInvalidInput);
  }
  if (request.max_redirects < 0) return Fail("negative redirect count", ErrorKind::kInvalidInput);
  if (!request.multipart.empty() && !request.body.empty()) {
    return Fail("a request has either a body or multipart parts, not both",
                ErrorKind::kInvalidInput);
  }

  Slist header_list;
  for (const auto& [name, value] : request.headers.items()) {
    if (!IsToken(name)) {
      return Fail(fmt::format("invalid header name \"{}\"", name), ErrorKind::kInvalidInput);
    }
    if (!IsSafeHeaderValue(value)) {
      return Fail(fmt::format("invalid value for header \"{}\"", name), ErrorKind::kInvalidInput);
    }
    // "Name;" is curl's way to send a header with an empty value.
    if (!Append(header_list, value.empty() ? name + ";" : name + ": " + value)) {
      return Fail("out of memory building the request headers");
    }
  }
  const bool sends_body = !request.multipart.empty() || !request.body.empty() ||
                          request.method == "POST" || request.method == "PUT" ||
                          request.method == "PATCH";
  if (sends_body && request.method != "HEAD") {
    // curl would otherwise wait for a "100 Continue" before larger bodies, which many servers
    // never send, and label a plain body as a form.
    if (!request.headers.Has("Expect")) Append(header_list, "Expect:");
    if (request.multipart.empty() && !request.headers.Has("Content-Type")) {
      Append(header_list, "Content-Type:");
    }
  }

  // Declared before the lease: the handle is reset before these go.
  Mime mime;
  Response response;
  HeaderLines header_lines;
  BodySink sink{&response.body, request.max_body_bytes.value_or(options_.max_body_bytes),
                &request.body_consumer};
  char error_buffer[CURL_ERROR_SIZE] = {};

  Lease lease(shared_->pool_mutex, shared_->idle, options_.max_idle_handles);
  CURL* h = lease.get();
  if (h == nullptr) return Fail("curl_easy_init failed");

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  // Time-outs must not use signals: calls run on many threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // URLs may come from outside (playlist links, configured endpoints): never file:// and friends.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  if (request.max_redirects > 0) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
    // A secure source must not be downgraded by its redirect.
    const bool secure =
        request.url.size() >= 8 && strncasecmp(request.url.c_str(), "https://", 8) == 0;
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  }
  if (shared_->share != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(total_timeout.count()));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file.c_str());
  if (shared_->connect_to) curl_easy_setopt(h, CURLOPT_CONNECT_TO, shared_->connect_to.get());
  if (!options_.unix_socket_path.empty()) {
    curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, options_.unix_socket_path.c_str());
  }
  if (header_list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  if (request.basic_auth) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(h, CURLOPT_USERNAME, request.basic_auth->user.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, request.basic_auth->password.c_str());
  }

  if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (!request.multipart.empty()) {
    mime.reset(curl_mime_init(h));
    if (!mime) return Fail("out of memory building the multipart body");
    for (const MultipartPart& p : request.multipart) {
      curl_mimepart* part = curl_mime_addpart(mime.get());
      if (part == nullptr) return Fail("out of memory building the multipart body");
      curl_mime_name(part, p.name.c_str());
      curl_mime_data(part, p.data.data(), p.data.size());
      if (p.filename) curl_mime_filename(part, p.filename->c_str());
      if (!p.content_type.empty()) curl_mime_type(part, p.content_type.c_str());
    }
    curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
    if (request.method != "POST") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  } else if (sends_body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    if (request.method != "POST") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  } else if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &header_lines);

  if (request.cancelled) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &request.cancelled);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }

  const CURLcode code = curl_easy_perform(h);
  if (code == CURLE_ABORTED_BY_CALLBACK && request.cancelled) return Fail("call cancelled");
  if (sink.consumer_stopped) return Fail("reply body consumer stopped");
  if (sink.over_cap) {
    return Fail(fmt::format("reply body exceeds the limit of {} bytes", sink.cap));
  }
  if (code != CURLE_OK) {
    Error e = CurlError(code, error_buffer);
    // curl names the URL's host and port even when it dialled the socket file.
    if (!options_.unix_socket_path.empty()) {
      e = std::move(e).Wrap("Unix socket " + options_.unix_socket_path);
    }
    return Fail(std::move(e));
  }

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  for (auto& [name, value] : header_lines) response.headers.Add(std::move(name), std::move(value));
  return response;
}

}  // namespace platform::httpclient
