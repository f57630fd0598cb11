/*
 * Decides whether a provider may hand out n more credits, counting a subscriber's devices and a
 * child provider's credits in the same unit. Requests first pass a rule that settles many changes
 * without reading the store; the remainder is tested against a limit. That limit is either the
 * provider's own credits or the system-wide kMaxCredits, and the use counted against it is summed
 * from the stores on each call. A failed store read is logged and refuses the request. Sums
 * saturate rather than wrap, so a huge total can't look like a small one.
 */
#include "src/app/handler/panel/credits.h"

#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "lib/platform/log/log.h"
#include "src/app/common/handler.h"

namespace panel {

namespace log = platform::log;
using brivkit_models::DBProvider;
using brivkit_models::front::ProviderType;
using platform::Fail;
using platform::Result;

namespace {

// The change rule: the part of n still to test, or none when the answer is already known
// (`allowed` tells which).
std::optional<std::uint64_t> ApplyChange(std::uint64_t n, const std::optional<ChangeAllocation>& c,
                                         bool& allowed) {
  // The cap is tested before the change rule, so a value above kMaxCredits is refused even where
  // the old one was as high.
  if (n > kMaxCredits) {
    allowed = false;
    return std::nullopt;
  }
  if (!c) return n;
  // The new amount can't go below what has already been given out from it.
  if (n < c->allocated) {
    allowed = false;
    return std::nullopt;
  }
  if (n <= c->old) {
    allowed = true;
    return std::nullopt;
  }
  // The old amount is already part of the used sum, so only the increase is left to test. With old
  // 10 and allocated 4, n = 3 is refused, n = 8 is allowed at once, and n = 15 leaves 5.
  return n - c->old;
}

}  // namespace

// Compares with max - b because a + b could itself overflow before it was tested.
std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// Gives 0 when more is used than the limit allows, where a plain unsigned subtraction would wrap
// to a huge number.
std::uint64_t Remaining(std::uint64_t limit, std::uint64_t used) {
  return used >= limit ? 0 : limit - used;
}

// Subtracts instead of adding used + n, which could overflow. With limit 10 and used 7, n = 3 fits
// and n = 4 doesn't; once used is above the limit even n = 0 is refused.
bool Fits(std::uint64_t limit, std::uint64_t used, std::uint64_t n) {
  return used <= limit && n <= limit - used;
}

// Adds the full credits of each direct child, however many the child has used, and the device
// count of each own subscriber. Ids missing from the given lists add nothing, so callers must pass
// lists that cover the ids. Each map is built only if there are ids to look up.
std::uint64_t InUseCredits(std::span<const platform::ObjectId> child_providers,
                           std::span<const platform::ObjectId> own_subscribers,
                           std::span<const ProviderCredits> providers,
                           std::span<const SubscriberDevices> subscribers) {
  std::uint64_t sum = 0;
  if (!child_providers.empty()) {
    std::unordered_map<platform::ObjectId, std::uint64_t> credits;
    credits.reserve(providers.size());
    for (const auto& p : providers) credits[p.id] = p.credits;
    for (const auto& id : child_providers) {
      if (auto it = credits.find(id); it != credits.end()) sum = SaturatingAdd(sum, it->second);
    }
  }
  if (!own_subscribers.empty()) {
    std::unordered_map<platform::ObjectId, std::uint64_t> devices;
    devices.reserve(subscribers.size());
    for (const auto& s : subscribers) devices[s.id] = s.max_devices_count;
    for (const auto& id : own_subscribers) {
      if (auto it = devices.find(id); it != devices.end()) sum = SaturatingAdd(sum, it->second);
    }
  }
  return sum;
}

Result<void> Credits::CheckDeps(const Deps& d) {
  return common::CheckDeps("panel::Credits",
                           {{"subscribers", d.subscribers}, {"providers", d.providers}});
}

// Splits the total in two: `first` is the devices of subscribers no provider owns, `second` the
// credits of admins. Credits of other provider types are not added. For admins with 100 and 50,
// another provider with 30, and unowned subscribers with 5 and 3 devices, the result is 8 and 150.
Result<interfaces::AllocatedDevices> Credits::GetTotalAllocatedDevices(
    platform::Deadline deadline) const {
  auto subscribers = d_.subscribers->ListDeviceCounts(deadline);
  if (!subscribers) return Fail(std::move(subscribers.error()));
  auto providers = d_.providers->ListCredits(deadline);
  if (!providers) return Fail(std::move(providers.error()));
  interfaces::AllocatedDevices out;
  std::unordered_set<platform::ObjectId> owned;
  for (const auto& p : *providers) {
    if (p.type == ProviderType::kAdmin) out.second = SaturatingAdd(out.second, p.credits);
    owned.insert(p.subscribers.begin(), p.subscribers.end());
  }
  // Needs the complete owned set from the loop above, since a subscriber may belong to the last
  // provider listed.
  for (const auto& s : *subscribers) {
    if (!owned.contains(s.id)) out.first = SaturatingAdd(out.first, s.max_devices_count);
  }
  return out;
}

// Skips a store read when the provider has no ids of that kind, so a provider without children or
// subscribers costs none and gives 0.
Result<std::uint64_t> Credits::ProviderInUseCredits(platform::Deadline deadline,
                                                    const DBProvider& p) const {
  std::vector<SubscriberDevices> subscribers;
  if (!p.subscribers.empty()) {
    auto own = d_.subscribers->ListDeviceCountsByID(deadline, p.subscribers);
    if (!own) return Fail(std::move(own.error()));
    subscribers = std::move(*own);
  }
  std::vector<ProviderCredits> providers;
  if (!p.providers.empty()) {
    auto all = d_.providers->ListCredits(deadline);
    if (!all) return Fail(std::move(all.error()));
    providers = std::move(*all);
  }
  return InUseCredits(p.providers, p.subscribers, providers, subscribers);
}

// Reads the subscribers once for the whole list instead of once per provider. Results follow the
// order of `listed`, whose pointers must not be null; `all` must hold the children too, or their
// credits count as 0.
Result<std::vector<std::uint64_t>> Credits::InUseCreditsOfEach(
    platform::Deadline deadline, std::span<const DBProvider> all,
    std::span<const DBProvider* const> listed) const {
  auto subscribers = d_.subscribers->ListDeviceCounts(deadline);
  if (!subscribers) return Fail(std::move(subscribers.error()));
  std::vector<ProviderCredits> providers;
  providers.reserve(all.size());
  for (const DBProvider& p : all) {
    providers.push_back({.id = p.id, .type = p.type, .credits = p.credits,
                         .subscribers = p.subscribers, .providers = p.providers});
  }
  std::vector<std::uint64_t> out;
  out.reserve(listed.size());
  for (const DBProvider* p : listed)
    out.push_back(InUseCredits(p->providers, p->subscribers, providers, *subscribers));
  return out;
}

bool Credits::AllowToCreateFreeSubscriber(platform::Deadline deadline, std::uint64_t n,
                                          std::optional<ChangeAllocation> change) const {
  bool known = false;
  auto rest = ApplyChange(n, change, known);
  if (!rest) return known;
  auto used = GetTotalAllocatedDevices(deadline);
  if (!used) {
    log::Error("database error: {}", used.error().message());
    return false;
  }
  // Both halves of the total count against the one system-wide limit.
  return Fits(kMaxCredits, SaturatingAdd(used->first, used->second), *rest);
}

bool Credits::allowToCreateSubscriber(platform::Deadline deadline, const DBProvider& p,
                                      std::uint64_t n,
                                      std::optional<ChangeAllocation> change) const {
  bool known = false;
  auto rest = ApplyChange(n, change, known);
  if (!rest) return known;
  auto in_use = ProviderInUseCredits(deadline, p);
  if (!in_use) {
    log::Error("database error: {}", in_use.error().message());
    return false;
  }
  return Fits(p.credits, *in_use, *rest);
}

// Child providers draw on the same credits as subscribers, so the check is shared once the
// caller's type is accepted.
bool Credits::allowToCreateProvider(platform::Deadline deadline, const DBProvider& p,
                                    std::uint64_t n, std::optional<ChangeAllocation> change) const {
  if (!p.IsAdmin() && !p.IsSuper()) return false;
  return allowToCreateSubscriber(deadline, p, n, change);
}

// Tests against the system-wide total rather than the admin's own credits.
bool Credits::allowToCreateFreeAdminProvider(platform::Deadline deadline, const DBProvider& p,
                                             std::uint64_t n,
                                             std::optional<ChangeAllocation> change) const {
  if (!p.IsAdmin()) return false;
  return AllowToCreateFreeSubscriber(deadline, n, change);
}

Result<bool> Credits::AllowToCreateFreeSubscriber(std::uint64_t devices,
                                                  std::optional<std::uint64_t> allocated) const {
  std::optional<ChangeAllocation> change;
  // Old and allocated are the same number here, so a present count acts as a floor: with 5, asking
  // for 4 is refused, 5 passes at once, and 8 tests only the 3 extra. A store failure comes back
  // as false, not as an error.
  if (allocated) change = ChangeAllocation{*allocated, *allocated};
  return AllowToCreateFreeSubscriber(common::StoreCtx(), devices, change);
}

}  // namespace panel
