/*
 * Sends an HTML mail to the subscribers of a segment and answers queries about past broadcasts and
 * their tracking figures. A send request is checked, its segment resolved to mail addresses and a
 * history row stored; then the reply goes out while a detached thread does the rest. That thread
 * stores the tracking rows, then the link rows, and mails last, so the ids inside a mail are
 * already in the store when it arrives. Handlers, senders and the shutdown wait share one locked
 * list of running senders. Failures before the thread starts reach the caller, later ones only the
 * log.
 */
#include "src/app/handler/panel/analytics/campaigns.h"

#include <algorithm>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "lib/platform/log/log.h"
#include "lib/platform/record/json.h"
#include "src/app/common/errors.h"
#include "src/app/common/reply.h"

namespace panel {

namespace http = platform::http;
namespace log = platform::log;
namespace rec = platform::record;
using brivkit_models::BroadcastHistory;
using brivkit_models::BroadcastLink;
using brivkit_models::BroadcastStats;
using brivkit_models::BroadcastTracking;
using brivkit_models::DBProvider;
using brivkit_models::Segment;
using platform::Fail;
using platform::ObjectId;
using platform::Result;

namespace {

constexpr std::int64_t kDefaultHistoryLimit = 20;
// A limit outside 1 to 100 falls back to the default and is not cut to the maximum: 500 gives 20
// rows, not 100.
constexpr std::int64_t kMaxHistoryLimit = 100;

struct emailBroadcastRequest {
  std::string subject;
  std::string body;
  std::string segment_id;
  static constexpr auto kFields =
      std::make_tuple(rec::Field(&emailBroadcastRequest::subject, "subject"),
                      rec::Field(&emailBroadcastRequest::body, "body"),
                      rec::Field(&emailBroadcastRequest::segment_id, "segment_id"));
};

// The count is the number of recipients accepted for sending. The reply leaves before the sender
// is done, so it says nothing about delivery.
struct SendReply {
  std::string broadcast_id;
  std::int64_t recipient_count = 0;
  std::string segment_name;
  static constexpr auto kFields =
      std::make_tuple(rec::Field(&SendReply::broadcast_id, "broadcast_id"),
                      rec::Field(&SendReply::recipient_count, "recipient_count"),
                      rec::Field(&SendReply::segment_name, "segment_name"));
};

struct HistoryReply {
  std::vector<BroadcastHistory> history;
  static constexpr auto kFields = std::make_tuple(rec::Field(&HistoryReply::history, "history"));
};

struct StatsReply {
  BroadcastStats stats;
  std::vector<BroadcastTracking> tracking;
  static constexpr auto kFields = std::make_tuple(rec::Field(&StatsReply::stats, "stats"),
                                                  rec::Field(&StatsReply::tracking, "tracking"));
};

platform::Error InvalidInput(std::string_view detail) {
  return common::Answer(400, common::MakeErrorJsonInvalidInput(detail));
}

// Plain comparisons keep the result independent of the locale and accept bytes of UTF-8 text,
// which can be negative as char and must not be passed to std::isspace.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Characters that end a web address inside running text. Other punctuation, such as a full stop or
// comma directly after the address, stays part of it.
bool EndsAddress(char c) {
  return IsSpace(c) || c == '<' || c == '>' || c == '"' || c == '`' || c == ')' || c == ']';
}

// The length of the web address starting at `at`, or 0 when none starts there.
std::size_t AddressAt(std::string_view body, std::size_t at) {
  // Length of the scheme including its slashes, 7 or 8. The match is case-sensitive, so a scheme
  // in capitals stays plain text.
  std::size_t prefix = 0;
  if (body.substr(at).starts_with("http://")) {
    prefix = 7;
  } else if (body.substr(at).starts_with("https://")) {
    prefix = 8;
  } else {
    return 0;
  }
  std::size_t end = at + prefix;
  while (end < body.size() && !EndsAddress(body[end])) ++end;
  return end == at + prefix ? 0 : end - at;
}

// Escapes for element text and for double-quoted attribute values alike. Each input character is
// looked at once, so text that already holds "&amp;" comes out as "&amp;amp;" and is displayed as
// it was typed.
void AppendEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
}

// A text piece of the body: escaped, each line feed a line break.
void AppendText(std::string& out, std::string_view text) {
  // `start` is the first character not yet written. "a\n\nb" becomes "a<br><br>b", and an empty
  // piece adds nothing.
  std::size_t start = 0;
  for (std::size_t nl = text.find('\n'); nl != std::string_view::npos;
       nl = text.find('\n', start)) {
    AppendEscaped(out, text.substr(start, nl - start));
    out += "<br>";
    start = nl + 1;
  }
  AppendEscaped(out, text.substr(start));
}

// The cast matters: bytes of UTF-8 text from 0x80 up would be negative where char is signed and
// would wrongly count as below 0x20.
bool HasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// Removes all trailing slashes, so that appending a path that begins with a slash gives exactly
// one between them.
std::string TrimmedBase(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

// What one sender is given at the start; it owns its store and mailer references.
struct SenderJob {
  std::shared_ptr<const interfaces::BroadcastRepository> broadcasts;
  MailSender send;
  BroadcastHistory history;
  ObjectId provider;
  std::vector<std::string> recipients;
  std::string base_url;
  std::size_t max_links = kDefaultCampaignMaxLinks;
};

// Runs on the sender's own thread and works through one broadcast. A failure to store tracking or
// link rows ends it before the first mail; the history row stored by the handler remains.
void RunSender(SenderJob job, Campaigns::Progress& progress) {
  const std::string id = job.history.id.Hex();
  // Everything the sender writes gets the store's default deadline per call; the request's
  // deadline does not apply to a thread that outlives it.
  const interfaces::Ctx ctx{};
  // Row i belongs to recipient i. The mail loop below depends on the two lists keeping the same
  // order and length.
  std::vector<BroadcastTracking> rows(job.recipients.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i].broadcast_id = job.history.id;
    rows[i].provider_id = job.provider;
    rows[i].recipient_email = job.recipients[i];
  }
  // Link rows and mails take their tracking ids from `rows` after this call, so the rows have to
  // be stored first.
  if (auto made = job.broadcasts->CreateTrackingBulk(ctx, rows); !made) {
    log::Error("[Broadcast] failed to bulk-create tracking: {}", made.error().message());
    return;
  }
  // Every mail carries the same addresses (only the tracking id differs), so the link rows of
  // all recipients are known before the first mail and stored first.
  const std::vector<std::string> urls =
      buildHTMLEmail(job.history.body, job.base_url, "t", job.max_links).urls;
  // Without a base address the mails link straight to the original addresses and nothing would
  // ever look up a link row, so none is stored.
  if (!urls.empty() && !job.base_url.empty()) {
    std::vector<BroadcastLink> links;
    // Reserves one batch at most: 3 addresses for 10 recipients need 30 rows, or one full batch
    // when that is smaller.
    links.reserve(std::min(kLinkRowsPerWrite, urls.size() * rows.size()));
    // Writes the collected rows and empties the batch while keeping its capacity. An empty batch
    // counts as success, so the last call has nothing to do when the rows filled the batches
    // exactly.
    auto flush = [&]() -> bool {
      if (links.empty()) return true;
      if (auto saved = job.broadcasts->SaveLinksBulk(ctx, links); !saved) {
        log::Error("[Broadcast] failed to bulk-save links: {}", saved.error().message());
        return false;
      }
      links.clear();
      return true;
    };
    for (const auto& row : rows) {
      for (std::size_t n = 0; n < urls.size(); ++n) {
        BroadcastLink l;
        l.tracking_id = row.id;
        // Must be the same number that buildHTMLEmail puts at the end of the click address, which
        // is the position of the address in `urls`.
        l.link_index = static_cast<std::int64_t>(n);
        l.original_url = urls[n];
        links.push_back(std::move(l));
        if (links.size() == kLinkRowsPerWrite && !flush()) return;
      }
    }
    // Writes the last, partly filled batch.
    if (!flush()) return;
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const RenderedMail mail =
        buildHTMLEmail(job.history.body, job.base_url, rows[i].id.Hex(), job.max_links);
    const std::string message =
        ComposeCampaignMessage(job.recipients[i], job.history.subject, mail.html);
    // A refused recipient is logged and the loop goes on, so one bad address does not hold back
    // the others.
    if (auto sent = job.send(job.recipients[i], message); !sent) {
      log::Error("[Broadcast] failed to send email to {}: {}", job.recipients[i],
                 sent.error().message());
    }
    // Counts recipients dealt with, including those whose mail failed. Relaxed order is enough
    // because the reader uses only this number and no other data is published through it.
    progress.handed.store(i + 1, std::memory_order_relaxed);
  }
  log::Info("[Broadcast] email broadcast {} completed: {} recipients", id, rows.size());
}

}  // namespace

