/*
 * Runs a scriptable SMTP server on a loopback port, with one thread accepting and one blocking
 * thread per connection. Options decide the replies, the advertised extensions, and the verbs at
 * which a connection is dropped or stalled. Serve reads commands line by line, records what the
 * client sent and stores finished messages, which the test reads through the locking accessors. A
 * test that uses a stall waits for it with WaitForStall and then calls Release. The destructor
 * wakes and joins all the threads before the shared state goes.
 */
#include "tests/support/fake_smtp/fake_smtp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "lib/platform/crypto/crypto.h"
#include "tests/support/tls_cert/tls_cert.h"

namespace fake_smtp {

using platform::Fail;
using platform::Result;

namespace {

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// One accepted connection, plain or (after STARTTLS) TLS; blocking I/O.
struct Link {
  // Not owned: the connection thread closes the descriptor after Serve has returned and this
  // object has freed its SSL.
  int fd = -1;
  SSL* ssl = nullptr;
  std::string buf;

  ~Link() {
    if (ssl != nullptr) SSL_free(ssl);
  }

  bool Write(std::string_view data) {
    // Both calls may take only part of the data, so the loop sends the rest. MSG_NOSIGNAL covers
    // plain sockets; TLS writes rely on the SIGPIPE setting made in Start.
    while (!data.empty()) {
      int n = ssl != nullptr ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                             : static_cast<int>(::send(fd, data.data(), data.size(), MSG_NOSIGNAL));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  bool Reply(std::string_view text) { return Write(std::string(text) + "\r\n"); }

  // One line including its "\n"; false on end of stream.
  bool ReadRaw(std::string& line) {
    // Looks in the buffer before reading, since one read may bring several lines: from
    // "NOOP\r\nQU" the first call returns "NOOP\r\n" and "QU" waits for its end.
    for (;;) {
      if (auto nl = buf.find('\n'); nl != std::string::npos) {
        line = buf.substr(0, nl + 1);
        buf.erase(0, nl + 1);
        return true;
      }
      char chunk[4096];
      int n = ssl != nullptr ? SSL_read(ssl, chunk, sizeof chunk)
                             : static_cast<int>(::recv(fd, chunk, sizeof chunk, 0));
      // An unfinished last line is dropped when the stream ends.
      if (n <= 0) return false;
      buf.append(chunk, static_cast<std::size_t>(n));
    }
  }
  bool ReadLine(std::string& line) {
    if (!ReadRaw(line)) return false;
    // ReadRaw's line ends in "\n", so there is always a character to remove. The "\r" is optional
    // here.
    line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
  }
};

}  // namespace

// State shared by the test, the accept thread and the connection threads. The members above the
// mutex are set before connections are accepted and then only read; the mutable ones below it are
// touched under the lock while those threads run.
struct Server::Impl {
  Options options;
  int listen_fd = -1;
  int port = 0;
  std::string ca_file;
  SSL_CTX* tls = nullptr;
  std::thread accept_thread;

  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  bool stopping = false;
  bool released = false;
  // Counts stalls and never goes down, so WaitForStall also sees one that began before it was
  // called.
  std::size_t stalled = 0;
  std::size_t accepted = 0;
  // Descriptors still in use by a connection thread. The destructor shuts them down to end blocked
  // reads.
  std::vector<int> open_fds;
  std::vector<std::thread> threads;
  std::vector<Message> messages;
  std::vector<std::string> client_lines;
  std::vector<std::string> auth_lines;

  ~Impl() {
    // Runs after the destructor of Server has joined the threads, or when Start fails part-way, in
    // which case the certificate file is removed too.
    if (tls != nullptr) SSL_CTX_free(tls);
    if (!ca_file.empty()) std::filesystem::remove(ca_file);
  }

