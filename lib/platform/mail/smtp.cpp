/*
 * Delivers one message over SMTP on a non-blocking socket. SendMail drives a Session through
 * connecting, greeting, TLS, optional authentication and sending, and stops at the first step that
 * fails. Session speaks in commands and replies, while Conn below it moves bytes, plain or
 * encrypted, and bounds its waits with deadlines. The extension map from the latest EHLO decides
 * whether TLS, AUTH and the MAIL options are used, so the order of the steps matters.
 */
#include "lib/platform/mail/smtp.h"

#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "lib/platform/crypto/crypto.h"
#include "lib/platform/log/log.h"
#include "lib/platform/mail/reply.h"

namespace platform::mail {

namespace {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// A reply line longer than this is no SMTP server (RFC 5321 allows 512 octets).
constexpr std::size_t kMaxReplyLine = 64 * 1024;
// The name we give ourselves in EHLO/HELO.
constexpr std::string_view kClientName = "localhost";

// Takes the oldest queued error as text and empties the queue, so a second call for the same
// failure finds nothing and gives "unknown TLS error".
std::string OpenSslReason() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// OpenSSL writes to the socket with write(), which raises SIGPIPE when the peer has gone; the
// daemon must not die of a dropped mail server. Blocks SIGPIPE on this thread while a TLS call
// runs and swallows one raised meanwhile.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    // Remembers whether a SIGPIPE was already waiting; that one belongs to someone else and must
    // not be swallowed by the destructor.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~SigpipeBlock() {
    if (!was_pending_) {
      sigset_t pending;
      sigemptyset(&pending);
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        timespec zero{};
        // The zero time-out makes this take the pending signal without ever waiting. It must
        // happen before the old mask returns, or the signal would be delivered at that moment.
        sigtimedwait(&set_, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t set_;
  sigset_t old_;
  bool was_pending_ = false;
};

Error Closed() { return Error("connection closed by the server", ErrorKind::kUnavailable); }

// A non-blocking socket, plain or TLS, whose every wait has a deadline.
class Conn {
 public:
  Conn() = default;
  ~Conn() {
    // The members start out null or -1, so a connection that got only part of the way is released
    // correctly too.
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool tls() const { return ssl_ != nullptr; }

  // Tries the resolved addresses in turn until one connects. On failure the error of the last
  // address tried is returned, and fd_ is -1 again.
  Result<void> Dial(const std::string& host, int port, std::chrono::milliseconds timeout) {
    const std::string where = fmt::format("{}:{}", host, port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
      return Fail(Error(fmt::format("connect to {}: {}", where, gai_strerror(rc)),
                        ErrorKind::kUnavailable));
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, &freeaddrinfo);
    // One deadline for all addresses together, counted from the end of the name lookup; an address
    // does not get a fresh time-out of its own.
    const Deadline deadline = Clock::now() + timeout;
    Error last(fmt::format("connect to {}: no address", where), ErrorKind::kUnavailable);
    for (addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
      int fd =
          ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
      if (fd < 0) {
        last = Error(fmt::format("connect to {}: {}", where, std::strerror(errno)),
                     ErrorKind::kUnavailable);
        continue;
      }
      fd_ = fd;
      auto done = ConnectOne(a, deadline);
      if (done) return Ok();
      ::close(fd_);
      fd_ = -1;
      last = std::move(done.error()).Wrap(fmt::format("connect to {}", where));
      // The shared deadline has passed, so the remaining addresses would have no time left.
      if (last.Is(ErrorKind::kTimeout)) break;
    }
    return Fail(std::move(last));
  }

  // Returns only when all of the data is written or an error occurs. The deadline is looked at
  // when the socket is not ready, not before each write.
  Result<void> Write(std::string_view data, Deadline deadline) {
    while (!data.empty()) {
      if (ssl_ != nullptr) {
        SigpipeBlock block;
        // SSL_get_error also looks at this thread's error queue, so an old entry left there would
        // make it misjudge the call that follows.
        ERR_clear_error();
        // SSL_write takes an int length, hence the cap of 1 MiB per call. After a wait the call
        // must be repeated with the same data, which holds because `data` only advances on
        // success.
        int n = SSL_write(ssl_, data.data(),
                          static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
        if (n > 0) {
          data.remove_prefix(static_cast<std::size_t>(n));
          continue;
        }
        // A TLS write may need to read first, so the error decides which direction to wait for.
        auto waited = WaitSsl(SSL_get_error(ssl_, n), deadline);
        if (!waited) return waited;
        continue;
      }
      // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE, so this path
      // needs no SigpipeBlock.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return SocketError();
      auto waited = Wait(POLLOUT, deadline);
      if (!waited) return waited;
    }
    return Ok();
  }

  // One line without its CR LF.
  Result<std::string> ReadLine(Deadline deadline) {
    for (;;) {
      // Looks in the buffer before reading, because one read may bring several lines; whatever
      // follows the newline stays for the next call.
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      // Reached only when no newline is buffered. At exactly 65536 bytes one more chunk is still
      // read, so the buffer peaks at 65536 + 4096 = 69632 bytes.
      if (buf_.size() > kMaxReplyLine) return Fail("reply line too long");
      char chunk[4096];
      if (ssl_ != nullptr) {
        SigpipeBlock block;
        ERR_clear_error();
        int n = SSL_read(ssl_, chunk, sizeof chunk);
        if (n > 0) {
          buf_.append(chunk, static_cast<std::size_t>(n));
          continue;
        }
        int err = SSL_get_error(ssl_, n);
        // Covers both an orderly TLS shutdown and a connection that ends without one; neither can
        // bring another line.
        if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) {
          return Fail(Closed());
        }
        auto waited = WaitSsl(err, deadline);
        if (!waited) return Fail(std::move(waited.error()));
        continue;
      }
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        buf_.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) return Fail(Closed());
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(SocketError().error());
      auto waited = Wait(POLLIN, deadline);
      if (!waited) return Fail(std::move(waited.error()));
    }
  }

  // Client side of TLS over the open connection; the certificate must name `host`.
  Result<void> StartTls(const std::string& host, const std::string& ca_file, Deadline deadline) {
    // Bytes the server sent before our handshake would be read as TLS records: refuse them.
    if (!buf_.empty()) return Fail("data after the STARTTLS reply");
    // Both TLS objects go straight into members, so the early returns below leave their release to
    // the destructor.
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (ctx_ == nullptr) return Fail(OpenSslReason());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    // With SSL_VERIFY_PEER the handshake itself fails on a certificate that does not verify, so no
    // later check is needed.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    // A given CA file is used instead of the system's certificates, not in addition to them.
    int loaded = ca_file.empty() ? SSL_CTX_set_default_verify_paths(ctx_)
                                 : SSL_CTX_load_verify_locations(ctx_, ca_file.c_str(), nullptr);
    if (loaded != 1) {
      return Fail(ca_file.empty()
                      ? "cannot load the system's trusted certificates: " + OpenSslReason()
                      : "cannot load CA file " + ca_file + ": " + OpenSslReason());
    }
    ssl_ = SSL_new(ctx_);
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) return Fail(OpenSslReason());
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
      // Not an IP address: a DNS name, also sent as SNI.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1 ||
          SSL_set_tlsext_host_name(ssl_, host.c_str()) != 1) {
        return Fail("invalid server name for TLS: " + host);
      }
    }
    for (;;) {
      SigpipeBlock block;
      ERR_clear_error();
      // On a non-blocking socket the handshake takes several calls; each one continues where the
      // last stopped once the socket is ready.
      int rc = SSL_connect(ssl_);
      if (rc == 1) return Ok();
      int err = SSL_get_error(ssl_, rc);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        auto waited = Wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
        if (!waited) return waited;
        continue;
      }
      // A bad certificate otherwise shows up as a general handshake error; the verify result adds
      // the actual cause, such as an expired certificate.
      long verify = SSL_get_verify_result(ssl_);
      std::string reason = OpenSslReason();
      if (verify != X509_V_OK) {
        reason += fmt::format(" ({})", X509_verify_cert_error_string(verify));
      } else if (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_ZERO_RETURN) {
        reason = "connection closed during the handshake";
      }
      return Fail("TLS handshake: " + reason);
    }
  }

 private:
  Result<void> ConnectOne(const addrinfo* a, Deadline deadline) {
    if (::connect(fd_, a->ai_addr, a->ai_addrlen) == 0) return Ok();
    // In both cases the connection attempt goes on in the background, so it is waited for and not
    // started again.
    if (errno != EINPROGRESS && errno != EINTR) return SocketError();
    auto waited = Wait(POLLOUT, deadline);
    if (!waited) return waited;
    int err = 0;
    socklen_t len = sizeof err;
    // Becoming writable only means the attempt has ended; SO_ERROR tells whether it succeeded.
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return SocketError();
    if (err != 0) return Fail(Error(std::strerror(err), ErrorKind::kUnavailable));
    return Ok();
  }

  Result<void> SocketError() const {
    return Fail(Error(std::strerror(errno), ErrorKind::kUnavailable));
  }

  // Success means the socket is ready and the caller should repeat its TLS call; anything but a
  // wish to read or write becomes an error.
  Result<void> WaitSsl(int ssl_error, Deadline deadline) {
    if (ssl_error == SSL_ERROR_WANT_READ) return Wait(POLLIN, deadline);
    if (ssl_error == SSL_ERROR_WANT_WRITE) return Wait(POLLOUT, deadline);
    // An empty queue means the failure came from the system call, so errno holds the reason.
    if (ssl_error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      if (errno == 0 || errno == EPIPE || errno == ECONNRESET) return Fail(Closed());
      return SocketError();
    }
    return Fail(Error("TLS: " + OpenSslReason(), ErrorKind::kUnavailable));
  }

  // Loops because poll may return early, on a signal or at its cap; the time left is worked out
  // afresh on each pass.
  Result<void> Wait(short events, Deadline deadline) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return Fail(Error("time-out", ErrorKind::kTimeout));
      pollfd p{fd_, events, 0};
      // The cast above drops fractions, so 1 is added: with 1.9 ms left, 1 becomes a wait of 2 ms
      // rather than waking too soon. The cap keeps the value within an int.
      int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30)));
      if (rc > 0) return Ok();  // ready, or an error the next call reports
      if (rc < 0 && errno != EINTR) return SocketError();
    }
  }

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  // Bytes received but not yet returned as lines. It must be empty when TLS starts.
  std::string buf_;
};

