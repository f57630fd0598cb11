/*
 * Runs an HTTP/1.1 server inside the test process and splits multipart bodies into their parts.
 * Start sets up the listener, arms the first accept and spawns an I/O thread that handles accepts;
 * Launch then gives each connection its own thread, where Serve reads a request, calls the handler
 * and writes the reply in a blocking loop. Connection threads and Stop share a mutex-guarded table
 * of open descriptors, through which Stop wakes blocked reads. Destroying the Server runs Stop,
 * which joins the I/O thread and then the connection threads before the state they use goes away.
 * ParseMultipart needs no server, just a Request value.
 */
#include "tests/support/http_test_server/http_test_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "tests/support/tls_cert/tls_cert.h"

namespace http_test_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using unix_socket = asio::local::stream_protocol;
using platform::ErrorKind;
using platform::Fail;
using platform::Result;

namespace {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The cast matters because std::tolower is undefined for negative values, which a plain char
    // can hold for bytes above 127.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// The result is a view into the caller's storage, so it must not outlive the string passed in.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Returns a copy, and an empty string both for an absent header and for one with an empty value.
// Request headers and multipart part headers both go through here.
std::string FirstHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (EqualsIgnoreCase(k, name)) return v;
  return {};
}

}  // namespace

// ---- Request / Response ---------------------------------------------------------------------

std::string Request::Header(std::string_view name) const { return FirstHeader(headers, name); }

std::vector<std::string> Request::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (EqualsIgnoreCase(k, name)) out.push_back(v);
  return out;
}

Response Response::Text(int status, std::string body, std::string content_type) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

Response Response::Json(int status, std::string body) {
  return Text(status, std::move(body), "application/json");
}

// ---- Server ---------------------------------------------------------------------------------

struct Server::Impl {
  // Runs on connection threads without a lock held, so calls for different connections can
  // overlap.
  Handler handler;
  Options options;
  // Declared before the acceptors so that it is destroyed after them; they must not outlive their
  // context.
  asio::io_context io;
  std::optional<tcp::acceptor> tcp_acceptor;
  std::optional<unix_socket::acceptor> unix_acceptor;
  // Filled in before the I/O thread starts, then shared by the TLS streams of the connection
  // threads.
  std::optional<asio::ssl::context> tls;
  std::thread io_thread;
  int port = 0;
  std::string ca_file;

  // Also the source of connection ids: the incremented value becomes the id, so the first
  // connection is 1.
  std::atomic<std::size_t> accepted{0};
  std::atomic<std::size_t> requests{0};

  // Open connections by id, so Stop can wake their blocking reads.
  std::mutex mutex;
  // Guarded by the mutex, like the two containers below. Once true, Launch starts no more threads.
  bool stopping = false;
  std::map<std::size_t, int> open_fds;
  std::vector<std::thread> threads;