  void Record(const std::string& line) {
    std::lock_guard lock(mutex);
    client_lines.push_back(line);
  }
  void RecordAuth(const std::string& base64) {
    auto decoded = platform::crypto::Base64Decode(base64);
    std::lock_guard lock(mutex);
    // Text that does not decode is kept with a marker, so a test can see what was sent.
    auth_lines.push_back(decoded ? *decoded : "<bad base64: " + base64 + ">");
  }

  // False when the server is stopping: the connection should end.
  bool Stall() {
    std::unique_lock lock(mutex);
    ++stalled;
    // Wakes WaitForStall, which shares this condition variable. Since released stays true, stalls
    // after a Release pass straight through.
    cv.notify_all();
    cv.wait(lock, [&] { return released || stopping; });
    return !stopping;
  }

  // True when the connection should go on past this verb.
  bool Checkpoint(const std::string& verb) {
    // Dropping wins when both options name the same verb. Besides commands, "CONNECT" and "." are
    // passed in as verbs.
    if (options.drop_on == verb) return false;
    if (options.stall_on == verb) return Stall();
    return true;
  }

  std::string ReplyFor(const std::string& verb, std::string fallback) const {
    auto it = options.replies.find(verb);
    return it == options.replies.end() ? std::move(fallback) : it->second;
  }

  std::string EhloReply(bool tls_on) const {
    // The list for after TLS is optional; without it the plain list is used in both states.
    std::vector<std::string> ext =
        tls_on && options.extensions_after_tls ? *options.extensions_after_tls : options.extensions;
    if (options.starttls && !tls_on) ext.push_back("STARTTLS");
    std::string out = ext.empty() ? "250 fake.smtp" : "250-fake.smtp";
    for (std::size_t i = 0; i < ext.size(); ++i) {
      // In a multi-line reply only the last line has a space after the code. One extension gives
      // "250-fake.smtp", then "250 STARTTLS", and Reply adds the final line end.
      out += (i + 1 == ext.size() ? "\r\n250 " : "\r\n250-") + ext[i];
    }
    return out;
  }

