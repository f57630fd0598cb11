// A loopback SMTP server for tests of mail senders.
//
//   fake_smtp::Options o;
//   o.extensions = {"AUTH LOGIN PLAIN"};
//   auto server = fake_smtp::Server::Start(o);            // 127.0.0.1, free port
//   ... send to "127.0.0.1", (*server)->port() ...
//   (*server)->Messages();                                  // what was delivered
//   (*server)->ClientLines();                               // every line the client sent
//
// - EHLO is answered with "250-fake.smtp" and one line per entry of `extensions` (plus
//   "STARTTLS" when `starttls` is set and the channel is still plain). After STARTTLS the
//   extensions are `extensions_after_tls` when given, else `extensions`.
// - STARTTLS uses a fresh self-signed certificate for `tls_host_name` (a DNS name or an IP
//   address); ca_file() names a PEM file holding it, for the client to trust.
// - AUTH: each entry of `auth_challenges` is sent as "334 <base64>" and the client's answer is
//   read (a "*" answer gets "501 5.7.0 authentication aborted"); then the AUTH reply (235 unless
//   overridden in `replies`). No credentials are checked: tests read AuthLines().
// - `replies` replaces the server's reply to a command, by verb in upper case ("EHLO", "HELO",
//   "STARTTLS", "AUTH", "MAIL", "RCPT", "DATA", "QUIT") or "." for the end of the message. A reply
//   may hold several lines separated by "\r\n".
// - `drop_on` closes the connection, without a reply, when that verb arrives ("CONNECT": right
//   after accepting, before the greeting; "." after the message data).
// - `stall_on` makes the server wait before replying to that verb (same names as `drop_on`) until
//   Release() or the server's destruction. WaitForStall() tells when a connection got there.
// - Everything is recorded per server: client lines in arrival order (the message data is not
//   included; AUTH answers are recorded as sent, base64), and delivered messages.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/platform/base/result.h"

namespace fake_smtp {

struct Options {
  std::string greeting = "220 fake.smtp ESMTP ready";
  std::vector<std::string> extensions{"AUTH PLAIN LOGIN", "8BITMIME"};
  std::optional<std::vector<std::string>> extensions_after_tls{};
  bool starttls = false;
  std::string tls_host_name = "localhost";
  std::vector<std::string> auth_challenges{};
  std::map<std::string, std::string> replies{};
  std::string drop_on{};
  std::string stall_on{};
};

struct Message {
  std::string mail_from;  // the MAIL FROM line's argument, as sent ("<a@b> BODY=8BITMIME")
  std::vector<std::string> rcpt_to{};  // each RCPT TO argument, as sent
  std::string data;                    // the DATA content with dot-stuffing undone, CR LF kept
  std::string raw_data;                // the DATA content as sent, without the final ".\r\n"
  bool tls = false;                    // delivered over STARTTLS
  std::string auth_mechanism;          // "" when the client did not authenticate
};

class Server {
 public:
  static platform::Result<std::unique_ptr<Server>> Start(Options options = {});
  // Releases any stall, closes the listener and every connection, waits for their threads.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const;
  const std::string& ca_file() const;  // "" without STARTTLS

  std::vector<Message> Messages() const;
  std::vector<std::string> ClientLines() const;
  // The decoded client side of each AUTH exchange: the initial response (when sent) and every
  // answer to a challenge, in order, over all connections.
  std::vector<std::string> AuthLines() const;
  std::size_t accepted_connections() const;

  // Lets stalled connections go on (and every later one pass the stall point).
  void Release();
  // True once a connection is waiting at the stall point, false when `timeout` passed first.
  bool WaitForStall(std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace fake_smtp