// Turns plain text into an HTML mail in one pass, making links of the web addresses and returning
// these in `urls` in the order of their index. The choice of addresses depends only on the body
// and `max_links`, never on the tracking id, which is why RunSender can learn them from a render
// with a placeholder id.
RenderedMail buildHTMLEmail(std::string_view body, std::string_view base_url,
                            std::string_view tracking_id, std::size_t max_links) {
  // Both parts are needed for a tracking address. If either is empty, links keep their original
  // target and no image is added.
  const bool tracking = !base_url.empty() && !tracking_id.empty();
  const std::string base = TrimmedBase(base_url);
  RenderedMail out;
  out.html = R"(<!DOCTYPE html><html><head><meta charset="utf-8"></head><body><p>)";
  std::size_t text_start = 0;
  std::size_t i = 0;
  while (i < body.size()) {
    const std::size_t len = AddressAt(body, i);
    if (len == 0) {
      ++i;
      continue;
    }
    const std::string_view address = body.substr(i, len);
    // An address over the count or length limit is not lost: `text_start` stays where it is, so
    // the address goes out as escaped text with the next piece.
    if (out.urls.size() < max_links && len <= kMaxTrackedURLBytes) {
      AppendText(out.html, body.substr(text_start, i - text_start));
      // The index is the size of `urls` before this address is added, so with tracking id 7 the
      // first link ends in "/7/0" and the second in "/7/1". An address that occurs twice gets two
      // indexes.
      const std::string target = tracking ? fmt::format("{}/panel_pro/api/track/click/{}/{}", base,
                                                        tracking_id, out.urls.size())
                                          : std::string(address);
      out.html += R"(<a href=")";
      AppendEscaped(out.html, target);
      out.html += R"(">)";
      // The reader still sees the original address, even when the link itself leads through the
      // click route.
      AppendEscaped(out.html, address);
      out.html += "</a>";
      out.urls.emplace_back(address);
      text_start = i + len;
    }
    // Jumps over the whole address, accepted or not, so that a second scheme inside it, for
    // example in a query, does not start another link.
    i += len;
  }
  // Writes what follows the last link, or the whole body when there was none.
  AppendText(out.html, body.substr(text_start));
  out.html += "</p>";
  if (tracking) {
    out.html += R"(<img src=")";
    AppendEscaped(out.html, fmt::format("{}/panel_pro/api/track/open/{}", base, tracking_id));
    out.html += R"(" width="1" height="1" alt="" style="display:none">)";
  }
  out.html += "</body></html>";
  return out;
}

