/*
 * Runs SendMail against a scripted fake SMTP server on the loopback interface and compares the
 * outcome on both sides: the Result the caller gets, and the command lines, credentials and
 * messages the server recorded. A test scripts the server through fake_smtp::Options (extensions,
 * challenges, replies, a step to drop or stall on), starts it, then sends, usually through the
 * Send helper, which supplies the port, the addresses and the trusted certificate file. A server
 * started inside a loop serves one case, so its records hold nothing from earlier cases. The last
 * two tests need no server: they call DotStuff and the authenticators' Start directly.
 */
#include "lib/platform/mail/smtp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/fake_smtp/fake_smtp.h"

namespace platform::mail {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Ends with CR LF, has no lone LF and no line starting with ".", so dot-stuffing and line-ending
// repair leave its text alone and tests can compare the received data with it directly.
constexpr std::string_view kMessage =
    "From: shop@example.com\r\nTo: ann@example.com\r\nSubject: Hi\r\n\r\n<p>hello</p>\r\n";

// Uses EXPECT because gtest's ASSERT macros only work in functions returning void. A failed start
// is recorded with its error text and gives a null pointer.
std::unique_ptr<fake_smtp::Server> StartFake(fake_smtp::Options options = {}) {
  auto server = fake_smtp::Server::Start(std::move(options));
  EXPECT_TRUE(server) << server.error().message();
  return server ? std::move(*server) : nullptr;
}

// Replaces the 10 s and 30 s defaults, so that an exchange that hangs fails its test after 5 s per
// wait.
Options Quick() {
  Options o;
  o.connect_timeout = std::chrono::milliseconds(5'000);
  o.command_timeout = std::chrono::milliseconds(5'000);
  return o;
}

// The host is a parameter because it decides three things at once: the address connected to,
// whether plain text is accepted, and which name the certificate must carry.
Result<void> Send(const fake_smtp::Server& server, Auth* auth,
                  const std::string& host = "127.0.0.1", Options options = Quick()) {
  // Only an empty ca_file is filled in; a test that picks its own file, such as another server's
  // certificate, keeps it.
  if (options.ca_file.empty()) options.ca_file = server.ca_file();
  return SendMail(host, server.port(), auth, "shop@example.com", "ann@example.com", kMessage,
                  options);
}

TEST(SendMail, PlainConversationOverLoopback) {
  auto server = StartFake();
  plainOrLoginAuth auth("john", "secret", "127.0.0.1");
  auto sent = Send(*server, &auth);
  ASSERT_TRUE(sent) << sent.error().message();
  // The exact list also proves what is absent: no second EHLO, since no STARTTLS took place, and
  // no SMTPUTF8 on MAIL FROM. The message text is not among the client lines; it is checked
  // through Messages().
  EXPECT_THAT(server->ClientLines(), ElementsAre("EHLO localhost", "AUTH PLAIN AGpvaG4Ac2VjcmV0",
                                                 "MAIL FROM:<shop@example.com> BODY=8BITMIME",
                                                 "RCPT TO:<ann@example.com>", "DATA", "QUIT"));
  auto messages = server->Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].data, kMessage);
  EXPECT_EQ(messages[0].rcpt_to, std::vector<std::string>{"<ann@example.com>"});
  EXPECT_FALSE(messages[0].tls);
  EXPECT_EQ(messages[0].auth_mechanism, "PLAIN");
}

TEST(SendMail, MechanismChosenFromAdvertisedList) {
  struct Case {
    std::string advertised;
    std::string mechanism;
  };
  // PLAIN wins wherever it stands in the list, so "LOGIN PLAIN" and "PLAIN LOGIN" give the same
  // choice; without an exact match the authenticator falls back to LOGIN.
  const std::vector<Case> cases = {
      {"AUTH LOGIN CRAM-MD5", "LOGIN"},
      {"AUTH PLAIN LOGIN", "PLAIN"},
      {"AUTH LOGIN PLAIN", "PLAIN"},
      {"AUTH plain LOGIN", "LOGIN"},  // only "PLAIN" in upper case counts
      {"AUTH CRAM-MD5", "LOGIN"},     // LOGIN even when not offered
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.advertised);
    fake_smtp::Options o;
    o.extensions = {c.advertised};
    // LOGIN answers one prompt at a time and needs both challenges. PLAIN sends everything with
    // the AUTH command, and a challenge after that would make it fail.
    if (c.mechanism == "LOGIN") o.auth_challenges = {"Username:", "Password:"};
    auto server = StartFake(o);
    plainOrLoginAuth auth("john", "secret", "127.0.0.1");
    auto sent = Send(*server, &auth);
    ASSERT_TRUE(sent) << sent.error().message();
    // The authenticator is passed by pointer, so the mechanism it settled on during the
    // conversation can be read here afterwards.
    EXPECT_EQ(auth.authMethod, c.mechanism);
    auto lines = server->ClientLines();
    ASSERT_GE(lines.size(), 2u);
    if (c.mechanism == "PLAIN") {
      EXPECT_EQ(lines[1], "AUTH PLAIN AGpvaG4Ac2VjcmV0");
      // The length is given because the text starts with a NUL: built from the literal alone, the
      // string would be empty. The 12 bytes are NUL, "john" (4), NUL, "secret" (6).
      EXPECT_THAT(server->AuthLines(), ElementsAre(std::string("\0john\0secret", 12)));
    } else {
      EXPECT_EQ(lines[1], "AUTH LOGIN");
      EXPECT_THAT(server->AuthLines(), ElementsAre("john", "secret"));
    }
    EXPECT_EQ(server->Messages().size(), 1u);
  }
}