// The names under which the server is this host, as the authenticators judge them.
bool IsLoopbackName(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "::ffff:127.0.0.1";
}

// One conversation with one server. Its methods are to be called in the order SendMail uses, since
// each relies on the state the previous one left in conn_ and ext_.
class Session {
 public:
  Session(std::string host, const Options& options) : host_(std::move(host)), options_(options) {}

  Result<void> Connect(int port) {
    auto dialed = conn_.Dial(host_, port, options_.connect_timeout);
    if (!dialed) return Fail(std::move(dialed.error()).Wrap("smtp"));
    auto greeting = ReadReply("greeting");
    if (!greeting) return Fail(std::move(greeting.error()));
    return Expect(*greeting, 220, "greeting");
  }

  // EHLO, or HELO when the server refuses EHLO. After HELO no extensions are known.
  Result<void> Hello() {
    auto ehlo = Command(fmt::format("EHLO {}", kClientName), "EHLO");
    if (!ehlo) return Fail(std::move(ehlo.error()));
    // Any other code leads to HELO, but a failure to write or read does not, as the connection is
    // then unusable.
    if (ehlo->code == 250) {
      ext_ = ParseExtensions(ehlo->text);
      return Ok();
    }
    auto helo = Command(fmt::format("HELO {}", kClientName), "HELO");
    if (!helo) return Fail(std::move(helo.error()));
    return Expect(*helo, 250, "HELO");
  }

