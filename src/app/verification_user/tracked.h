// Open and click tracking for the account e-mails, with the records the panel's campaigns use.
//
// TrackedVerification wraps whichever Verification the brand chose (the dummy one included).
// For every mail it builds while the server knows its public base URL, it writes a history
// record of type "verification" and one tracking record for the recipient, sends every link of
// the HTML body through the click route ("<base>/panel_pro/api/track/click/<id>/<index>"), saves
// each link's target under its index, and adds an invisible image served by the open route
// ("<base>/panel_pro/api/track/open/<id>") just before the last closing body tag.
//
// The confirmation and password-reset links stay direct: they are neither wrapped nor saved,
// because the click route hands out a link's target to anyone who knows the tracking id, and
// these targets are credentials. They still take index 0, so the other links of those mails
// are numbered from 1 as they would be with the main link wrapped.
//
// Links are read from the rendered body, where the template engine has HTML-escaped them; a
// saved target is the decoded URL (the one the browser would follow), so the click redirect
// sends the browser to the same place. Addresses we write into the body are HTML-escaped in
// turn: the base URL comes from the Host of a request.
//
// No store failure stops a mail: without a history or tracking record the mail goes out
// untracked, and a failed save of the links leaves the rewritten links in place (their clicks
// then find no stored target). Each is logged at error level. Failures of the wrapped sender
// are returned unchanged.
//
// The wrapper holds no state of its own; any number of threads may build mails at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "lib/platform/base/result.h"
#include "src/app/handler/interfaces/base_url.h"
#include "src/app/handler/interfaces/broadcast_repository.h"
#include "src/app/verification_user/verification.h"

namespace verification_user {

// The kinds of account mail, stored as the history record's segment name.
inline constexpr std::string_view kSegmentSignupConfirm = "signup_confirm";
inline constexpr std::string_view kSegmentPasswordReset = "password_reset";
inline constexpr std::string_view kSegmentActivationCode = "activation_code";
inline constexpr std::string_view kSegmentWelcomeCredentials = "welcome_credentials";

class TrackedVerification final : public Verification {
 public:
  // `inner` must not be null. `broadcast_repo` and `base_url` may be null (every mail then goes
  // out untracked); both are borrowed and must outlive the wrapper (the server's repository and
  // the brand services that own the wrapper).
  TrackedVerification(std::shared_ptr<const Verification> inner,
                      const interfaces::BroadcastRepository* broadcast_repo,
                      const interfaces::BaseURLProvider* base_url)
      : inner_(std::move(inner)), broadcast_repo_(broadcast_repo), base_url_(base_url) {}

  // The wrapped sender's message, tracked (see the file comment).
  platform::Result<std::string> BuildMessage(const AccountMail& mail) const override;
  // Forwards to the wrapped sender unchanged.
  platform::Result<void> SendEmail(std::string_view to, std::string_view message) const override;

 private:
  struct Mail;
  template <class BuildInner>
  platform::Result<std::string> Build(const Mail& mail, BuildInner build_inner) const;
  std::string ResolveBase() const;

  std::shared_ptr<const Verification> inner_;
  const interfaces::BroadcastRepository* broadcast_repo_;
  const interfaces::BaseURLProvider* base_url_;
};

// Decodes the character references of an HTML attribute value: &amp; &lt; &gt; &quot; &apos;
// and the numeric forms &#NN; / &#xHH;. A reference that is unknown, lacks its ';' or names no
// valid code point stays as written.
std::string DecodeHtmlEntities(std::string_view text);

}  // namespace verification_user