TEST(SendMail, UnexpectedChallengeAbortsBeforeAnythingIsSent) {
  struct Case {
    std::string advertised;
    std::vector<std::string> challenges;
    std::string error;
  };
  // Prompts are compared exactly, so a changed case or wording is refused and quoted in the error.
  // In the third case the user name prompt is accepted and only the second one fails. PLAIN
  // expects no challenge, whatever its text, and its error does not quote it.
  const std::vector<Case> cases = {
      {"AUTH LOGIN", {"User name:"}, "unexpected server challenge: User name:"},
      {"AUTH LOGIN", {"username:"}, "unexpected server challenge: username:"},
      {"AUTH LOGIN", {"Username:", "Passcode:"}, "unexpected server challenge: Passcode:"},
      {"AUTH PLAIN", {"anything else?"}, "unexpected server challenge"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    fake_smtp::Options o;
    o.extensions = {c.advertised};
    o.auth_challenges = c.challenges;
    auto server = StartFake(o);
    plainOrLoginAuth auth("john", "secret", "127.0.0.1");
    auto sent = Send(*server, &auth);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), c.error);
    // The exchange is cancelled and nothing of the mail follows.
    auto lines = server->ClientLines();
    // "*" is the SMTP way to cancel an AUTH exchange in progress; without it the server would
    // still be waiting for an answer to its challenge.
    EXPECT_THAT(lines, Contains("*"));
    EXPECT_THAT(lines, Not(Contains(StartsWith("MAIL"))));
    EXPECT_THAT(server->Messages(), IsEmpty());
  }
}

TEST(SendMail, SendPulseAuthenticatorAlsoRefusesAFurtherChallenge) {
  fake_smtp::Options o;
  // The challenge arrives after PlainAuth has already sent its whole response with the AUTH
  // command, so there is nothing left to answer.
  o.auth_challenges = {"more?"};
  auto server = StartFake(o);
  PlainAuth auth("", "john", "secret", "127.0.0.1");
  auto sent = Send(*server, &auth);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "unexpected server challenge");
  EXPECT_THAT(server->Messages(), IsEmpty());
}

