// Account e-mails: the sign-up confirmation, the password reset, the activation code and the
// welcome mail with new credentials. A Verification builds each as a complete raw message
// (header lines, blank line, HTML body rendered from a template file) and sends a raw message
// to one recipient.
//
// The brand's `user_verification` section chooses the implementation (MakeVerification):
// EmailVerification sends through the operator's own SMTP server, SendPulseVerification through
// the SendPulse relay, DummyVerification sends nothing.
//
// Templates are read and parsed on every build (an operator may edit them while we run), and
// inserted values are HTML-escaped: a subscriber's name must not become markup in a mail that
// carries links. Template failures come back as the template engine reports them
// ("failed to read template '<path>': ...", "failed to parse template '<path>': ...").
//
// Implementations hold only their settings; every call stands alone (its own template parse,
// its own SMTP connection), so one instance serves all request threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/platform/base/result.h"
#include "lib/platform/mail/smtp.h"
#include "lib/quenkit/types.h"

namespace verification_user {

// One account mail and its fields; a field the kind does not use stays empty.
struct AccountMail {
  enum class Kind { kActivationCode, kConfirm, kPasswordChange, kWelcomeCredentials };
  Kind kind = Kind::kConfirm;
  std::string_view to = {};
  const std::filesystem::path* template_path = nullptr;  // never null once built
  std::string_view title = {};
  std::string_view first_name = {};
  std::string_view last_name = {};
  std::string_view code = {};      // activation code
  std::string_view url = {};       // confirm or reset link
  std::int64_t duration = 0;       // validity of the reset link
  std::string_view email = {};     // welcome credentials
  std::string_view password = {};  // welcome credentials
};

// The mailer role. The four builders are its callers' names; each hands its mail to
// BuildMessage, the one operation an implementation provides besides SendEmail.
class Verification {
 public:
  virtual ~Verification() = default;

  platform::Result<std::string> BuildActivetionCodeEmailMessage(
      std::string_view to, const std::filesystem::path& template_path, std::string_view code,
      std::string_view title) const {
    return BuildMessage({.kind = AccountMail::Kind::kActivationCode,
                         .to = to,
                         .template_path = &template_path,
                         .title = title,
                         .code = code});
  }
  platform::Result<std::string> BuildConfirmEmailMessage(
      std::string_view to, const std::filesystem::path& template_path, std::string_view first_name,
      std::string_view last_name, std::string_view confirm_url, std::string_view title) const {
    return BuildMessage({.kind = AccountMail::Kind::kConfirm,
                         .to = to,
                         .template_path = &template_path,
                         .title = title,
                         .first_name = first_name,
                         .last_name = last_name,
                         .url = confirm_url});
  }
  platform::Result<std::string> BuildPasswordChangeEmailMessage(
      std::string_view to, const std::filesystem::path& template_path, std::string_view first_name,
      std::string_view last_name, std::string_view reset_url, std::string_view title,
      std::int64_t duration) const {
    return BuildMessage({.kind = AccountMail::Kind::kPasswordChange,
                         .to = to,
                         .template_path = &template_path,
                         .title = title,
                         .first_name = first_name,
                         .last_name = last_name,
                         .url = reset_url,
                         .duration = duration});
  }
  platform::Result<std::string> BuildWelcomeCredentialsEmailMessage(
      std::string_view to, const std::filesystem::path& template_path, std::string_view first_name,
      std::string_view last_name, std::string_view email, std::string_view password,
      std::string_view title) const {
    return BuildMessage({.kind = AccountMail::Kind::kWelcomeCredentials,
                         .to = to,
                         .template_path = &template_path,
                         .title = title,
                         .first_name = first_name,
                         .last_name = last_name,
                         .email = email,
                         .password = password});
  }

  // The whole message (headers and body) of one mail.
  virtual platform::Result<std::string> BuildMessage(const AccountMail& mail) const = 0;
  virtual platform::Result<void> SendEmail(std::string_view to, std::string_view message) const = 0;
};

// Subjects of the four mails; `title` is the brand's title, inserted as raw UTF-8.
std::string ConfirmSubject(std::string_view title);
std::string PasswordChangeSubject(std::string_view title);
std::string ActivationCodeSubject(std::string_view title);
std::string WelcomeCredentialsSubject(std::string_view title);
// The subject of a mail of that kind.
std::string Subject(const AccountMail& mail);

// The two SMTP senders build and send the same messages; they differ in the sender address,
// one header line, the server they use and how they sign in (SendEmail).
class SmtpVerification : public Verification {
 public:
  platform::Result<std::string> BuildMessage(const AccountMail& mail) const final;

 protected:
  // `from` is the From address and the templates' ContactUs; `content_type` the Content-Type.
  SmtpVerification(std::string from, std::string_view content_type, platform::mail::Options smtp)
      : from_(std::move(from)), content_type_(content_type), smtp_(std::move(smtp)) {}

  // Sends from `from` through host:port, signing in with `auth`; a port outside 1..65535 fails.
  platform::Result<void> Send(const std::string& host, std::int64_t port,
                              platform::mail::Auth& auth, std::string_view to,
                              std::string_view message) const;

 private:
  std::string from_;
  std::string_view content_type_;
  platform::mail::Options smtp_;
};

// Through the operator's SMTP server; `user` is the login and the sender address. Signs in with
// plainOrLoginAuth.
class EmailVerification final : public SmtpVerification {
 public:
  explicit EmailVerification(quenkit::EmailServerSettings settings,
                             platform::mail::Options smtp = {});

  platform::Result<void> SendEmail(std::string_view to, std::string_view message) const override;

  const quenkit::EmailServerSettings& settings() const { return settings_; }

 private:
  quenkit::EmailServerSettings settings_;
};

// Through the SendPulse SMTP relay, from `from`; signs in with standard PLAIN.
class SendPulseVerification final : public SmtpVerification {
 public:
  explicit SendPulseVerification(quenkit::SendPulseSettings settings,
                                 platform::mail::Options smtp = {});

  platform::Result<void> SendEmail(std::string_view to, std::string_view message) const override;

  const quenkit::SendPulseSettings& settings() const { return settings_; }

 private:
  quenkit::SendPulseSettings settings_;
};

// Builds empty messages and sends nothing, successfully: flows that mail a link or a code
// complete without mail.
class DummyVerification final : public Verification {
 public:
  platform::Result<std::string> BuildMessage(const AccountMail& mail) const override;
  platform::Result<void> SendEmail(std::string_view to, std::string_view message) const override;
};

// Type 0 with `email_server_settings`: EmailVerification; type 1 with `sendpulse_settings`:
// SendPulseVerification; anything else (no section, a type without its block, another type):
// DummyVerification. `smtp` gives the SMTP time-outs (and a CA file for tests).
std::shared_ptr<const Verification> MakeVerification(
    const std::optional<quenkit::Notification>& user_verification,
    const platform::mail::Options& smtp = {});

}  // namespace verification_user