std::string ComposeCampaignMessage(std::string_view to, std::string_view subject,
                                   std::string_view html) {
  // A line break in the subject would end the header line and turn the rest into further headers,
  // so each CR and LF becomes a space: "A\r\nB" is sent as "A", two spaces, "B". The recipient is
  // inserted unchanged and must already be free of control characters, which resolveSegmentEmails
  // sees to.
  std::string line(subject);
  std::replace(line.begin(), line.end(), '\r', ' ');
  std::replace(line.begin(), line.end(), '\n', ' ');
  std::string out = fmt::format(
      "To: {}\r\nSubject: {}\r\nMIME-Version: 1.0\r\nContent-Type: text/html; "
      "charset=\"UTF-8\"\r\n\r\n",
      to, line);
  out += html;
  return out;
}

Result<void> Campaigns::CheckDeps(const Deps& d) {
  return common::CheckDeps("panel::Campaigns", {{"segments", d.segments},
                                                {"subscribers", d.subscribers},
                                                {"broadcasts", d.broadcasts},
                                                {"mailer", d.mailer},
                                                {"base_url", d.base_url}});
}

Campaigns::Campaigns(Deps deps) : d_(std::move(deps)), running_(std::make_shared<Running>()) {}

// Gives the addresses a broadcast goes to, in the order the store returns the subscribers. An
// empty segment ends without a store read, and an empty result is no error here; the send handler
// refuses it.
Result<std::vector<std::string>> Campaigns::resolveSegmentEmails(const DBProvider& caller,
                                                                 const Segment& segment) const {
  std::vector<std::string> out;
  if (segment.subscriber_ids.empty()) return out;
  auto members =
      d_.subscribers->ListProviderSubscribers(common::StoreCtx(), segment.subscriber_ids);
  if (!members) return Fail(DatabaseOperationFailed(std::move(members.error())));
  // Filled for non-admins only, so that each member is checked by one hash lookup instead of a
  // search through the caller's list.
  std::unordered_set<ObjectId> own;
  if (!caller.IsAdmin()) own.insert(caller.subscribers.begin(), caller.subscribers.end());
  for (const auto& s : *members) {
    // A segment may name subscribers the caller does not have. With three members of which two are
    // the caller's own, only these two are mailed, while an admin reaches all three.
    if (!caller.IsAdmin() && !own.contains(s.id)) continue;
    // Addresses with control characters are dropped because the address is written into a header
    // line of the mail.
    if (s.email.empty() || HasControl(s.email)) continue;
    out.push_back(s.email);
  }
  return out;
}