TEST(SendMail, MappedLoopbackNameAcceptedOnlyByPlainOrLogin) {
  auto server = StartFake();
  plainOrLoginAuth mixed("john", "secret", "::ffff:127.0.0.1");
  auto sent = Send(*server, &mixed, "::ffff:127.0.0.1");
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(server->Messages().size(), 1u);

  PlainAuth plain("", "john", "secret", "::ffff:127.0.0.1");
  sent = Send(*server, &plain, "::ffff:127.0.0.1");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "unencrypted connection");
  // Still 1: the message from the first send, with none added by the refused one.
  EXPECT_EQ(server->Messages().size(), 1u);
}

TEST(SendMail, StartTlsWhenOfferedThenGreetsAgain) {
  fake_smtp::Options o;
  o.starttls = true;
  o.tls_host_name = "localhost";
  o.extensions = {"8BITMIME"};  // AUTH only once the channel is private
  // AUTH appears only in the second EHLO reply. A client that kept using the first list would stop
  // with "smtp: server doesn't support AUTH".
  o.extensions_after_tls = std::vector<std::string>{"AUTH PLAIN LOGIN", "8BITMIME"};
  auto server = StartFake(o);
  PlainAuth auth("", "john", "secret", "localhost");
  auto sent = Send(*server, &auth, "localhost");
  ASSERT_TRUE(sent) << sent.error().message();
  auto lines = server->ClientLines();
  // Must stop the test when it fails, because the range below reads four elements from begin().
  ASSERT_GE(lines.size(), 4u);
  EXPECT_THAT(
      std::vector<std::string>(lines.begin(), lines.begin() + 4),
      ElementsAre("EHLO localhost", "STARTTLS", "EHLO localhost", "AUTH PLAIN AGpvaG4Ac2VjcmV0"));
  auto messages = server->Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].tls);
  EXPECT_EQ(messages[0].data, kMessage);
}

TEST(SendMail, TlsRefusedWhenTheCertificateIsNotTrustedForTheHost) {
  struct Case {
    std::string cert_name;
    bool trust_fake_ca;
    std::string error;
  };
  // Each case breaks one condition and keeps the other: first a trusted certificate issued for
  // another name, then the right name with a certificate that is not in the trusted file.
  for (const Case& c : {Case{"mail.other.test", true, "hostname mismatch"},
                        Case{"localhost", false, "self-signed certificate"}}) {
    SCOPED_TRACE(c.cert_name);
    fake_smtp::Options o;
    o.starttls = true;
    o.tls_host_name = c.cert_name;
    auto server = StartFake(o);
    plainOrLoginAuth auth("john", "secret", "localhost");
    Options options = Quick();
    // Another server's certificate: trusted, but not the one this server shows.
    fake_smtp::Options other_options;
    other_options.starttls = true;
    auto other = StartFake(other_options);
    options.ca_file = c.trust_fake_ca ? server->ca_file() : other->ca_file();
    auto sent = Send(*server, &auth, "localhost", options);
    ASSERT_FALSE(sent);
    EXPECT_THAT(sent.error().message(), StartsWith("smtp: TLS handshake: "));
    EXPECT_THAT(sent.error().message(), HasSubstr(c.error));
    // "localhost" may be served without TLS, yet a failed handshake does not fall back to plain
    // text: no second EHLO, no AUTH and no mail reach the server.
    EXPECT_THAT(server->ClientLines(), ElementsAre("EHLO localhost", "STARTTLS"));
    EXPECT_THAT(server->Messages(), IsEmpty());
  }
}

TEST(SendMail, EhloServerWithoutAuthIsRefused) {
  fake_smtp::Options o;
  o.extensions = {"8BITMIME", "SIZE 1000000"};
  auto server = StartFake(o);
  // A loopback host gets past the TLS requirement, so the missing AUTH extension is what stops the
  // conversation.
  plainOrLoginAuth auth("john", "secret", "127.0.0.1");
  auto sent = Send(*server, &auth);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "smtp: server doesn't support AUTH");
  EXPECT_THAT(server->Messages(), IsEmpty());
}