  void AcceptTcp() {
    tcp_acceptor->async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;  // closed by Stop
      Launch(std::move(socket));
      AcceptTcp();
    });
  }

  void AcceptUnix() {
    unix_acceptor->async_accept([this](boost::system::error_code ec, unix_socket::socket socket) {
      if (ec) return;
      Launch(std::move(socket));
      AcceptUnix();
    });
  }

  template <class Socket>
  void Launch(Socket socket) {
    std::lock_guard lock(mutex);
    // Returning here destroys the socket and so closes the connection. As Stop sets the flag and
    // shuts the descriptors down under the same lock, a connection is either in the table and gets
    // woken, or is dropped here.
    if (stopping) return;
    const std::size_t id = ++accepted;
    // Recorded before the thread exists, so the thread's Forget cannot run ahead of the insertion.
    open_fds[id] = socket.native_handle();
    threads.emplace_back([this, id, s = std::move(socket)]() mutable {
      // TLS applies to TCP connections alone; over a Unix socket the options' TLS setting leaves
      // the traffic plain.
      if constexpr (std::is_same_v<Socket, tcp::socket>) {
        if (tls) {
          asio::ssl::stream<tcp::socket> stream(std::move(s), *tls);
          boost::system::error_code ec;
          stream.handshake(asio::ssl::stream_base::server, ec);
          if (!ec) Serve(stream, id, true);
          // Must stay inside this scope: the stream owns the descriptor and closes it when the
          // scope ends.
          Forget(id);
          return;
        }
      }
      Serve(s, id, false);
      Forget(id);
    });
  }

  // Called before the connection's socket closes, so Stop never touches a reused descriptor.
  void Forget(std::size_t id) {
    std::lock_guard lock(mutex);
    open_fds.erase(id);
  }

  template <class Stream>
  void Serve(Stream& stream, std::size_t id, bool is_tls) {
    // Lives across requests because a read may take in bytes of the next one; a buffer per request
    // would lose them.
    beast::flat_buffer buffer;
    for (;;) {
      boost::system::error_code ec;
      // A parser handles a single message, so each round of the loop needs a new one.
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(options.max_request_body);
      bhttp::read_header(stream, buffer, parser, ec);
      if (ec) return;
      // Such a client may hold its body back until it sees the interim reply, so the header is
      // read on its own first and the 100 goes out before the body read.
      if (EqualsIgnoreCase(parser.get()[bhttp::field::expect], "100-continue")) {
        bhttp::response<bhttp::empty_body> cont(bhttp::status::continue_, 11);
        bhttp::write(stream, cont, ec);
        if (ec) return;
      }
      bhttp::read(stream, buffer, parser, ec);
      if (ec == bhttp::error::body_limit) {
        bhttp::response<bhttp::string_body> res(bhttp::status::payload_too_large, 11);
        // The rest of the oversized body may still be unread, and on a kept-alive connection it
        // would be taken for the next request.
        res.keep_alive(false);
        res.prepare_payload();
        bhttp::write(stream, res, ec);
        return;
      }
      if (ec) return;

      const auto& msg = parser.get();
      Request req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      const auto q = req.target.find('?');
      // For "/a/b?x=1" q is 4, giving path "/a/b" and query "x=1". Without a '?' q is npos, so
      // substr yields the whole target and the query stays empty.
      req.path = req.target.substr(0, q);
      if (q != std::string::npos) req.query = req.target.substr(q + 1);
      for (const auto& f : msg) req.headers.emplace_back(f.name_string(), f.value());
      req.body = msg.body();
      req.connection = id;
      req.tls = is_tls;
      // Counted before the handler runs, so a test can see a request whose handler is still
      // blocked.
      ++requests;

      Response out;
      try {
        out = handler(req);
      } catch (const std::exception& e) {
        out = Response::Text(500, e.what());
      }

      if (out.close_without_reply) return;

      bhttp::response<bhttp::string_body> res;
      res.version(11);
      res.result(static_cast<unsigned>(out.status));
      // Starts from what the client asked for; a "Connection: close" header from the handler can
      // only turn it off.
      bool keep_alive = msg.keep_alive();
      for (const auto& [k, v] : out.headers) {
        if (EqualsIgnoreCase(k, "Connection") && EqualsIgnoreCase(v, "close")) keep_alive = false;
        // insert keeps repeated names, so a handler can send several Set-Cookie headers; set would
        // leave just the last.
        res.insert(k, v);
      }
      res.body() = std::move(out.body);
      res.keep_alive(keep_alive);
      // Computes Content-Length from the body, so it has to come after the body is set and before
      // a HEAD reply drops it.
      res.prepare_payload();
      if (req.method == "HEAD") res.body().clear();  // the length stays that of the GET body
      bhttp::write(stream, res, ec);
      if (ec || !keep_alive) return;
    }
  }

  // The order matters: wake the connections, end accepting, join the I/O thread, then join the
  // connection threads. A handler that is still blocked holds up the last step.
  void Stop() {
    std::vector<std::thread> to_join;
    {
      std::lock_guard lock(mutex);
      stopping = true;
      // Wakes connection threads blocked in a read; their sockets close on their own thread.
      for (const auto& [id, fd] : open_fds) ::shutdown(fd, SHUT_RDWR);
    }
    // Posted so that the acceptors are closed on the thread that uses them. Closing fails the
    // pending accept, which is not armed again, and run() returns for lack of work.
    asio::post(io, [this] {
      boost::system::error_code ec;
      if (tcp_acceptor) tcp_acceptor->close(ec);
      if (unix_acceptor) unix_acceptor->close(ec);
    });
    if (io_thread.joinable()) io_thread.join();
    {
      // With the I/O thread joined, Launch can add nothing more, so this takes the complete list.
      // The joins happen after the lock is released because each thread needs the mutex in Forget
      // before it can finish.
      std::lock_guard lock(mutex);
      to_join.swap(threads);
    }
    for (auto& t : to_join) t.join();
    if (!ca_file.empty()) std::remove(ca_file.c_str());
    if (!options.unix_socket_path.empty()) std::remove(options.unix_socket_path.c_str());
  }
};