  // Returning from here ends the connection; the thread that called it then closes the socket.
  void Serve(int fd) {
    Link link;
    link.fd = fd;
    if (!Checkpoint("CONNECT") || !link.Reply(options.greeting)) return;
    std::string auth_mechanism;
    std::optional<Message> current;
    std::string line;
    while (link.ReadLine(line)) {
      Record(line);
      // Cuts at the first space or colon and ignores case, so "mail from:<a>" is "MAIL". Without
      // either the whole line is the verb.
      const std::string verb = Upper(line.substr(0, line.find_first_of(" :")));
      if (!Checkpoint(verb)) return;
      if (verb == "EHLO") {
        if (!link.Reply(ReplyFor(verb, EhloReply(link.ssl != nullptr)))) return;
      } else if (verb == "HELO") {
        if (!link.Reply(ReplyFor(verb, "250 fake.smtp"))) return;
      } else if (verb == "STARTTLS") {
        // A configured reply takes precedence over the handshake, so a test can have STARTTLS
        // refused even though it is advertised.
        if (options.replies.contains(verb) || !options.starttls || link.ssl != nullptr) {
          if (!link.Reply(ReplyFor(verb, "454 4.7.0 TLS not available"))) return;
          continue;
        }
        // Must go out before link.ssl is set, because from then on every read and write uses TLS.
        if (!link.Reply("220 2.0.0 ready to start TLS")) return;
        link.ssl = SSL_new(tls);
        if (link.ssl == nullptr || SSL_set_fd(link.ssl, fd) != 1 || SSL_accept(link.ssl) != 1) {
          return;  // the client refused our certificate, or left
        }
      } else if (verb == "AUTH") {
        // Skips "AUTH ". For "AUTH LOGIN" there is no second space, so the mechanism is the whole
        // rest and no initial response is recorded.
        std::string args = line.size() > 5 ? line.substr(5) : "";
        auto sp = args.find(' ');
        auth_mechanism = Upper(args.substr(0, sp));
        if (sp != std::string::npos) RecordAuth(args.substr(sp + 1));
        bool aborted = false;
        // The configured challenges are sent whatever the mechanism. Each answer is recorded
        // twice: as sent in client_lines and decoded in auth_lines.
        for (const std::string& challenge : options.auth_challenges) {
          if (!link.Reply("334 " + platform::crypto::Base64Encode(challenge))) return;
          std::string answer;
          if (!link.ReadLine(answer)) return;
          Record(answer);
          // In SMTP a lone "*" is how a client cancels the exchange.
          if (answer == "*") {
            aborted = true;
            break;
          }
          RecordAuth(answer);
        }
        if (aborted) {
          auth_mechanism.clear();
          if (!link.Reply("501 5.7.0 authentication aborted")) return;
          continue;
        }
        // The credentials are not checked; the outcome is whatever reply is configured. Unless it
        // starts with 235 the mechanism is cleared, so later messages count as unauthenticated.
        std::string reply = ReplyFor(verb, "235 2.7.0 Authentication successful");
        if (!reply.starts_with("235")) auth_mechanism.clear();
        if (!link.Reply(reply)) return;
      } else if (verb == "MAIL") {
        // A new MAIL discards a transaction that was still open.
        current.emplace();
        // "MAIL FROM:" has 10 characters, so "MAIL FROM:<a> SIZE=5" leaves "<a> SIZE=5",
        // parameters included.
        current->mail_from = line.size() > 10 ? line.substr(10) : "";
        current->tls = link.ssl != nullptr;
        current->auth_mechanism = auth_mechanism;
        if (!link.Reply(ReplyFor(verb, "250 2.1.0 OK"))) return;
      } else if (verb == "RCPT") {
        // Recorded even when the configured reply refuses the recipient. Without an open MAIL it
        // is answered but not kept.
        if (current) current->rcpt_to.push_back(line.size() > 8 ? line.substr(8) : "");
        if (!link.Reply(ReplyFor(verb, "250 2.1.5 OK"))) return;
      } else if (verb == "DATA") {
        std::string reply = ReplyFor(verb, "354 End data with <CR><LF>.<CR><LF>");
        if (!link.Reply(reply)) return;
        // A refused DATA has no body to follow, so the next line is read as a command again.
        if (!reply.starts_with("354")) continue;
        Message msg = current.value_or(Message{});
        std::string raw;
        for (;;) {
          if (!link.ReadRaw(raw)) return;
          // Needs the exact line end, so a dot followed by a bare "\n" counts as data.
          if (raw == ".\r\n") break;
          msg.raw_data += raw;
          // Undoes dot-stuffing: "..x" on the wire is ".x" in data, while raw_data keeps both
          // dots.
          msg.data += raw.starts_with(".") ? raw.substr(1) : raw;
        }
        // Lets a test drop or stall after the whole body has arrived but before the message is
        // stored or answered.
        if (!Checkpoint(".")) return;
        std::string accepted_reply = ReplyFor(".", "250 2.0.0 OK queued");
        if (accepted_reply.starts_with("2")) {
          // Stored before the reply is sent, so a client that has seen the acceptance can rely on
          // Messages() containing it.
          std::lock_guard lock(mutex);
          messages.push_back(std::move(msg));
        }
        current.reset();
        if (!link.Reply(accepted_reply)) return;
      } else if (verb == "QUIT") {
        link.Reply(ReplyFor(verb, "221 2.0.0 Bye"));
        return;
      } else if (verb == "RSET" || verb == "NOOP") {
        current.reset();
        if (!link.Reply("250 2.0.0 OK")) return;
      } else {
        if (!link.Reply("502 5.5.2 command not recognized")) return;
      }
    }
  }

