// Device-credit accounting: how many of the installation's 1,000,000 credits are in use, and the
// checks every new or changed device limit and provider budget must pass.
//
// Counting rules: the pool is used by the credits of admin providers and by the device limits
// of subscribers that no provider lists; a provider's in-use credits are the credits of the
// providers in its `providers` list plus the limits of the subscribers in its `subscribers`
// list (direct children only; an id naming no record adds nothing).
//
// Arithmetic is checked: every sum saturates at 2^64-1 instead of wrapping, a check is
// `n <= limit - used` after `used <= limit`, a request above the pool size is always refused, and
// every "remaining" figure is clamped at 0 (the pool can be overdrawn by stored data).
//
// A check reads the store when it is made (nothing is cached); a store failure refuses and is
// logged ("database error: ..."). A check and the write that follows it must run under Lock(),
// so two concurrent additions cannot both spend the same credits.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

#include "lib/brivkit_models/provider.h"
#include "lib/platform/base/deadline.h"
#include "lib/platform/base/result.h"
#include "src/app/common/request.h"
#include "src/app/handler/interfaces/credits.h"
#include "src/app/handler/interfaces/server.h"

namespace panel {

// The pool of one installation, a constant of the system.
inline constexpr std::uint64_t kMaxCredits = 1'000'000;

using common::ChangeAllocation;
using interfaces::ProviderCredits;
using interfaces::SubscriberDevices;

std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b);
// limit - used, or 0 when used is above the limit.
std::uint64_t Remaining(std::uint64_t limit, std::uint64_t used);
// Whether n more fit beside `used` under `limit`.
bool Fits(std::uint64_t limit, std::uint64_t used, std::uint64_t n);

// The in-use credits of a provider with these child lists, over the given records.
std::uint64_t InUseCredits(std::span<const platform::ObjectId> child_providers,
                           std::span<const platform::ObjectId> own_subscribers,
                           std::span<const ProviderCredits> providers,
                           std::span<const SubscriberDevices> subscribers);

class Credits final : public interfaces::CreditChecker {
 public:
  struct Deps {
    const interfaces::SubscriberCreditRepository* subscribers = nullptr;
    const interfaces::ProviderCreditRepository* providers = nullptr;
  };
  static platform::Result<void> CheckDeps(const Deps& d);
  explicit Credits(Deps d) : d_(d) {}

  // (unowned subscribers' devices, admins' credits).
  platform::Result<interfaces::AllocatedDevices> GetTotalAllocatedDevices(
      platform::Deadline deadline) const;
  // The in-use credits of `p`: its own subscribers and every provider read for it.
  platform::Result<std::uint64_t> ProviderInUseCredits(platform::Deadline deadline,
                                                       const brivkit_models::DBProvider& p) const;

  // The in-use credits of each of `listed`, over `all` providers (already read by the caller)
  // and one read of every subscriber's device maximum.
  platform::Result<std::vector<std::uint64_t>> InUseCreditsOfEach(
      platform::Deadline deadline, std::span<const brivkit_models::DBProvider> all,
      std::span<const brivkit_models::DBProvider* const> listed) const;

  // The global check: n more devices fit the pool.
  bool AllowToCreateFreeSubscriber(platform::Deadline deadline, std::uint64_t n,
                                   std::optional<ChangeAllocation> change) const;
  // The budget check of `p`: n more fit its credits beside its in-use credits.
  bool allowToCreateSubscriber(platform::Deadline deadline, const brivkit_models::DBProvider& p,
                               std::uint64_t n, std::optional<ChangeAllocation> change) const;
  // Admins and super resellers only, then the budget check.
  bool allowToCreateProvider(platform::Deadline deadline, const brivkit_models::DBProvider& p,
                             std::uint64_t n, std::optional<ChangeAllocation> change) const;
  // Admins only, then the global check.
  bool allowToCreateFreeAdminProvider(platform::Deadline deadline,
                                      const brivkit_models::DBProvider& p, std::uint64_t n,
                                      std::optional<ChangeAllocation> change) const;

  // interfaces::CreditChecker, under the store deadline: `allocated` is both the current limit
  // and the part of it in use.
  platform::Result<bool> AllowToCreateFreeSubscriber(
      std::uint64_t devices, std::optional<std::uint64_t> allocated) const override;

  // The check-and-write lock of provider and subscriber additions and edits.
  std::unique_lock<std::mutex> Lock() const { return std::unique_lock(write_mu_); }

 private:
  Deps d_;
  mutable std::mutex write_mu_;
};

}  // namespace panel
