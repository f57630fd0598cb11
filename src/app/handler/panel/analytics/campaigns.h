// E-mail campaigns: a provider mails the members of one of its segments. The send request
// stores the campaign's history record and answers at once; a sender thread then stores one
// tracking row per recipient and the link rows of every recipient's mail, and only then mails
// the recipients one at a time, each a personal HTML rendering of the plain-text body whose web
// addresses become tracked links and which carries an invisible open image. The tracking routes
// count the opens and clicks on those rows. The provider reads its campaign history and the
// figures of one campaign. Every provider type may use the three rows.
//
// Safety and bounds:
// - Every piece of the body's text is HTML-escaped in the mail; only "http://" and "https://"
//   addresses become links (a "javascript:" or any other address stays escaped text). At most
//   Deps::max_links addresses of a body become tracked links, and none longer than
//   kMaxTrackedURLBytes; the others stay escaped text, so one body cannot make an unbounded
//   number of link rows per recipient.
// - The subject keeps to one header line (CR and LF become spaces); a recipient address holding
//   a control character is skipped like a member without an address, so no header can be
//   injected through either.
// - The links' base is settings.public_base_url when set, else the request's scheme and Host,
//   never a Host holding a path, white space or control characters (Deps::base_url): without a
//   usable base the mail goes out with plain links and no open image.
// - Bodies above Deps::max_body_bytes, subjects above kMaxSubjectBytes and texts that do not
//   decode are refused as bodies that do not decode; a refused request writes nothing.
//
// The sender owns its references to the campaign store and the mailer (shared pointers), so
// neither a reload nor a shutdown can free them under it; it shares nothing writable with the
// request threads but its progress counter. All link rows are stored before the first mail, so
// an early click never finds its link missing; a failing tracking or link write ends the sender
// before any mail goes out ("[Broadcast] failed to bulk-create tracking: %v", "[Broadcast]
// failed to bulk-save links: %v"). WaitSenders (the server's tear-down) waits for running
// senders at most a given time, then logs what each has left unsent; they run on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/brivkit_models/broadcast.h"
#include "lib/platform/base/result.h"
#include "lib/platform/http_message/request.h"
#include "src/app/common/handler.h"
#include "src/app/handler/interfaces/broadcast_repository.h"
#include "src/app/handler/interfaces/guards.h"
#include "src/app/handler/interfaces/segment_repository.h"
#include "src/app/handler/interfaces/subscriber_repository.h"
#include "src/app/handler/panel/analytics/segments.h"

namespace panel {

// The longest web address that becomes a tracked link (the usual browser limit).
inline constexpr std::size_t kMaxTrackedURLBytes = 2048;
// The longest subject (one header line, RFC 5322).
inline constexpr std::size_t kMaxSubjectBytes = 998;
// Web addresses of a body that become tracked links unless configured
// (settings.campaign_max_links).
inline constexpr std::size_t kDefaultCampaignMaxLinks = 100;
// Link rows written per store call: all are written before the first mail, in pieces of this
// many, so the sender's memory does not grow with recipients times links.
inline constexpr std::size_t kLinkRowsPerWrite = 10'000;
// How long the server's tear-down waits for running senders.
inline constexpr std::chrono::seconds kSenderShutdownWait{10};

// The mail of one recipient and the addresses that became links, in order of appearance.
struct RenderedMail {
  std::string html;
  std::vector<std::string> urls;
};

// The HTML of one mail: the body's text escaped, line feeds as "<br>", each of the first
// `max_links` web addresses (of at most kMaxTrackedURLBytes) a link to its click URL, and the
// open image; without a base URL or a tracking id the links point at the addresses themselves
// and there is no image.
RenderedMail buildHTMLEmail(std::string_view body, std::string_view base_url,
                            std::string_view tracking_id,
                            std::size_t max_links = kDefaultCampaignMaxLinks);

// The whole message handed to the mailer: the header lines with the recipient and the subject
// (CR and LF replaced by spaces), a blank line, the HTML.
std::string ComposeCampaignMessage(std::string_view to, std::string_view subject,
                                   std::string_view html);

// Hands one raw message to the brand's mailer; the function holds its own reference to it.
using MailSender =
    std::function<platform::Result<void>(std::string_view to, std::string_view message)>;

class Campaigns {
 public:
  struct Deps {
    const interfaces::SegmentRepository* segments = nullptr;
    const interfaces::SubscriberProviderRepository* subscribers = nullptr;
    // Shared with every sender, which keeps it for as long as it runs.
    std::shared_ptr<const interfaces::BroadcastRepository> broadcasts;
    // The brand's mailer as it is when a campaign is accepted.
    std::function<MailSender()> mailer;
    // The base of the tracking links for the request ("" when there is none).
    std::function<std::string(const platform::http::Request&)> base_url;
    std::size_t max_body_bytes = kDefaultCampaignMaxBodyBytes;
    std::size_t max_links = kDefaultCampaignMaxLinks;
  };
  static platform::Result<void> CheckDeps(const Deps& d);
  explicit Campaigns(Deps deps);

  using Caller = interfaces::ProviderInContext;
  platform::Result<common::Ok> HandleSendEmailBroadcast(platform::http::Request& r,
                                                        const Caller& c) const;
  platform::Result<common::Ok> HandleBroadcastHistory(platform::http::Request& r,
                                                      const Caller& c) const;
  platform::Result<common::Ok> HandleBroadcastStats(platform::http::Request& r,
                                                    const Caller& c) const;

  // Waits until no sender runs or `grace` has passed; then logs each sender still running with
  // the recipients it has not reached yet. True when none runs.
  bool WaitSenders(std::chrono::milliseconds grace) const;

  // What the senders share with the handler: the running ones and their progress.
  struct Progress {
    std::string broadcast_id;
    std::size_t recipients = 0;
    std::atomic<std::size_t> handed{0};  // recipients handed to the mailer (sent or failed)
  };
  struct Running {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::shared_ptr<Progress>> senders;
  };

 private:
  platform::Result<std::vector<std::string>> resolveSegmentEmails(
      const brivkit_models::DBProvider& caller, const brivkit_models::Segment& segment) const;

  Deps d_;
  std::shared_ptr<Running> running_;
};

}  // namespace panel