// Without TLS only a server on this host gets the message; after HELO nothing is known of AUTH,
// so none is tried. "127.1" reaches the loopback fake under a name that is not loopback's.
TEST(SendMail, ServerWithoutTlsOnlyOverLoopback) {
  struct Case {
    std::string name;
    bool ehlo_refused;
    std::string host;
    std::vector<std::string> lines;
    std::string error;  // empty: sent
  };
  // MAIL FROM carries no BODY=8BITMIME here: a HELO reply lists no extensions, so no optional
  // parameter may be used.
  const std::vector<std::string> helo_sent = {"EHLO localhost",
                                              "HELO localhost",
                                              "MAIL FROM:<shop@example.com>",
                                              "RCPT TO:<ann@example.com>",
                                              "DATA",
                                              "QUIT"};
  const Case cases[] = {
      {"HELO over loopback", true, "127.0.0.1", helo_sent, ""},
      {"HELO elsewhere",
       true,
       "127.1",
       {"EHLO localhost", "HELO localhost"},
       "smtp: server does not offer TLS"},
      {"EHLO without STARTTLS elsewhere",
       false,
       "127.1",
       {"EHLO localhost"},
       "smtp: server does not offer TLS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_smtp::Options o;
    // Refusing EHLO is what makes the client try HELO; the connection stays open and the same
    // session goes on.
    if (c.ehlo_refused) o.replies["EHLO"] = "502 5.5.2 command not recognized";
    auto server = StartFake(o);
    plainOrLoginAuth auth("john", "secret", c.host);
    auto sent = Send(*server, &auth, c.host);
    if (c.error.empty()) {
      ASSERT_TRUE(sent) << sent.error().message();
      ASSERT_EQ(server->Messages().size(), 1u);
      // An authenticator was supplied, but after HELO it is not run and the message goes out
      // unauthenticated.
      EXPECT_EQ(server->Messages()[0].auth_mechanism, "");
    } else {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().message(), c.error);
      EXPECT_THAT(server->Messages(), IsEmpty());
    }
    auto lines = server->ClientLines();
    // A refusal may end with a QUIT the client does not wait for.
    if (!c.error.empty() && lines.size() == c.lines.size() + 1 && lines.back() == "QUIT")
      lines.pop_back();
    EXPECT_EQ(lines, c.lines);
  }
}

TEST(SendMail, RefusalsCarryTheServerReply) {
  struct Case {
    std::string verb;
    std::string reply;
    std::string error;
    int code;
  };
  // In the RCPT case each reply line loses its code and separator, the rest is joined by "\n", and
  // the code is put in front once: "550-5.1.1 no such user" and "550 5.1.1 try another" become
  // "550 5.1.1 no such user\n5.1.1 try another". The key "." stands for the end of the message
  // data.
  const std::vector<Case> cases = {
      {"greeting", "554 5.3.2 go away", "smtp: greeting: 554 5.3.2 go away", 554},
      {"HELO", "501 5.5.4 bad name", "smtp: HELO: 501 5.5.4 bad name", 501},
      {"AUTH", "535 5.7.8 Authentication credentials invalid",
       "smtp: AUTH: 535 5.7.8 Authentication credentials invalid", 535},
      {"MAIL", "553 5.1.8 sender rejected", "smtp: MAIL FROM: 553 5.1.8 sender rejected", 553},
      {"RCPT", "550-5.1.1 no such user\r\n550 5.1.1 try another",
       "smtp: RCPT TO: 550 5.1.1 no such user\n5.1.1 try another", 550},
      {"DATA", "554 5.5.1 no valid recipients", "smtp: DATA: 554 5.5.1 no valid recipients", 554},
      {".", "552 5.3.4 message too big", "smtp: end of data: 552 5.3.4 message too big", 552},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verb);
    fake_smtp::Options o;
    // The greeting answers no command, so it has its own option. HELO is only reached once EHLO
    // has been refused; that is also why a refused EHLO is not a case of its own.
    if (c.verb == "greeting") {
      o.greeting = c.reply;
    } else if (c.verb == "HELO") {
      o.replies["EHLO"] = "500 5.5.1 unknown";
      o.replies["HELO"] = c.reply;
    } else {
      o.replies[c.verb] = c.reply;
    }
    auto server = StartFake(o);
    plainOrLoginAuth auth("john", "secret", "127.0.0.1");
    auto sent = Send(*server, &auth);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), c.error);
    EXPECT_EQ(sent.error().code(), c.code);
    EXPECT_THAT(server->Messages(), IsEmpty());
  }
}