  // Without TLS the message (reset links, passwords) would cross the network in clear; only a
  // server on this host may go without it.
  Result<void> StartTlsIfOffered() {
    if (!ext_ || !ext_->contains("STARTTLS")) {
      if (IsLoopbackName(host_)) return Ok();
      // The server is still waiting for a command here, so it gets a goodbye although nothing was
      // refused.
      QuitQuietly();
      return Fail("smtp: server does not offer TLS");
    }
    auto reply = Command("STARTTLS", "STARTTLS");
    if (!reply) return Fail(std::move(reply.error()));
    if (auto ok = Expect(*reply, 220, "STARTTLS"); !ok) return ok;
    // The handshake gets a whole command time-out of its own, separate from the STARTTLS exchange
    // before it.
    auto tls = conn_.StartTls(host_, options_.ca_file, Clock::now() + options_.command_timeout);
    if (!tls) return Fail(std::move(tls.error()).Wrap("smtp"));
    // What the server offers may change once the channel is private.
    auto ehlo = Command(fmt::format("EHLO {}", kClientName), "EHLO");
    if (!ehlo) return Fail(std::move(ehlo.error()));
    if (auto ok = Expect(*ehlo, 250, "EHLO"); !ok) return ok;
    // Replaces the list received in clear, so the AUTH mechanisms used later come from the
    // encrypted channel.
    ext_ = ParseExtensions(ehlo->text);
    return Ok();
  }