  void AcceptLoop() {
    for (;;) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // The destructor's shutdown of the listening socket makes accept4 fail, and stopping tells
        // that apart from other errors, which are retried.
        std::lock_guard lock(mutex);
        if (stopping) return;
        continue;
      }
      // Held until the thread is registered. Either the destructor finds this descriptor in
      // open_fds, or the check here sees stopping and closes it.
      std::lock_guard lock(mutex);
      if (stopping) {
        ::close(fd);
        return;
      }
      ++accepted;
      open_fds.push_back(fd);
      threads.emplace_back([this, fd] {
        Serve(fd);
        std::lock_guard inner(mutex);
        // Removed and closed under one lock, so the destructor cannot shut down a number that the
        // system has already given to another socket.
        std::erase(open_fds, fd);
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
      });
    }
  }
};

Result<std::unique_ptr<Server>> Server::Start(Options options) {
  // A client that leaves mid-reply must not kill the test process with SIGPIPE (TLS writes).
  ::signal(SIGPIPE, SIG_IGN);
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  if (impl->options.starttls) {
    auto material = tls_cert::MakeSelfSigned(impl->options.tls_host_name);
    if (!material) return Fail(std::move(material.error()).Wrap("fake smtp certificate"));
    auto path = tls_cert::WriteTempFile(material->cert_pem, "fake_smtp_ca_");
    if (!path) return Fail(std::move(path.error()).Wrap("fake smtp"));
    // The certificate is self-signed, so the file holding it also serves as the CA file a client
    // has to trust.
    impl->ca_file = *path;
    impl->tls = SSL_CTX_new(TLS_server_method());
    // The BIOs read straight from the strings in material, which must stay alive until both PEM
    // reads are done.
    std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(
        BIO_new_mem_buf(material->cert_pem.data(), static_cast<int>(material->cert_pem.size())),
        &BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(
        BIO_new_mem_buf(material->key_pem.data(), static_cast<int>(material->key_pem.size())),
        &BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr), &X509_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    // The context takes its own references to certificate and key, so the local pointers may free
    // theirs at the end of the block.
    if (impl->tls == nullptr || !cert || !key ||
        SSL_CTX_use_certificate(impl->tls, cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(impl->tls, key.get()) != 1) {
      return Fail("fake smtp: TLS set-up failed");
    }
  }

  impl->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl->listen_fd < 0) return Fail("fake smtp: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free one; getsockname then reports which.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl->listen_fd, 16) != 0 ||
      ::getsockname(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(impl->listen_fd);
    return Fail("fake smtp: cannot listen on 127.0.0.1");
  }
  impl->port = ntohs(addr.sin_port);
  Impl* raw = impl.get();
  // Started last, when nothing can fail any more on the set-up path. The plain pointer stays valid
  // because moving the unique_ptr leaves Impl in place and the destructor joins this thread.
  impl->accept_thread = std::thread([raw] { raw->AcceptLoop(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  {
    std::lock_guard lock(impl_->mutex);
    // Set under the mutex before anything is woken, so stalled threads and the accept loop see it
    // and leave.
    impl_->stopping = true;
    impl_->cv.notify_all();
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(impl_->listen_fd, SHUT_RDWR);
  // Joined before the listening descriptor is closed, so accept4 cannot run on a reused number.
  impl_->accept_thread.join();
  ::close(impl_->listen_fd);
  // No new connection threads after the accept loop ended; the list is stable now.
  for (std::thread& t : impl_->threads) t.join();
}

int Server::port() const { return impl_->port; }
// Empty when STARTTLS is off, as no certificate is made then.
const std::string& Server::ca_file() const { return impl_->ca_file; }

std::vector<Message> Server::Messages() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->messages;
}
std::vector<std::string> Server::ClientLines() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->client_lines;
}
std::vector<std::string> Server::AuthLines() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->auth_lines;
}
std::size_t Server::accepted_connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

void Server::Release() {
  std::lock_guard lock(impl_->mutex);
  // Lasting: connections stalled now go on, and later stalls do not block.
  impl_->released = true;
  impl_->cv.notify_all();
}

bool Server::WaitForStall(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // True at once if a connection has ever stalled, false when the timeout passes without one.
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->stalled > 0; });
}

}  // namespace fake_smtp