Result<common::Ok> Campaigns::HandleSendEmailBroadcast(http::Request& r, const Caller& c) const {
  // Checked before parsing, so an oversized body costs no JSON work.
  if (r.body.size() > d_.max_body_bytes) {
    return Fail(ParseFailure(
        platform::Error(fmt::format("body of {} bytes is over the limit", r.body.size()))));
  }
  auto form = rec::FromJson<emailBroadcastRequest>(r.body);
  if (!form) return Fail(ParseFailure(form.error()));
  if (form->subject.size() > kMaxSubjectBytes) {
    return Fail(ParseFailure(platform::Error("subject is too long")));
  }
  if (form->subject.empty() || form->body.empty()) {
    return Fail(InvalidInput("subject and body are required"));
  }
  auto sid = ObjectId::FromHex(form->segment_id);
  if (!sid) return Fail(InvalidInput("invalid segment_id"));
  // The provider id goes into the lookup along with the segment id.
  auto segment = d_.segments->FindByID(common::StoreCtx(), c.provider.id, *sid);
  if (!segment) return Fail(SegmentStoreFailure(std::move(segment.error())));
  auto recipients = resolveSegmentEmails(c.provider, *segment);
  if (!recipients) return Fail(std::move(recipients.error()));
  if (recipients->empty()) {
    return Fail(InvalidInput("no subscribers with email addresses found in segment"));
  }
  BroadcastHistory h;
  h.provider_id = c.provider.id;
  h.type = std::string(brivkit_models::kBroadcastTypeEmail);
  h.subject = std::move(form->subject);
  h.body = std::move(form->body);
  h.segment_id = segment->id;
  h.segment_name = segment->name;
  // Taken from the resolved addresses, so members dropped for ownership or address are not
  // counted.
  h.recipient_count = static_cast<std::int64_t>(recipients->size());
  auto stored = d_.broadcasts->CreateHistory(common::StoreCtx(), std::move(h));
  if (!stored) return Fail(DatabaseOperationFailed(std::move(stored.error())));

  // The reply copies what it needs from `stored`, and the progress entry takes the recipient
  // count, before both sources are moved into the job below.
  SendReply reply{stored->id.Hex(), stored->recipient_count, segment->name};
  auto progress = std::make_shared<Progress>();
  progress->broadcast_id = reply.broadcast_id;
  progress->recipients = recipients->size();
  SenderJob job{d_.broadcasts,          d_.mailer(),    std::move(*stored), c.provider.id,
                std::move(*recipients), d_.base_url(r), d_.max_links};
  {
    // The sender is listed before its thread starts. If the thread listed itself, WaitSenders
    // could find the list empty in between and report that nothing is running.
    std::lock_guard lock(running_->mu);
    running_->senders.push_back(progress);
  }
  // The thread holds the shared list, not the handler, so it may end after the handler is gone.
  std::thread([job = std::move(job), progress, running = running_]() mutable {
    // RunSender also returns normally after a store failure, so the entry is removed in that case
    // too and does not keep WaitSenders waiting.
    RunSender(std::move(job), *progress);
    std::lock_guard lock(running->mu);
    std::erase(running->senders, progress);
    running->cv.notify_all();
  }).detach();
  return common::Ok{std::move(reply)};
}