// A lost connection carries no reply, so callers recognise it by its kind. With "." the text has
// been written but not acknowledged, and that counts as not sent.
TEST(SendMail, DroppedConnectionFails) {
  for (const std::string verb : {"CONNECT", "EHLO", "AUTH", "MAIL", "DATA", "."}) {
    SCOPED_TRACE(verb);
    fake_smtp::Options o;
    o.drop_on = verb;
    auto server = StartFake(o);
    plainOrLoginAuth auth("john", "secret", "127.0.0.1");
    auto sent = Send(*server, &auth);
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().Is(ErrorKind::kUnavailable)) << sent.error().message();
    EXPECT_THAT(sent.error().message(), HasSubstr("connection closed by the server"));
    EXPECT_THAT(server->Messages(), IsEmpty());
  }
}

TEST(SendMail, StalledServerTimesOut) {
  struct Case {
    std::string verb;
    std::string error;
  };
  // With "CONNECT" the TCP connection succeeds and the server then stays silent, so the error
  // names the greeting, not the connect step.
  for (const Case& c : {Case{"CONNECT", "smtp: greeting: no reply within 200 ms"},
                        Case{"MAIL", "smtp: MAIL FROM: no reply within 200 ms"},
                        Case{".", "smtp: end of data: no reply within 200 ms"}}) {
    SCOPED_TRACE(c.verb);
    fake_smtp::Options o;
    o.stall_on = c.verb;
    auto server = StartFake(o);
    plainOrLoginAuth auth("john", "secret", "127.0.0.1");
    Options options = Quick();
    // Only the wait for replies is shortened; the connection keeps its 5 s. The value reappears in
    // the expected messages, so both have to change together.
    options.command_timeout = std::chrono::milliseconds(200);
    auto sent = Send(*server, &auth, "127.0.0.1", options);
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().Is(ErrorKind::kTimeout));
    EXPECT_EQ(sent.error().message(), c.error);
    // Confirms that the server really reached the scripted step, so the time-out was caused by the
    // stall. Release then ends the stall before the server is destroyed.
    EXPECT_TRUE(server->WaitForStall(std::chrono::seconds(5)));
    server->Release();
  }
}

TEST(SendMail, UnreachableServer) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so bind lets the kernel pick a free one and getsockname reads back which.
  // The socket never listens, so a connection to that port is refused.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);  // a port nobody listens on
  auto sent =
      SendMail("127.0.0.1", ntohs(addr.sin_port), nullptr, "a@b.c", "d@e.f", kMessage, Quick());
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().Is(ErrorKind::kUnavailable));
  EXPECT_THAT(sent.error().message(), StartsWith("smtp: connect to 127.0.0.1:"));
}

TEST(SendMail, FailingQuitAfterAcceptanceStillCountsAsSent) {
  fake_smtp::Options o;
  // The server has accepted the end of DATA by then. Reporting an error would invite the caller to
  // send again and deliver the message twice.
  o.replies["QUIT"] = "500 5.5.1 whatever";
  auto server = StartFake(o);
  plainOrLoginAuth auth("john", "secret", "127.0.0.1");
  auto sent = Send(*server, &auth);
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(server->Messages().size(), 1u);
}

TEST(SendMail, LineBreakInAnAddressSendsNothing) {
  auto server = StartFake();
  // Written into RCPT TO unchanged, the first value would add a second recipient through a command
  // line of its own. The second shows that a bare LF is refused as well.
  for (const std::string to : {"ann@example.com\r\nRCPT TO:<eve@example.com>", "a\nb@c.d"}) {
    auto sent =
        SendMail("127.0.0.1", server->port(), nullptr, "shop@example.com", to, kMessage, Quick());
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), "smtp: A line must not contain CR or LF");
  }
  // The addresses are checked before connecting, so neither attempt opened a connection.
  EXPECT_EQ(server->accepted_connections(), 0u);
}