  // Runs the exchange until the server answers 235 and the authenticator has nothing more to send.
  // Code 334 asks for another response; any other code is a refusal.
  Result<void> Authenticate(Auth& auth) {
    if (!ext_) return Ok();  // HELO servers know no AUTH
    auto mechs = ext_->find("AUTH");
    if (mechs == ext_->end()) return Fail("smtp: server doesn't support AUTH");
    ServerInfo info{host_, conn_.tls(), {}};
    std::string_view rest = mechs->second;
    // Splits on spaces and skips empty words: "PLAIN LOGIN" gives two mechanisms, and a doubled
    // space adds none.
    while (!rest.empty()) {
      auto sp = rest.find(' ');
      std::string_view word = rest.substr(0, sp);
      if (!word.empty()) info.auth.emplace_back(word);
      rest = sp == std::string_view::npos ? std::string_view{} : rest.substr(sp + 1);
    }
    auto start = auth.Start(info);
    if (!start) {
      // The authenticator declined before any credentials were sent, so the session can end in an
      // orderly way.
      QuitQuietly();
      return Fail(std::move(start.error()));
    }
    std::string line = "AUTH " + start->mechanism;
    if (start->initial_response) {
      line += ' ';
      // An empty initial response is written as "=", because nothing after the mechanism would
      // mean that there is no initial response.
      line +=
          start->initial_response->empty() ? "=" : crypto::Base64Encode(*start->initial_response);
    }
    auto reply = Command(line, "AUTH");
    for (;;) {
      if (!reply) return Fail(std::move(reply.error()));
      bool more = reply->code == 334;
      if (!more && reply->code != 235) {
        QuitQuietly();
        return Fail(Refused(*reply, "AUTH"));
      }
      Result<std::optional<std::string>> response = std::optional<std::string>{};
      if (more) {
        auto challenge = crypto::Base64Decode(reply->text);
        // A challenge that is not valid base64 becomes an error here and so takes the same
        // cancelling path as a refusal by the authenticator.
        response = challenge ? auth.Next(*challenge, true)
                             : Result<std::optional<std::string>>(std::unexpected(
                                   std::move(challenge.error()).Wrap("smtp: AUTH challenge")));
      } else {
        response = auth.Next(reply->text, false);
      }
      if (!response) {
        // Tell the server we give up on this exchange, then leave.
        if (Command("*", "AUTH")) QuitQuietly();
        return Fail(std::move(response.error()));
      }
      if (!more && !*response) return Ok();
      // A server waiting for more gets at least an empty line, never our next command.
      reply = Command(*response ? crypto::Base64Encode(**response) : std::string{}, "AUTH");
    }
  }

  // The addresses go into the commands as they are, so they must be free of line breaks; SendMail
  // checks that first.
  Result<void> Send(std::string_view from, std::string_view to, std::string_view message) {
    std::string mail = fmt::format("MAIL FROM:<{}>", from);
    // These options depend on what the server offers, not on the message's contents. After HELO
    // there is no list, and both are left out.
    if (ext_ && ext_->contains("8BITMIME")) mail += " BODY=8BITMIME";
    if (ext_ && ext_->contains("SMTPUTF8")) mail += " SMTPUTF8";
    if (auto ok = CommandExpect(mail, "MAIL FROM", 250); !ok) return ok;

    auto rcpt = Command(fmt::format("RCPT TO:<{}>", to), "RCPT TO");
    if (!rcpt) return Fail(std::move(rcpt.error()));
    // 251 also accepts the recipient: the server will forward the mail elsewhere.
    if (rcpt->code != 250 && rcpt->code != 251) {
      QuitQuietly();
      return Fail(Refused(*rcpt, "RCPT TO"));
    }
    if (auto ok = CommandExpect("DATA", "DATA", 354); !ok) return ok;

    // DotStuff also adds the closing dot line, so nothing else may be written before the reply is
    // read.
    auto written = conn_.Write(DotStuff(message), Clock::now() + options_.command_timeout);
    if (!written) return Fail(std::move(written.error()).Wrap("smtp: DATA"));
    auto accepted = ReadReply("end of data");
    if (!accepted) return Fail(std::move(accepted.error()));
    if (auto ok = Expect(*accepted, 250, "end of data"); !ok) return ok;

    // The server has taken the message: a failing goodbye changes nothing for the caller.
    auto quit = Command("QUIT", "QUIT");
    // Only logged: returning an error now could make the caller send the same message twice.
    if (!quit) {
      log::Warning("smtp: message to {} accepted, QUIT failed: {}", to, quit.error().message());
    } else if (quit->code != 221) {
      log::Warning("smtp: message to {} accepted, QUIT answered {} {}", to, quit->code, quit->text);
    }
    return Ok();
  }