Result<std::unique_ptr<Server>> Server::Start(Handler handler, Options options) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  impl->options = std::move(options);
  boost::system::error_code ec;

  if (impl->options.tls) {
    auto material = tls_cert::MakeSelfSigned(impl->options.tls->host_name);
    if (!material) return Fail(material.error().Wrap("test certificate"));
    auto path = tls_cert::WriteTempFile(material->cert_pem, "http_test_server_");
    if (!path) return Fail(path.error().Wrap("test certificate"));
    impl->ca_file = *path;
    impl->tls.emplace(asio::ssl::context::tls_server);
    impl->tls->use_certificate_chain(asio::buffer(material->cert_pem), ec);
    if (!ec)
      impl->tls->use_private_key(asio::buffer(material->key_pem), asio::ssl::context::pem, ec);
    if (ec) {
      // No Server exists yet on a failure path, so Stop will not delete the file; the listen
      // failures below do the same.
      std::remove(impl->ca_file.c_str());
      return Fail("test server: TLS set-up: " + ec.message());
    }
  }

  if (!impl->options.unix_socket_path.empty()) {
    // Binding a Unix socket fails when the path already exists, for example after an earlier run.
    std::remove(impl->options.unix_socket_path.c_str());
    impl->unix_acceptor.emplace(impl->io);
    unix_socket::endpoint ep(impl->options.unix_socket_path);
    impl->unix_acceptor->open(ep.protocol(), ec);
    // Each step runs only if the one before succeeded, so ec keeps the first error for the
    // message.
    if (!ec) impl->unix_acceptor->bind(ep, ec);
    if (!ec) impl->unix_acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      if (!impl->ca_file.empty()) std::remove(impl->ca_file.c_str());
      return Fail("test server: listen on " + impl->options.unix_socket_path + ": " + ec.message(),
                  ErrorKind::kUnavailable);
    }
    impl->AcceptUnix();
  } else {
    impl->tcp_acceptor.emplace(impl->io);
    // Port 0 lets the system choose a free port; the real number can be read back only once the
    // socket is bound.
    tcp::endpoint ep(asio::ip::address_v4::loopback(), 0);
    impl->tcp_acceptor->open(ep.protocol(), ec);
    if (!ec) impl->tcp_acceptor->bind(ep, ec);
    if (!ec) impl->tcp_acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      if (!impl->ca_file.empty()) std::remove(impl->ca_file.c_str());
      return Fail("test server: listen on 127.0.0.1: " + ec.message(), ErrorKind::kUnavailable);
    }
    impl->port = impl->tcp_acceptor->local_endpoint().port();
    impl->AcceptTcp();
  }

  Impl* raw = impl.get();
  // Started after the first accept is armed, as run() would return at once with no work pending.
  // The raw pointer stays valid when impl moves into the Server, since the move transfers
  // ownership without relocating the Impl.
  impl->io_thread = std::thread([raw] { raw->io.run(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { impl_->Stop(); }

int Server::port() const { return impl_->port; }

std::string Server::base_url() const {
  // Tested before TLS, because a Unix socket has no port and is served in plain text.
  if (impl_->unix_acceptor) return "http://localhost";
  if (impl_->tls)
    return "https://" + impl_->options.tls->host_name + ":" + std::to_string(impl_->port);
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

const std::string& Server::ca_file() const { return impl_->ca_file; }
const std::string& Server::unix_socket_path() const { return impl_->options.unix_socket_path; }
std::size_t Server::accepted_connections() const { return impl_->accepted.load(); }
std::size_t Server::requests() const { return impl_->requests.load(); }

// ---- multipart ------------------------------------------------------------------------------

namespace {

// The value of `key` in "type; key=value; key2="quoted"", "" when absent.
std::string Parameter(std::string_view header, std::string_view key) {
  std::size_t pos = header.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = header.substr(pos + 1);
    std::size_t end = rest.find(';');
    std::string_view item = Trim(rest.substr(0, end));
    // Advanced before the continue below so that a skipped item still makes progress. end counts
    // from pos + 1, hence the sum: in "t; a=1; b=2" pos is 1 and end is 4, so the next ';' is at
    // 6.
    pos = end == std::string_view::npos ? end : pos + 1 + end;
    auto eq = item.find('=');
    if (eq == std::string_view::npos || !EqualsIgnoreCase(Trim(item.substr(0, eq)), key)) continue;
    std::string_view value = Trim(item.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
  }
  return {};
}

// Tells a parameter that is present but empty from one that is absent, which Parameter reports
// alike as "".
bool HasParameter(std::string_view header, std::string_view key) {
  std::size_t pos = header.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = header.substr(pos + 1);
    std::size_t end = rest.find(';');
    std::string_view item = Trim(rest.substr(0, end));
    auto eq = item.find('=');
    if (eq != std::string_view::npos && EqualsIgnoreCase(Trim(item.substr(0, eq)), key)) {
      return true;
    }
    pos = end == std::string_view::npos ? end : pos + 1 + end;
  }
  return false;
}

}  // namespace

Result<std::vector<MultipartPart>> ParseMultipart(const Request& request) {
  const std::string content_type = request.Header("Content-Type");
  if (!Trim(content_type).starts_with("multipart/form-data")) {
    return Fail("multipart: Content-Type is \"" + content_type + "\"", ErrorKind::kInvalidInput);
  }
  const std::string boundary = Parameter(content_type, "boundary");
  if (boundary.empty()) return Fail("multipart: no boundary", ErrorKind::kInvalidInput);

  const std::string_view body = request.body;
  const std::string delimiter = "--" + boundary;
  const std::string next_delimiter = "\r\n" + delimiter;
  // Searched without a leading CRLF because the body may begin with the delimiter; text before it
  // is skipped.
  std::size_t pos = body.find(delimiter);
  if (pos == std::string_view::npos) {
    return Fail("multipart: boundary not found", ErrorKind::kInvalidInput);
  }
  pos += delimiter.size();

  std::vector<MultipartPart> parts;
  for (;;) {
    // From the second round on, pos follows a delimiter already known to end in CRLF or "--", so
    // the malformed case below can arise only for the first one.
    if (body.substr(pos, 2) == "--") return parts;  // closing delimiter
    if (body.substr(pos, 2) != "\r\n") {
      return Fail("multipart: malformed delimiter line", ErrorKind::kInvalidInput);
    }
    pos += 2;
    const std::size_t headers_end = body.find("\r\n\r\n", pos);
    if (headers_end == std::string_view::npos) {
      return Fail("multipart: part headers not terminated", ErrorKind::kInvalidInput);
    }
    MultipartPart part;
    std::string_view head = body.substr(pos, headers_end - pos);
    while (!head.empty()) {
      std::size_t eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      // The blank line was cut off with headers_end, so the last header has no CRLF; eol is then
      // npos and the loop ends.
      head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
      auto colon = line.find(':');
      if (colon == std::string_view::npos) {
        return Fail("multipart: malformed part header", ErrorKind::kInvalidInput);
      }
      part.headers.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
    }
    const std::string disposition = FirstHeader(part.headers, "Content-Disposition");
    part.name = Parameter(disposition, "name");
    // filename="" gives an empty string, while a part without the parameter keeps nullopt, so
    // callers can tell an empty file name from an ordinary field.
    if (HasParameter(disposition, "filename")) part.filename = Parameter(disposition, "filename");
    part.content_type = FirstHeader(part.headers, "Content-Type");

    pos = headers_end + 4;
    // A delimiter counts only when its line ends there ("--b" then CRLF, or "--b--").
    std::size_t end = body.find(next_delimiter, pos);
    // With boundary "b", data holding CRLF and "--bc" matches the search, but the two characters
    // after it start with "c", so the search resumes one byte later and the text stays in the
    // data.
    while (end != std::string_view::npos) {
      std::string_view after = body.substr(end + next_delimiter.size(), 2);
      if (after == "\r\n" || after == "--") break;
      end = body.find(next_delimiter, end + 1);
    }
    if (end == std::string_view::npos) {
      return Fail("multipart: part not terminated", ErrorKind::kInvalidInput);
    }
    // The CRLF before the delimiter belongs to the delimiter and is left out; when it directly
    // follows the headers, end equals pos and the data is empty.
    part.data = std::string(body.substr(pos, end - pos));
    parts.push_back(std::move(part));
    pos = end + next_delimiter.size();
  }
}

}  // namespace http_test_server
