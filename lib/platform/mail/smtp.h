// Our SMTP client (RFC 5321): one message to one recipient per connection.
//
// The conversation, in order:
//   1. a plain TCP connection (never TLS from the first byte), greeting 220;
//   2. EHLO localhost, falling back to HELO localhost when EHLO is refused;
//   3. STARTTLS when the server offers it, the certificate checked against the configured host
//      name (system trust store, or Options::ca_file), then EHLO again; a server that does not
//      offer it (or answered only HELO) is refused with "smtp: server does not offer TLS"
//      unless the host is named as loopback ("localhost", "127.0.0.1", "::1",
//      "::ffff:127.0.0.1");
//   4. when the server answered EHLO: AUTH must be offered ("smtp: server doesn't support
//      AUTH"), and the authenticator runs (an authenticator error sends "*" and QUIT);
//      after a HELO no authentication is tried;
//   5. MAIL FROM (with BODY=8BITMIME and SMTPUTF8 when offered: our bodies and addresses may
//      be raw UTF-8), RCPT TO, DATA with the message (lone LF become CR LF, lines starting with "."
//      are dot-stuffed), QUIT.
// Every wait has a deadline: Options::connect_timeout for the TCP connection, and
// Options::command_timeout for each reply, for writing each command or the message, and for
// the TLS handshake. Name resolution uses the system resolver and its own time-outs.
//
// Errors: an authenticator's error is returned as it is ("unencrypted connection", ...); a
// refused reply gives "smtp: <step>: <code> <server text>" (multi-line texts joined
// by "\n") with the reply code as Error::code(); time-outs have kind kTimeout, unreachable or
// dropped servers kind kUnavailable. The message counts as sent once the server accepted the
// end of DATA: a failing QUIT after that is only logged.
//
// SendMail blocks the calling thread; calls on different threads are independent.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "lib/platform/base/result.h"
#include "lib/platform/mail/auth.h"

namespace platform::mail {

inline constexpr std::chrono::milliseconds kDefaultConnectTimeout{10'000};
inline constexpr std::chrono::milliseconds kDefaultCommandTimeout{30'000};

struct Options {
  std::chrono::milliseconds connect_timeout = kDefaultConnectTimeout;
  std::chrono::milliseconds command_timeout = kDefaultCommandTimeout;
  // PEM file of certificates trusted for STARTTLS instead of the system's; empty: the system's.
  std::string ca_file{};
};

// Sends `message` (header lines, blank line, body) from `from` to `to` through host:port.
// `auth` may be null: no authentication, and no AUTH required. From and to must not contain
// CR or LF ("smtp: A line must not contain CR or LF"); nothing is sent then.
Result<void> SendMail(const std::string& host, int port, Auth* auth, std::string_view from,
                      std::string_view to, std::string_view message, const Options& options = {});

// The DATA payload of `message`: lone LF become CR LF, a line starting with "." gets another
// ".", the text ends with CR LF and the terminating ".\r\n" is appended.
std::string DotStuff(std::string_view message);

}  // namespace platform::mail