 private:
  static Error Refused(const Reply& reply, std::string_view step) {
    // The reply code is attached to the error as well as written in its text, so callers need not
    // parse the message.
    return Error(fmt::format("smtp: {}: {} {}", step, reply.code, reply.text)).WithCode(reply.code);
  }

  // After a refusal the connection still works: say goodbye without waiting for the answer.
  void QuitQuietly() { (void)conn_.Write("QUIT\r\n", Clock::now() + options_.command_timeout); }

  // A wrong code ends the session: QUIT is sent before the error returns, so callers must not use
  // the connection afterwards.
  Result<void> Expect(const Reply& reply, int code, std::string_view step) {
    if (reply.code == code) return Ok();
    QuitQuietly();
    return Fail(Refused(reply, step));
  }

  Result<void> CommandExpect(std::string_view line, std::string_view step, int code) {
    auto reply = Command(line, step);
    if (!reply) return Fail(std::move(reply.error()));
    return Expect(*reply, code, step);
  }

  // Adds the line ending itself, so `line` must not hold one. The step name is used in errors
  // instead of the line, which for AUTH carries credentials.
  Result<Reply> Command(std::string_view line, std::string_view step) {
    std::string out(line);
    out += "\r\n";
    auto written = conn_.Write(out, Clock::now() + options_.command_timeout);
    if (!written) return Fail(std::move(written.error()).Wrap(fmt::format("smtp: {}", step)));
    return ReadReply(step);
  }

  // One whole reply (see ReplyReader), read within the command time-out.
  Result<Reply> ReadReply(std::string_view step) {
    // Set once for the whole reply, so a server that sends its lines slowly cannot stretch the
    // wait.
    const Deadline deadline = Clock::now() + options_.command_timeout;
    ReplyReader reader;
    for (;;) {
      auto line = conn_.ReadLine(deadline);
      if (!line) {
        Error e = std::move(line.error());
        // Swaps the bare "time-out" for the limit that was exceeded, while keeping the kind so
        // callers can still recognise it.
        if (e.Is(ErrorKind::kTimeout)) {
          e = Error(fmt::format("no reply within {} ms", options_.command_timeout.count()),
                    ErrorKind::kTimeout);
        }
        return Fail(std::move(e).Wrap(fmt::format("smtp: {}", step)));
      }
      auto done = reader.Add(*line);
      if (!done) return Fail(std::move(done.error()).Wrap(fmt::format("smtp: {}", step)));
      if (*done) return std::move(reader.reply());
    }
  }

  std::string host_;
  // A reference, so the options must outlive the session.
  const Options& options_;
  Conn conn_;
  std::optional<std::map<std::string, std::string>> ext_;  // none after HELO
};

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

// Prepares a message for DATA: line ends become CR LF, a leading dot is doubled and the closing
// dot line is added. "a\n.b" becomes "a\r\n..b\r\n.\r\n".
std::string DotStuff(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 64 + 8);
  bool line_start = true;
  for (std::size_t i = 0; i < message.size(); ++i) {
    char c = message[i];
    // A line holding a single dot would end the message early; the server removes the extra dot
    // again.
    if (line_start && c == '.') out += '.';
    line_start = false;
    if (c == '\n') {
      // Adds a CR only where it is lacking, so text that already uses CR LF is not changed.
      if (out.empty() || out.back() != '\r') out += '\r';
      out += '\n';
      line_start = true;
      continue;
    }
    out += c;
  }
  // The closing dot must stand on its own line. An empty message needs no line end first and gives
  // just ".\r\n".
  if (!line_start) out += "\r\n";
  out += ".\r\n";
  return out;
}

Result<void> SendMail(const std::string& host, int port, Auth* auth, std::string_view from,
                      std::string_view to, std::string_view message, const Options& options) {
  // A line break in an address would let it smuggle its own SMTP commands.
  if (HasLineBreak(from) || HasLineBreak(to)) return Fail("smtp: A line must not contain CR or LF");
  // The session owns the connection, so every return below closes the socket.
  Session session(host, options);
  if (auto ok = session.Connect(port); !ok) return ok;
  if (auto ok = session.Hello(); !ok) return ok;
  if (auto ok = session.StartTlsIfOffered(); !ok) return ok;
  // Null means sending without authentication. Otherwise it comes after the TLS step, so that
  // credentials cross an encrypted channel or stay on this host.
  if (auth != nullptr) {
    if (auto ok = session.Authenticate(*auth); !ok) return ok;
  }
  return session.Send(from, to, message);
}

}  // namespace platform::mail