// Lists one page of past broadcasts. Only the verification type selects the listing by type; any
// other value, or none, gives the history stored under the caller's provider id.
Result<common::Ok> Campaigns::HandleBroadcastHistory(http::Request& r, const Caller& c) const {
  std::int64_t limit = QueryInt64(r, "limit").value_or(0);
  if (limit < 1 || limit > kMaxHistoryLimit) limit = kDefaultHistoryLimit;
  const std::int64_t offset = ListOffset(r);
  auto found =
      r.QueryParam("type") == brivkit_models::kBroadcastTypeVerification
          ? d_.broadcasts->ListHistoryByType(
                common::StoreCtx(), brivkit_models::kBroadcastTypeVerification, offset, limit)
          : d_.broadcasts->ListHistory(common::StoreCtx(), c.provider.id, offset, limit);
  if (!found) return Fail(DatabaseOperationFailed(std::move(found.error())));
  return common::Ok{HistoryReply{std::move(*found)}};
}

Result<common::Ok> Campaigns::HandleBroadcastStats(http::Request& r, const Caller& c) const {
  auto bid = ObjectId::FromHex(r.QueryParam("bid"));
  if (!bid) return Fail(InvalidInput("invalid broadcast ID"));
  // The tracking rows are read first because they also decide below whether the broadcast belongs
  // to the caller.
  auto rows = d_.broadcasts->ListTrackingByBroadcast(common::StoreCtx(), *bid);
  if (!rows) return Fail(DatabaseOperationFailed(std::move(rows.error())));
  auto stats = d_.broadcasts->GetStats(common::StoreCtx(), *bid);
  if (!stats) return Fail(DatabaseOperationFailed(std::move(stats.error())));
  StatsReply reply;
  const bool own = std::any_of(rows->begin(), rows->end(), [&](const BroadcastTracking& t) {
    return t.provider_id == c.provider.id;
  });
  // A caller who is neither admin nor named on a tracking row gets a normal reply with default
  // stats and no rows, the same shape as for an id without any tracking.
  if (c.provider.IsAdmin() || own) {
    reply.stats = *stats;
    reply.tracking = std::move(*rows);
  }
  return common::Ok{std::move(reply)};
}

// Waits up to `grace` for the running senders and returns true as soon as the list is empty, at
// once if it already is. On a timeout it logs each remaining broadcast and returns false; the
// threads are not stopped by this.
bool Campaigns::WaitSenders(std::chrono::milliseconds grace) const {
  std::unique_lock lock(running_->mu);
  if (running_->cv.wait_for(lock, grace, [&] { return running_->senders.empty(); })) return true;
  for (const auto& p : running_->senders) {
    // A sender may still advance while this runs, so the number is a momentary reading: 4 handed
    // of 10 is logged as 6 not yet sent.
    const std::size_t handed = p->handed.load(std::memory_order_relaxed);
    log::Warning(
        "[Broadcast] email broadcast {} still sending at shutdown: {} of {} recipients "
        "not yet sent",
        p->broadcast_id, p->recipients - handed, p->recipients);
  }
  return false;
}

}  // namespace panel
