/*
 * Tests the mail builders and senders through their public interface. The build tests write small
 * templates to a temporary folder and compare the resulting text, while one test renders the
 * shipped template files. The sending tests start a fake SMTP server, put its port into the
 * settings before they construct the sender, and then read back what the server recorded.
 * EmailSettings and PulseSettings supply fixed values that the expected strings repeat, so a
 * change there has to be made in both places.
 */
#include "src/app/verification_user/verification.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "tests/support/fake_smtp/fake_smtp.h"

namespace verification_user {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

namespace fs = std::filesystem;

// A temporary folder of small templates, removed at the end of the test.
class TemplateDir {
 public:
  // mkdtemp replaces the six X characters in place and creates the folder, so it needs a writable
  // buffer; that is why the pattern is a non-const string. The unique name keeps parallel runs
  // apart.
  TemplateDir() {
    std::string pattern = (fs::temp_directory_path() / "verification_test_XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
  }
  // Removes the files along with the folder, so paths handed out by Write are usable only while
  // this object lives.
  ~TemplateDir() { fs::remove_all(dir_); }
  // The stream is a temporary that closes at the end of its statement, so the text is on disk
  // before the path is returned. Writing the same name again replaces the old content, and binary
  // mode keeps line breaks as given.
  fs::path Write(const std::string& name, const std::string& text) const {
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return dir_ / name;
  }
  // Gives a path without creating the file, for tests that need a missing template.
  fs::path Path(const std::string& name) const { return dir_ / name; }

 private:
  fs::path dir_;
};

// The values are matched to the struct's fields by position. Tests that send replace port 25 with
// the fake server's port.
quenkit::EmailServerSettings EmailSettings() {
  return {"127.0.0.1", "shop@example.com", "s3cret", 25};
}
quenkit::SendPulseSettings PulseSettings() {
  return {"127.0.0.1", 2525, "pulse-user", "pulse-pass", "news@example.com"};
}

// Every record field, in the record's order, so a misplaced field shows.
constexpr std::string_view kConfirmTemplate =
    "{{ConfirmUrl}}|{{Title}}|{{ContactUs}}|{{FirstName}}|{{LastName}}";
constexpr std::string_view kResetTemplate =
    "{{ResetUrl}}|{{Title}}|{{Duration}}|{{FirstName}}|{{LastName}}|{{ContactUs}}";
constexpr std::string_view kCodeTemplate = "{{Code}}|{{Title}}|{{ContactUs}}";
constexpr std::string_view kWelcomeTemplate =
    "{{FirstName}}|{{LastName}}|{{Email}}|{{Password}}|{{Title}}|{{ContactUs}}";

// Runs the four builders on both senders, eight messages in all, and compares each one whole, so
// even a stray space or a missing line break fails.
TEST(Build, MessageLayoutByteForByte) {
  TemplateDir dir;
  auto confirm = dir.Write("c.html", std::string(kConfirmTemplate));
  auto reset = dir.Write("r.html", std::string(kResetTemplate));
  auto code = dir.Write("a.html", std::string(kCodeTemplate));
  auto welcome = dir.Write("w.html", std::string(kWelcomeTemplate));

  EmailVerification email(EmailSettings());
  SendPulseVerification pulse(PulseSettings());
  struct Case {
    std::string name;
    // Takes the base class, so one lambda can build with either sender.
    std::function<platform::Result<std::string>(const Verification&)> build;
    std::string subject;
    std::string body;  // with "$S" for the sender address
  };
  // The lambdas hold the template paths by reference, so the cases must not outlive the local
  // variables above.
  const std::vector<Case> cases = {
      {"confirm",
       [&](const Verification& v) {
         return v.BuildConfirmEmailMessage("ann@example.com", confirm, "Ann", "Lee",
                                           "https://tv.example.com/confirm?t=1", "NiceTV");
       },
       "Welcome to NiceTV! Confirm Your Email",
       "https://tv.example.com/confirm?t=1|NiceTV|$S|Ann|Lee"},
      {"reset",
       [&](const Verification& v) {
         return v.BuildPasswordChangeEmailMessage("ann@example.com", reset, "Ann", "Lee",
                                                  "https://tv.example.com/reset", "NiceTV", 15);
       },
       "Welcome to NiceTV! Change Your Password",
       "https://tv.example.com/reset|NiceTV|15|Ann|Lee|$S"},
      {"code",
       [&](const Verification& v) {
         return v.BuildActivetionCodeEmailMessage("ann@example.com", code, "482913", "NiceTV");
       },
       "Welcome to NiceTV!", "482913|NiceTV|$S"},
      {"welcome",
       [&](const Verification& v) {
         return v.BuildWelcomeCredentialsEmailMessage("ann@example.com", welcome, "Ann", "Lee",
                                                      "ann@example.com", "p4ss-W0rd", "NiceTV");
       },
       "Welcome to NiceTV! Your Account Credentials",
       "Ann|Lee|ann@example.com|p4ss-W0rd|NiceTV|$S"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct Impl {
      const Verification& v;
      std::string sender;
      std::string content_type;
    };
    // The header values are written out again instead of shared with the code under test, so an
    // accidental change of the final semicolon is noticed.
    for (const Impl& impl : {Impl{email, "shop@example.com", "text/html; charset=\"UTF-8\";"},
                             Impl{pulse, "news@example.com", "text/html; charset=\"UTF-8\""}}) {
      auto got = c.build(impl.v);
      ASSERT_TRUE(got) << got.error().message();
      std::string body = c.body;
      body.replace(body.find("$S"), 2, impl.sender);
      EXPECT_EQ(*got, "From: " + impl.sender + "\r\nTo: ann@example.com\r\nSubject: " + c.subject +
                          "\r\nMIME-Version: 1.0\r\nContent-Type: " + impl.content_type +
                          "\r\n\r\n" + body);
    }
  }
}

TEST(Build, InsertedValuesAreEscapedButHeadersStayRawUtf8) {
  TemplateDir dir;
  auto confirm = dir.Write("c.html", "<p>Hi {{FirstName}}</p><a href=\"{{ConfirmUrl}}\">go</a>");
  EmailVerification email(EmailSettings());
  auto got = email.BuildConfirmEmailMessage("zoë@example.com", confirm, "<script>alert(1)</script>",
                                            "Lee", "https://x.test/c?a=1&b=2", "Télé Čína");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_THAT(*got, HasSubstr("<p>Hi &lt;script&gt;alert(1)&lt;/script&gt;</p>"));
  // Catches a raw copy of the name that appears in addition to the escaped one.
  EXPECT_THAT(*got, Not(HasSubstr("<script>")));
  // A browser turns &amp; back into & when it reads the attribute, so the link still leads to the
  // same address.
  EXPECT_THAT(*got, HasSubstr("href=\"https://x.test/c?a=1&amp;b=2\""));
  // The line breaks on both sides tie the match to a complete header line, so extra text around
  // the address would fail.
  EXPECT_THAT(*got, HasSubstr("\r\nTo: zoë@example.com\r\n"));
  EXPECT_THAT(*got, HasSubstr("\r\nSubject: Welcome to Télé Čína! Confirm Your Email\r\n"));
}

TEST(Build, TemplateFailuresBuildNothing) {
  TemplateDir dir;
  // This file exists and can be read, but its section is never closed, so the failure comes from
  // parsing and not from reading.
  auto broken = dir.Write("broken.html", "<p>{{#FirstName}}never closed</p>");
  const fs::path missing = dir.Path("missing.html");
  EmailVerification email(EmailSettings());
  SendPulseVerification pulse(PulseSettings());
  // The list type is spelled out because the two pointers have different types, from which no
  // common element type can be deduced.
  for (const Verification* v : std::initializer_list<const Verification*>{&email, &pulse}) {
    auto m = v->BuildActivetionCodeEmailMessage("a@b.c", missing, "1", "T");
    ASSERT_FALSE(m);
    // Compares the start alone, because the text after the path gives the detailed cause.
    EXPECT_THAT(m.error().message(),
                StartsWith("failed to read template '" + missing.string() + "'"));
    auto b = v->BuildConfirmEmailMessage("a@b.c", broken, "Ann", "Lee", "u", "T");
    ASSERT_FALSE(b);
    EXPECT_THAT(b.error().message(),
                StartsWith("failed to parse template '" + broken.string() + "'"));
  }
}

TEST(Build, TemplatesAreReadOnEveryCall) {
  TemplateDir dir;
  auto path = dir.Write("a.html", "one {{Code}}");
  SendPulseVerification pulse(PulseSettings());
  auto first = pulse.BuildActivetionCodeEmailMessage("a@b.c", path, "7", "T");
  // Overwrites the same path with text of the same length. A template cached by path would give
  // "one 7" a second time.
  dir.Write("a.html", "two {{Code}}");
  auto second = pulse.BuildActivetionCodeEmailMessage("a@b.c", path, "7", "T");
  ASSERT_TRUE(first && second);
  // Including the blank line in the suffix pins the whole body, not just its last words.
  EXPECT_THAT(*first, testing::EndsWith("\r\n\r\none 7"));
  EXPECT_THAT(*second, testing::EndsWith("\r\n\r\ntwo 7"));
}

TEST(ShippedTemplates, RenderEveryField) {
  // LOMVIRA_TEMPLATE_DIR must be defined at compile time as the folder that holds the four
  // template files named below.
  const fs::path dir = LOMVIRA_TEMPLATE_DIR;
  EmailVerification email(EmailSettings());
  struct Case {
    std::string file;
    platform::Result<std::string> got;
    std::vector<std::string> expected;
  };
  std::vector<Case> cases;
  // The confirmation mail uses activate.html, while the activation code has its own
  // activate_code.html. The apostrophe in O'Lee and the & in the link check escaping in a shipped
  // file.
  cases.push_back({"activate.html",
                   email.BuildConfirmEmailMessage("ann@example.com", dir / "activate.html", "Ann",
                                                  "O'Lee", "https://tv.test/c?x=1&y=2", "NiceTV"),
                   {"Ann", "O&apos;Lee", "href=\"https://tv.test/c?x=1&amp;y=2\"", "NiceTV",
                    "shop@example.com"}});
  // The spaces around 15 keep the match from succeeding on digits inside a longer number.
  cases.push_back(
      {"new_password.html",
       email.BuildPasswordChangeEmailMessage("ann@example.com", dir / "new_password.html", "Ann",
                                             "Lee", "https://tv.test/r", "NiceTV", 15),
       {"Ann", "Lee", "href=\"https://tv.test/r\"", " 15 ", "NiceTV", "shop@example.com"}});
  cases.push_back({"activate_code.html",
                   email.BuildActivetionCodeEmailMessage(
                       "ann@example.com", dir / "activate_code.html", "482913", "NiceTV"),
                   {"482913", "NiceTV", "shop@example.com"}});
  // The password holds angle brackets, so it has to arrive as p4ss&lt;W0rd&gt; for the reader to
  // see the real characters.
  cases.push_back(
      {"welcome_credentials.html",
       email.BuildWelcomeCredentialsEmailMessage("ann@example.com",
                                                 dir / "welcome_credentials.html", "Ann", "Lee",
                                                 "ann@example.com", "p4ss<W0rd>", "NiceTV"),
       {"Ann", "Lee", "ann@example.com", "p4ss&lt;W0rd&gt;", "NiceTV", "shop@example.com"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_TRUE(c.got) << c.got.error().message();
    // The first blank line ends the headers; adding 4 skips its "\r\n\r\n", so the checks below
    // see the body alone.
    const std::string body = c.got->substr(c.got->find("\r\n\r\n") + 4);
    EXPECT_THAT(body, StartsWith("<!DOCTYPE html>"));
    EXPECT_THAT(body, HasSubstr("</body>\n</html>"));
    // None of the inserted values contains "{{", so a match could come only from a template tag
    // left unrendered.
    EXPECT_THAT(body, Not(HasSubstr("{{")));
    for (const std::string& e : c.expected) EXPECT_THAT(body, HasSubstr(e));
  }
}

TEST(Dummy, BuildsEmptyMessagesAndSendsNothing) {
  DummyVerification dummy;
  // No file exists at this path, so a dummy that tried to read its template would fail the checks
  // below.
  const fs::path missing = "/nonexistent/template.html";
  auto a = dummy.BuildActivetionCodeEmailMessage("a@b.c", missing, "1", "T");
  auto b = dummy.BuildConfirmEmailMessage("a@b.c", missing, "A", "B", "u", "T");
  auto c = dummy.BuildPasswordChangeEmailMessage("a@b.c", missing, "A", "B", "u", "T", 15);
  auto d = dummy.BuildWelcomeCredentialsEmailMessage("a@b.c", missing, "A", "B", "e", "p", "T");
  // Loops over pointers to avoid copying the results; in the body the first star reaches the
  // Result and the second its string.
  for (const auto* r : {&a, &b, &c, &d}) {
    ASSERT_TRUE(*r);
    EXPECT_EQ(**r, "");
  }
  EXPECT_TRUE(dummy.SendEmail("a@b.c", ""));
}

TEST(MakeVerification, ChoosesBySettings) {
  using quenkit::NotificationType;
  enum Kind { kDummy, kEmail, kPulse };
  struct Case {
    std::string name;
    std::optional<quenkit::Notification> settings;
    Kind kind;
  };
  // Fills the blocks independently of the type, so a case can pair a type with the wrong block or
  // with both.
  auto make = [](NotificationType type, bool email, bool pulse) {
    quenkit::Notification n;
    n.type = type;
    if (email) n.email_service = EmailSettings();
    if (pulse) n.send_pulse_service = PulseSettings();
    return std::optional<quenkit::Notification>(n);
  };
  // With both blocks filled, the type decides. The last case also fills both, so its unknown type
  // is the one reason left for ending at the dummy.
  const std::vector<Case> cases = {
      {"no section", std::nullopt, kDummy},
      {"email", make(NotificationType::kEmailServer, true, false), kEmail},
      {"email with both blocks", make(NotificationType::kEmailServer, true, true), kEmail},
      {"email without block", make(NotificationType::kEmailServer, false, true), kDummy},
      {"sendpulse", make(NotificationType::kSendPulse, false, true), kPulse},
      {"sendpulse without block", make(NotificationType::kSendPulse, true, false), kDummy},
      {"other type", make(static_cast<NotificationType>(2), true, true), kDummy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = MakeVerification(c.settings);
    ASSERT_NE(v, nullptr);
    // The three checks together require that exactly the expected class matches and the other two
    // do not.
    EXPECT_EQ(dynamic_cast<const EmailVerification*>(v.get()) != nullptr, c.kind == kEmail);
    EXPECT_EQ(dynamic_cast<const SendPulseVerification*>(v.get()) != nullptr, c.kind == kPulse);
    EXPECT_EQ(dynamic_cast<const DummyVerification*>(v.get()) != nullptr, c.kind == kDummy);
  }
}

// Limits the connect and command waits to 5 seconds each, so a server that stops answering fails
// the test instead of stalling it.
platform::mail::Options Quick() {
  platform::mail::Options o;
  o.connect_timeout = std::chrono::milliseconds(5'000);
  o.command_timeout = std::chrono::milliseconds(5'000);
  return o;
}

TEST(SendEmail, OperatorServerSignsInWithLoginAndSendsFromUser) {
  fake_smtp::Options o;
  // The server offers LOGIN and no PLAIN, which makes plainOrLoginAuth take its LOGIN path.
  o.extensions = {"AUTH LOGIN"};
  o.auth_challenges = {"Username:", "Password:"};
  auto server = fake_smtp::Server::Start(o);
  ASSERT_TRUE(server) << server.error().message();
  auto settings = EmailSettings();
  // The sender keeps its own copy of the settings, so the port has to be filled in before it is
  // constructed.
  settings.mail_port = (*server)->port();
  EmailVerification email(settings, Quick());
  TemplateDir dir;
  auto message = email.BuildWelcomeCredentialsEmailMessage(
      "ann@example.com", dir.Write("w.html", std::string(kWelcomeTemplate)), "Ann", "Lee",
      "ann@example.com", "p4ss", "NiceTV");
  ASSERT_TRUE(message);
  auto sent = email.SendEmail("ann@example.com", *message);
  ASSERT_TRUE(sent) << sent.error().message();
  // The answers follow the order of the challenges: first the user, then the password.
  EXPECT_EQ((*server)->AuthLines(), (std::vector<std::string>{"shop@example.com", "s3cret"}));
  auto messages = (*server)->Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].mail_from, "<shop@example.com>");
  EXPECT_EQ(messages[0].rcpt_to, std::vector<std::string>{"<ann@example.com>"});
  EXPECT_EQ(messages[0].data, *message + "\r\n");  // DATA ends with a line break
}

TEST(SendEmail, SendPulseSignsInWithPlainAndSendsFromFrom) {
  auto server = fake_smtp::Server::Start();
  ASSERT_TRUE(server) << server.error().message();
  auto settings = PulseSettings();
  settings.port = (*server)->port();
  SendPulseVerification pulse(settings, Quick());
  // A handwritten message is enough here, since SendEmail takes raw text and does not need it to
  // come from a builder.
  const std::string message = "From: news@example.com\r\n\r\nhi";
  auto sent = pulse.SendEmail("ann@example.com", message);
  ASSERT_TRUE(sent) << sent.error().message();
  // The explicit length is needed because the text starts with a zero byte, where a plain literal
  // conversion would stop. It counts two zero bytes and two words of ten characters: 1 + 10 + 1 +
  // 10 = 22.
  EXPECT_EQ((*server)->AuthLines(),
            std::vector<std::string>{std::string("\0pulse-user\0pulse-pass", 22)});
  auto messages = (*server)->Messages();
  ASSERT_EQ(messages.size(), 1u);
  // BODY=8BITMIME is a parameter of the MAIL FROM command. The test above, whose server lists just
  // AUTH LOGIN, sees the bare address.
  EXPECT_EQ(messages[0].mail_from, "<news@example.com> BODY=8BITMIME");
  EXPECT_EQ(messages[0].data, message + "\r\n");
}

TEST(SendEmail, SmtpFailuresComeBackUnchanged) {
  fake_smtp::Options o;
  // The server refuses the recipient, so the exchange ends before any message data is sent.
  o.replies["RCPT"] = "550 5.1.1 no such user";
  auto server = fake_smtp::Server::Start(o);
  ASSERT_TRUE(server) << server.error().message();
  auto settings = EmailSettings();
  settings.mail_port = (*server)->port();
  auto sent = EmailVerification(settings, Quick()).SendEmail("nobody@example.com", "x");
  ASSERT_FALSE(sent);
  // The error names the failed command and carries the server's reply in full, so callers can see
  // the cause.
  EXPECT_EQ(sent.error().message(), "smtp: RCPT TO: 550 5.1.1 no such user");
  EXPECT_THAT((*server)->Messages(), IsEmpty());

  // 70000 is above 65535, so CheckedPort rejects it and the error arises before SendMail is
  // called.
  settings.mail_port = 70000;
  sent = EmailVerification(settings, Quick()).SendEmail("a@b.c", "x");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "smtp: invalid port 70000");
}

}  // namespace
}  // namespace verification_user