TEST(SendMail, MessageIsDotStuffedAndLineEndingsNormalised) {
  auto server = StartFake();
  // Covers a leading dot, a lone LF, a line that already starts with two dots, and a final "."
  // without a line end, which unstuffed would read as the end of the data.
  const std::string message = "Subject: x\r\n\r\n.hidden\nline\r\n..two\n.";
  auto sent = SendMail("127.0.0.1", server->port(), nullptr, "a@b.c", "d@e.f", message, Quick());
  ASSERT_TRUE(sent) << sent.error().message();
  ASSERT_EQ(server->Messages().size(), 1u);
  // Each line starting with a dot has gained one more: ".hidden" became "..hidden", "..two" became
  // "...two" and the last "." became "..". The terminating line is not part of raw_data.
  EXPECT_EQ(server->Messages()[0].raw_data,
            "Subject: x\r\n\r\n..hidden\r\nline\r\n...two\r\n..\r\n");
  // With one leading dot removed per stuffed line the original text is back; only the line endings
  // differ from what was passed in.
  EXPECT_EQ(server->Messages()[0].data, "Subject: x\r\n\r\n.hidden\r\nline\r\n..two\r\n.\r\n");
}

TEST(DotStuff, Cases) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Empty input gets the terminator alone, with no blank line before it. "a" and "a\r\n" give the
  // same payload, because a line end is added only when missing. The dot in "x.y" is not at the
  // start of a line and stays single.
  const std::vector<Case> cases = {
      {"", ".\r\n"},
      {"a", "a\r\n.\r\n"},
      {"a\r\n", "a\r\n.\r\n"},
      {"a\nb", "a\r\nb\r\n.\r\n"},
      {".\r\n", "..\r\n.\r\n"},
      {"a\r\n.\r\nb", "a\r\n..\r\nb\r\n.\r\n"},
      {"x.y\r\n", "x.y\r\n.\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(DotStuff(c.in), c.out) << c.in;
}

TEST(Authenticators, StartRefusals) {
  struct Case {
    std::string name;
    bool tls;
    std::string host;
    std::string mixed_error;  // plainOrLoginAuth; "" = accepted
    std::string plain_error;  // PlainAuth
  };
  const std::vector<Case> cases = {
      {"localhost", false, "localhost", "", ""},
      {"127.0.0.1", false, "127.0.0.1", "", ""},
      {"::1", false, "::1", "", ""},
      {"::ffff:127.0.0.1", false, "::ffff:127.0.0.1", "", "unencrypted connection"},
      {"mail.example.com", false, "mail.example.com", "unencrypted connection",
       "unencrypted connection"},
      {"", false, "", "unencrypted connection", "unencrypted connection"},
      {"mail.example.com", true, "mail.example.com", "", ""},
      {"mail.example.com", true, "smtp.example.com", "wrong host name", "wrong host name"},
      {"localhost", false, "127.0.0.1", "wrong host name", "wrong host name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (c.tls ? " tls " : " plain ") + c.host);
    ServerInfo info{c.name, c.tls, {"PLAIN"}};
    plainOrLoginAuth mixed("u", "p", c.host);
    auto m = mixed.Start(info);
    // An accepted start is mapped to "", so one comparison covers both outcomes and a failure
    // prints the unexpected error.
    EXPECT_EQ(m ? "" : m.error().message(), c.mixed_error);
    PlainAuth plain("", "u", "p", c.host);
    auto p = plain.Start(info);
    EXPECT_EQ(p ? "" : p.error().message(), c.plain_error);
    if (p) {
      // NUL, "u", NUL, "p": the empty identity comes before the first NUL, and the explicit length
      // 4 keeps the embedded NULs.
      EXPECT_EQ(p->initial_response, std::string("\0u\0p", 4));
    }
  }
}

}  // namespace
}  // namespace platform::mail
