// The content lists: every visible package's channels, films or series, one window at a time.
// Channels and films of a package the subscriber may not play keep their entries but lose their
// playing addresses. Only the items of the window are converted into the player forms.
#include <algorithm>
#include <charconv>
#include <limits>
#include <type_traits>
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

namespace player = brivkit_models::front::player;

void Strip(player::ChannelInfo& c) { c.epg.urls.SetEmpty(); }
void Strip(player::VodInfo& f) { f.vod.urls.SetEmpty(); }
void Strip(player::SerialInfo&) {}  // series carry no playing addresses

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

// One package's whole list as the node sent it, converted only where it falls in the window.
template <class NodeItem>
struct Slot {
  std::vector<NodeItem> items;
  std::optional<std::string> pid;
  bool open = true;  // false: the playing addresses are removed
};

// Every visible package's list of one kind, gathered; then the window of all of them, in
// package order. `read` asks a node for its whole visible list, `member` names the list in its
// reply.
template <class Page, class Read, class Member>
Reply ContentList(const Handler::Deps& d, const clientui::ContentServices& services, Request& r,
                  const InContext& c, Read read, Member member) {
  using NodePage = std::decay_t<decltype(*read(std::declval<brivkit::ott::LomviraRequirement&>()))>;
  using NodeItem = typename std::decay_t<decltype(std::declval<NodePage&>().*member)>::value_type;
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
  std::vector<Slot<NodeItem>> slots(visible.size());
  clientui::Gather(visible.size(), [&](std::size_t i) {
    const DBPackage& pack = *visible[i];
    auto page = read(*clientui::NodeFor(services, pack, caller));
    if (!page) return;  // a node that fails leaves its package out
    slots[i].items = std::move((*page).*member);
    slots[i].pid = pack.id.Hex();
    slots[i].open =
        pack.public_sso || clientui::IsAvailablePackage(services, ctx, pack, c.subscriber);
  });
  std::size_t total = 0;
  for (const auto& s : slots) total += s.items.size();
  const auto n = static_cast<std::int64_t>(total);
  Page out;
  out.count = n;
  std::int64_t begin = 0, end = n;
  out.offset = window.offset;
  if (window.all) {
    out.limit = n;
  } else {
    begin = std::min(window.offset, n);
    end = window.limit > n - begin ? n : begin + window.limit;
    out.limit = window.limit;
  }
  out.items.MarkSet();
  out.items.reserve(static_cast<std::size_t>(end - begin));
  std::int64_t at = 0;
  for (auto& s : slots) {
    const auto size = static_cast<std::int64_t>(s.items.size());
    if (at + size <= begin || at >= end) {
      at += size;
      continue;
    }
    for (std::int64_t k = std::max<std::int64_t>(begin - at, 0); k < size && at + k < end; ++k) {
      auto& item = out.items.emplace_back(player::ToPlayer(std::move(s.items[k]), s.pid));
      if (!s.open) Strip(item);
    }
    at += size;
  }
  out.version = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  return common::Ok{std::move(out)};
}

const brivkit::ott::PageQuery kWholeList = clientui::NodePageQuery(0, -1, "", "");

}  // namespace

Reply Handler::Lives(Request& r, const InContext& c) const {
  return ContentList<clientui::PaginateLiveStreams>(
      d_, content(), r, c,
      [](brivkit::ott::LomviraRequirement& node) { return node.PaginateLivesOTT(kWholeList); },
      &brivkit::ott::PaginateLives::streams);
}

Reply Handler::Vods(Request& r, const InContext& c) const {
  return ContentList<clientui::PaginateVods>(
      d_, content(), r, c,
      [](brivkit::ott::LomviraRequirement& node) { return node.PaginateVodsOTT(kWholeList); },
      &brivkit::ott::PaginateVods::vods);
}

Reply Handler::Serials(Request& r, const InContext& c) const {
  return ContentList<clientui::PaginateSerials>(
      d_, content(), r, c,
      [](brivkit::ott::LomviraRequirement& node) { return node.PaginateSerialsOTT(kWholeList); },
      &brivkit::ott::PaginateSerials::serials);
}

}  // namespace portal
