#include "src/app/verification_user/tracked.h"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

#include "lib/platform/base/text.h"
#include "lib/platform/log/log.h"

namespace verification_user {

namespace log = platform::log;
using platform::ObjectId;
using platform::Result;

namespace {

// Links already pointing at one of our tracking routes are left alone.
constexpr std::string_view kTrackRoute = "/panel_pro/api/track/";
constexpr std::string_view kHrefOpen = "href=\"";
constexpr std::string_view kBodyClose = "</body>";
constexpr std::string_view kHeaderEnd = "\r\n\r\n";

struct TrackingInfo {
  ObjectId id;
  std::string pixel_url;
};

// The five characters the template engine escapes, so what we insert reads like the rest.
std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Position of the last `needle` (lower case) in `hay`, ignoring ASCII letter case.
std::size_t RFindIgnoreCase(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return std::string_view::npos;
  for (std::size_t i = hay.size() - needle.size() + 1; i-- > 0;) {
    std::size_t k = 0;
    while (k < needle.size() && platform::AsciiLower(hay[i + k]) == needle[k]) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The code point of a numeric reference's digits ("#38", "#x26"), when valid.
std::optional<std::uint32_t> NumericReference(std::string_view name) {
  int base = 10;
  name.remove_prefix(1);  // '#'
  if (!name.empty() && (name[0] == 'x' || name[0] == 'X')) {
    base = 16;
    name.remove_prefix(1);
  }
  // Eight digits hold every code point; more can only be out of range.
  if (name.empty() || name.size() > 8) return std::nullopt;
  std::uint32_t cp = 0;
  for (char c : name) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && platform::AsciiLower(c) >= 'a' && platform::AsciiLower(c) <= 'f') {
      digit = platform::AsciiLower(c) - 'a' + 10;
    } else {
      return std::nullopt;
    }
    cp = cp * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(digit);
  }
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return cp;
}

// Writes the header part untouched, sends every link of the body (but the mail's main link)
// through the click route, adds the open pixel and saves the rewritten links' targets.
std::string RewriteMessage(std::string_view message, const TrackingInfo& info,
                           std::string_view base, std::optional<std::string_view> main_link,
                           const interfaces::BroadcastRepository& repo) {
  const std::size_t header_end = message.find(kHeaderEnd);
  if (header_end == std::string_view::npos) return std::string(message);
  const std::string_view header = message.substr(0, header_end + kHeaderEnd.size());
  const std::string_view body = message.substr(header.size());

  // The main link keeps index 0 even though it stays direct.
  std::int64_t index = main_link ? 1 : 0;
  std::vector<brivkit_models::BroadcastLink> links;
  std::string out;
  out.reserve(body.size() + body.size() / 4 + 128);

  // The matches of href="([^"]+)", left to right, without overlap. Scanned by hand rather than
  // with std::regex, whose matcher recurses once per character and would overflow the stack on
  // a long attribute.
  std::size_t pos = 0;
  for (std::size_t at = body.find(kHrefOpen); at != std::string_view::npos;
       at = body.find(kHrefOpen, at + 1)) {
    const std::size_t value = at + kHrefOpen.size();
    const std::size_t close = body.find('"', value);
    if (close == std::string_view::npos) break;  // no later match can close either
    if (close == value) continue;                // href="" is no link
    const std::string url = DecodeHtmlEntities(body.substr(value, close - value));
    if (url.find(kTrackRoute) != std::string::npos ||
        (main_link && !main_link->empty() && url == *main_link)) {
      at = close;
      continue;
    }
    out.append(body.substr(pos, at - pos));
    out += kHrefOpen;
    out +=
        HtmlEscape(fmt::format("{}/panel_pro/api/track/click/{}/{}", base, info.id.Hex(), index));
    out += '"';
    links.push_back({ObjectId(), info.id, index, url});
    ++index;
    pos = close + 1;
    at = close;
  }
  out.append(body.substr(pos));

  const std::string pixel =
      fmt::format(R"(<img src="{}" width="1" height="1" alt="" style="display:none">)",
                  HtmlEscape(info.pixel_url));
  const std::size_t body_close = RFindIgnoreCase(out, kBodyClose);
  if (body_close == std::string::npos) {
    out += pixel;
  } else {
    out.insert(body_close, pixel);
  }

  // Explicit indexes: the main link's index 0 is taken but not stored.
  if (auto saved = repo.SaveLinksBulk({}, links); !saved) {
    log::Error("[VerificationTracking] save links: {}", saved.error().message());
  }

  std::string result;
  result.reserve(header.size() + out.size());
  result.append(header);
  result.append(out);
  return result;
}

}  // namespace

std::string DecodeHtmlEntities(std::string_view text) {
  static constexpr std::pair<std::string_view, char> kNamedReferences[] = {
      {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
  // A reference longer than this is no reference we know ("&#x10FFFF;" is the longest).
  constexpr std::size_t kMaxReference = 10;
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) break;
    out.append(text.substr(i, amp - i));
    const std::size_t semi = text.substr(0, amp + kMaxReference + 1).find(';', amp + 1);
    std::optional<std::uint32_t> cp;
    if (semi != std::string_view::npos) {
      const std::string_view name = text.substr(amp + 1, semi - amp - 1);
      if (!name.empty() && name[0] == '#') {
        cp = NumericReference(name);
      } else {
        for (auto [known, c] : kNamedReferences) {
          if (name == known) cp = static_cast<unsigned char>(c);
        }
      }
    }
    if (cp) {
      AppendUtf8(out, *cp);
      i = semi + 1;
    } else {
      out += '&';
      i = amp + 1;
    }
  }
  if (i < text.size()) out.append(text.substr(i));
  return out;
}

// One kind of account mail: its recipient, subject, kind and main link (none for the kinds
// without one).
struct TrackedVerification::Mail {
  std::string_view to;
  std::string subject;
  std::string_view kind;
  std::optional<std::string_view> main_link;
};

std::string TrackedVerification::ResolveBase() const {
  if (broadcast_repo_ == nullptr || base_url_ == nullptr) return {};
  std::string base = base_url_->PublicBaseURL();
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

template <class BuildInner>
Result<std::string> TrackedVerification::Build(const Mail& mail, BuildInner build_inner) const {
  const std::string base = ResolveBase();
  if (base.empty()) return build_inner();

  std::optional<TrackingInfo> info;
  brivkit_models::BroadcastHistory history;
  history.type = std::string(brivkit_models::kBroadcastTypeVerification);
  history.subject = mail.subject;
  history.segment_name = std::string(mail.kind);
  history.recipient_count = 1;
  if (auto created = broadcast_repo_->CreateHistory({}, std::move(history)); !created) {
    log::Error("[VerificationTracking] create history: {}", created.error().message());
  } else {
    brivkit_models::BroadcastTracking tracking;
    tracking.broadcast_id = created->id;
    tracking.recipient_email = std::string(mail.to);
    if (auto t = broadcast_repo_->CreateTracking({}, std::move(tracking)); !t) {
      log::Error("[VerificationTracking] create tracking: {}", t.error().message());
    } else {
      info = TrackingInfo{t->id, fmt::format("{}/panel_pro/api/track/open/{}", base, t->id.Hex())};
    }
  }

  // The main link goes to the sender as received in both cases: it is never wrapped.
  auto message = build_inner();
  if (!info || !message) return message;
  return RewriteMessage(*message, *info, base, mail.main_link, *broadcast_repo_);
}

Result<std::string> TrackedVerification::BuildMessage(const AccountMail& mail) const {
  std::string_view segment = kSegmentWelcomeCredentials;
  std::optional<std::string_view> link;
  switch (mail.kind) {
    case AccountMail::Kind::kActivationCode:
      segment = kSegmentActivationCode;
      break;
    case AccountMail::Kind::kConfirm:
      segment = kSegmentSignupConfirm;
      link = mail.url;
      break;
    case AccountMail::Kind::kPasswordChange:
      segment = kSegmentPasswordReset;
      link = mail.url;
      break;
    case AccountMail::Kind::kWelcomeCredentials:
      break;
  }
  return Build({mail.to, Subject(mail), segment, link}, [&] { return inner_->BuildMessage(mail); });
}

Result<void> TrackedVerification::SendEmail(std::string_view to, std::string_view message) const {
  return inner_->SendEmail(to, message);
}

}  // namespace verification_user
