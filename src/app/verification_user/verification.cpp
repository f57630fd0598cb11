/*
 * Turns an AccountMail into a raw message and hands raw messages to the SMTP client. BuildMessage
 * picks the JSON record for the mail's kind, and Compose renders the template with it and puts the
 * header lines in front. Sending is a separate call: SendEmail sets up the sign-in and goes
 * through SmtpVerification::Send, which checks the port before it calls the client. The message
 * travels between the two steps through the caller, so neither step keeps any state for the other.
 * MakeVerification chooses the implementation from optional settings and falls back to the dummy.
 */
#include "src/app/verification_user/verification.h"

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include "lib/platform/tmpl/tmpl.h"

namespace verification_user {

using platform::Fail;
using platform::Result;

namespace {

namespace json = boost::json;

// The two SMTP senders differ only in the final semicolon of this header line.
constexpr std::string_view kContentTypeEmail = "text/html; charset=\"UTF-8\";";
// Both constants are literals with static storage, which matters because SmtpVerification stores a
// string_view of the one it gets, not a copy.
constexpr std::string_view kContentTypeSendPulse = "text/html; charset=\"UTF-8\"";

// Makes an owning JSON string, so a record does not depend on the views it was built from.
json::string Str(std::string_view s) { return json::string(s); }

// Header lines in their fixed order, a blank line, then the rendered template.
Result<std::string> Compose(std::string_view from, std::string_view to, std::string_view subject,
                            std::string_view content_type,
                            const std::filesystem::path& template_path, const json::object& data) {
  // Parsing and rendering come before the first header is written, so a template failure returns
  // its error and no partial message.
  auto tmpl = platform::tmpl::Template::FromFile(template_path);
  if (!tmpl) return Fail(std::move(tmpl.error()));
  auto body = tmpl->Render(data);
  if (!body) return Fail(std::move(body.error()));
  std::string out;
  // 256 is spare room for the header lines, not a limit: a longer title or address just makes the
  // string grow.
  out.reserve(body->size() + 256);
  out.append("From: ").append(from).append("\r\n");
  out.append("To: ").append(to).append("\r\n");
  out.append("Subject: ").append(subject).append("\r\n");
  out.append("MIME-Version: 1.0\r\n");
  out.append("Content-Type: ").append(content_type).append("\r\n");
  // The empty line ends the header block. Without it a mail reader would take the start of the
  // template for more headers.
  out.append("\r\n");
  out.append(*body);
  return out;
}

// The template records; the template files name the fields by these keys.
json::object ActivationCodeData(std::string_view code, std::string_view title,
                                std::string_view contact_us) {
  return json::object{{"Code", Str(code)}, {"Title", Str(title)}, {"ContactUs", Str(contact_us)}};
}

json::object ConfirmData(std::string_view confirm_url, std::string_view title,
                         std::string_view contact_us, std::string_view first_name,
                         std::string_view last_name) {
  return json::object{{"ConfirmUrl", Str(confirm_url)},
                      {"Title", Str(title)},
                      {"ContactUs", Str(contact_us)},
                      {"FirstName", Str(first_name)},
                      {"LastName", Str(last_name)}};
}

json::object PasswordChangeData(std::string_view reset_url, std::string_view title,
                                std::int64_t duration, std::string_view first_name,
                                std::string_view last_name, std::string_view contact_us) {
  // Duration goes in as a number, unlike the other fields; a value of 15 is rendered as "15".
  return json::object{{"ResetUrl", Str(reset_url)}, {"Title", Str(title)},
                      {"Duration", duration},       {"FirstName", Str(first_name)},
                      {"LastName", Str(last_name)}, {"ContactUs", Str(contact_us)}};
}

json::object WelcomeCredentialsData(std::string_view first_name, std::string_view last_name,
                                    std::string_view email, std::string_view password,
                                    std::string_view title, std::string_view contact_us) {
  return json::object{{"FirstName", Str(first_name)}, {"LastName", Str(last_name)},
                      {"Email", Str(email)},          {"Password", Str(password)},
                      {"Title", Str(title)},          {"ContactUs", Str(contact_us)}};
}

// The range test comes before the cast, so narrowing from 64 bits cannot change the value. 1 and
// 65535 pass; 0 and 70000 fail, with the rejected number in the error text.
Result<int> CheckedPort(std::int64_t port) {
  if (port < 1 || port > 65535) return Fail(fmt::format("smtp: invalid port {}", port));
  return static_cast<int>(port);
}

}  // namespace

std::string ConfirmSubject(std::string_view title) {
  return fmt::format("Welcome to {}! Confirm Your Email", title);
}
std::string PasswordChangeSubject(std::string_view title) {
  return fmt::format("Welcome to {}! Change Your Password", title);
}
std::string ActivationCodeSubject(std::string_view title) {
  return fmt::format("Welcome to {}!", title);
}
std::string WelcomeCredentialsSubject(std::string_view title) {
  return fmt::format("Welcome to {}! Your Account Credentials", title);
}

// ---- SmtpVerification -----------------------------------------------------------------------

std::string Subject(const AccountMail& mail) {
  switch (mail.kind) {
    case AccountMail::Kind::kActivationCode:
      return ActivationCodeSubject(mail.title);
    case AccountMail::Kind::kConfirm:
      return ConfirmSubject(mail.title);
    case AccountMail::Kind::kPasswordChange:
      return PasswordChangeSubject(mail.title);
    // Leaves the switch so that the function ends in a return, which also serves a value outside
    // the enum.
    case AccountMail::Kind::kWelcomeCredentials:
      break;
  }
  return WelcomeCredentialsSubject(mail.title);
}

Result<std::string> SmtpVerification::BuildMessage(const AccountMail& m) const {
  json::object data;
  // A new kind needs a case both here and in Subject. Without them its template would be rendered
  // with an empty record and the mail would carry the credentials subject.
  switch (m.kind) {
    case AccountMail::Kind::kActivationCode:
      data = ActivationCodeData(m.code, m.title, from_);
      break;
    case AccountMail::Kind::kConfirm:
      data = ConfirmData(m.url, m.title, from_, m.first_name, m.last_name);
      break;
    case AccountMail::Kind::kPasswordChange:
      data = PasswordChangeData(m.url, m.title, m.duration, m.first_name, m.last_name, from_);
      break;
    case AccountMail::Kind::kWelcomeCredentials:
      data = WelcomeCredentialsData(m.first_name, m.last_name, m.email, m.password, m.title, from_);
      break;
  }
  // template_path must be set. The four builders point it at their own reference parameter, which
  // lives until this call returns, so the AccountMail must not be kept for later.
  return Compose(from_, m.to, Subject(m), content_type_, *m.template_path, std::move(data));
}

// Last step of both SMTP SendEmail methods. A bad port returns here, before SendMail is called.
// from_ is passed as the sender, so it matches the From line that Compose wrote for the same
// object.
Result<void> SmtpVerification::Send(const std::string& host, std::int64_t port,
                                    platform::mail::Auth& auth, std::string_view to,
                                    std::string_view message) const {
  auto checked = CheckedPort(port);
  if (!checked) return Fail(std::move(checked.error()));
  return platform::mail::SendMail(host, *checked, &auth, from_, to, message, smtp_);
}

// ---- EmailVerification ----------------------------------------------------------------------

EmailVerification::EmailVerification(quenkit::EmailServerSettings settings,
                                     platform::mail::Options smtp)
    : SmtpVerification(settings.user, kContentTypeEmail, std::move(smtp)),
      settings_(std::move(settings)) {}

Result<void> EmailVerification::SendEmail(std::string_view to, std::string_view message) const {
  // The auth object belongs to this one send: Send borrows it by reference and returns before it
  // is destroyed.
  platform::mail::plainOrLoginAuth auth(settings_.user, settings_.mail_password,
                                        settings_.mail_server);
  return Send(settings_.mail_server, settings_.mail_port, auth, to, message);
}

// ---- SendPulseVerification ------------------------------------------------------------------

SendPulseVerification::SendPulseVerification(quenkit::SendPulseSettings settings,
                                             platform::mail::Options smtp)
    : SmtpVerification(settings.from, kContentTypeSendPulse, std::move(smtp)),
      settings_(std::move(settings)) {}

Result<void> SendPulseVerification::SendEmail(std::string_view to, std::string_view message) const {
  // The login name and the sender address are separate settings here, so username goes into the
  // sign-in while Send takes the address from from_.
  platform::mail::PlainAuth auth("", settings_.username, settings_.password, settings_.host);
  return Send(settings_.host, settings_.port, auth, to, message);
}

// ---- DummyVerification ----------------------------------------------------------------------

Result<std::string> DummyVerification::BuildMessage(const AccountMail&) const {
  // The template path is not looked at, so a missing file succeeds here, where the SMTP senders
  // return a read error.
  return std::string();
}
Result<void> DummyVerification::SendEmail(std::string_view, std::string_view) const {
  return platform::Ok();
}

// ---- selection ------------------------------------------------------------------------------

std::shared_ptr<const Verification> MakeVerification(
    const std::optional<quenkit::Notification>& user_verification,
    const platform::mail::Options& smtp) {
  if (user_verification) {
    // The type and its own block must both be present. A type of kEmailServer with just a
    // SendPulse block matches neither test and ends at the dummy.
    if (user_verification->type == quenkit::NotificationType::kEmailServer &&
        user_verification->email_service) {
      // The constructor takes the settings by value, so the new object stays valid after the
      // configuration it came from is gone.
      return std::make_shared<EmailVerification>(*user_verification->email_service, smtp);
    }
    if (user_verification->type == quenkit::NotificationType::kSendPulse &&
        user_verification->send_pulse_service) {
      return std::make_shared<SendPulseVerification>(*user_verification->send_pulse_service, smtp);
    }
  }
  // The fallback is a real object, so callers can use the result without a null test.
  return std::make_shared<DummyVerification>();
}

}  // namespace verification_user
