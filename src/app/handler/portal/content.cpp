// The content lists: every visible package's channels, films or series, one window at a time.
// Channels and films of a package the subscriber may not play keep their entries but lose their
// playing addresses.
#include <charconv>
#include <limits>
#include <utility>
#include <vector>

#include "lib/platform/log/log.h"
#include "lib/quenkit/client_ip.h"
#include "src/app/common/errors.h"
#include "src/app/common/reply.h"
#include "src/app/handler/clientui/catalogue.h"
#include "src/app/handler/clientui/gather.h"
#include "src/app/handler/portal/handler.h"

namespace portal {

using brivkit_models::DBPackage;
using platform::Fail;

namespace {

std::optional<std::int64_t> Decimal(const std::string& text) {
  std::int64_t v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc() || p != end || text.empty()) return std::nullopt;
  return v;
}

void Strip(clientui::PaginateLiveStreams& page) {
  for (auto& c : page.items) c.epg.urls.SetEmpty();
}
void Strip(clientui::PaginateVods& page) {
  for (auto& f : page.items) f.vod.urls.SetEmpty();
}
void Strip(clientui::PaginateSerials&) {}  // series carry no playing addresses

}  // namespace

OffsetLimit parseOffsetLimit(const Request& r) {
  OffsetLimit out;
  if (auto offset = Decimal(r.QueryParam("offset")); offset && *offset > 0) out.offset = *offset;
  if (auto limit = Decimal(r.QueryParam("limit"))) {
    if (*limit < 0) {
      out.all = true;
    } else {
      out.limit = *limit;
    }
  }
  return out;
}

namespace {

template <class Page, class Fetch>
Reply ContentList(const Handler::Deps& d, const clientui::ContentServices& services, Request& r,
                  const InContext& c, Fetch fetch) {
  const OffsetLimit window = parseOffsetLimit(r);
  const auto ctx = common::StoreCtx();
  auto all = d.packages->List(ctx);
  if (!all)
    return Fail(
        common::Answer(std::move(all.error()), 500,
                       common::MakeErrorJsonInternal(std::string("failed to fetch packages"))));
  std::vector<const DBPackage*> visible;
  for (const auto& p : *all)
    if (p.visible) visible.push_back(&p);
  clientui::Caller caller;
  if (auto addr = quenkit::GetIPFromRequest(&r)) caller.ip = std::move(addr->ip);
  std::vector<Page> slots(visible.size());
  clientui::Gather(visible.size(), [&](std::size_t i) {
    const DBPackage& pack = *visible[i];
    auto page = fetch(services, pack, caller);
    if (!page) return;  // a node that fails leaves its package out
    if (!pack.public_sso && !clientui::IsAvailablePackage(services, ctx, pack, c.subscriber))
      Strip(*page);
    slots[i] = std::move(*page);
  });
  Page out;
  out.items.MarkSet();
  std::size_t total = 0;
  for (const auto& s : slots) total += s.items.size();
  const auto n = static_cast<std::int64_t>(total);
  std::int64_t begin = 0, end = n;
  if (window.all) {
    out.offset = window.offset;
    out.limit = n;
  } else {
    begin = std::min(window.offset, n);
    end = window.limit > n - begin ? n : begin + window.limit;
    out.offset = window.offset;
    out.limit = window.limit;
  }
  out.count = n;
  out.items.reserve(static_cast<std::size_t>(end - begin));
  std::int64_t at = 0;
  for (auto& s : slots) {
    for (auto& item : s.items) {
      if (at >= begin && at < end) out.items.push_back(std::move(item));
      ++at;
    }
  }
  out.version = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  return common::Ok{std::move(out)};
}

}  // namespace

Reply Handler::Lives(Request& r, const InContext& c) const {
  return ContentList<clientui::PaginateLiveStreams>(
      d_, content(), r, c, [](const auto& s, const DBPackage& p, const clientui::Caller& caller) {
        return clientui::PaginateLiveStreamsPage(s, nullptr, p, 0, -1, "", caller);
      });
}

Reply Handler::Vods(Request& r, const InContext& c) const {
  return ContentList<clientui::PaginateVods>(
      d_, content(), r, c, [](const auto& s, const DBPackage& p, const clientui::Caller& caller) {
        return clientui::PaginateVodsPage(s, nullptr, p, 0, -1, "", caller);
      });
}

Reply Handler::Serials(Request& r, const InContext& c) const {
  return ContentList<clientui::PaginateSerials>(
      d_, content(), r, c, [](const auto& s, const DBPackage& p, const clientui::Caller& caller) {
        return clientui::PaginateSerialsPage(s, nullptr, p, 0, -1, "", caller);
      });
}

}  // namespace portal
