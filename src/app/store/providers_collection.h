// The repository of collection "providers": the panel accounts, who owns a subscriber or a
// reseller, and the three lists every provider document carries (`subscribers`, `providers`,
// `checkpoints`), changed by pushing and pulling single elements addressed by the owner's
// e-mail.
//
// Error rules as in store.h: "invalid input" without a handle; a lookup that finds nothing
// gives the driver's no-document error; an update or delete that matches no provider gives the
// business error "provider with ID can't find" (a matched document the update did not change is
// success); every database error is returned unchanged. A second provider with an existing
// e-mail is refused by the unique index with the duplicate-key error.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/brivkit_models/provider.h"
#include "lib/platform/base/object_id.h"
#include "lib/platform/base/result.h"
#include "lib/platform/mongo/collection.h"
#include "src/app/handler/interfaces/credits.h"
#include "src/app/handler/interfaces/provider_repository.h"
#include "src/app/store/repository.h"
#include "src/app/store/store.h"

namespace store {

using brivkit_models::DBCheckPoint;
using brivkit_models::DBProvider;
using brivkit_models::DBProviderFields;

class ProvidersCollection final : public interfaces::ProviderRepository,
                                  public interfaces::ProviderCreditRepository {
 public:
  ProvidersCollection() = default;  // no handle: every operation answers "invalid input"
  explicit ProvidersCollection(platform::mongo::Collection collection)
      : repo_(std::move(collection)) {}

  // What each operation does: interfaces::ProviderRepository.
  platform::Result<std::vector<DBProvider>> List(const Ctx& ctx) const override;
  platform::Result<DBProvider> Create(const Ctx& ctx,
                                      const DBProviderFields& fields) const override;
  platform::Result<DBProvider> Update(const Ctx& ctx, const platform::ObjectId& id,
                                      const DBProviderFields& fields) const override;
  platform::Result<void> Delete(const Ctx& ctx, const platform::ObjectId& id) const override;
  platform::Result<std::int64_t> Count(const Ctx& ctx) const override;
  // interfaces::ProviderCreditRepository: the credit fields of every provider; the exact count.
  platform::Result<std::vector<interfaces::ProviderCredits>> ListCredits(
      const Ctx& ctx) const override;
  platform::Result<std::int64_t> CountExact(const Ctx& ctx) const override;

  platform::Result<DBProvider> FindByEmail(const Ctx& ctx, std::string_view email) const override;
  platform::Result<DBProvider> FindByID(const Ctx& ctx,
                                        const platform::ObjectId& id) const override;
  platform::Result<void> CheckPresentEmail(const Ctx& ctx,
                                           const std::optional<std::string>& email) const override;

  std::optional<std::string> FindSubscriberOwner(
      const Ctx& ctx, const platform::ObjectId& subscriber) const override;
  platform::Result<std::unordered_map<platform::ObjectId, std::string>> FindSubscriberOwners(
      const Ctx& ctx, std::span<const platform::ObjectId> subscribers) const override;
  platform::Result<DBProvider> FindBySubscriberID(
      const Ctx& ctx, const platform::ObjectId& subscriber) const override;
  platform::Result<DBProvider> FindByProviderID(const Ctx& ctx,
                                                const platform::ObjectId& child) const override;

  platform::Result<void> AddSubscriber(const Ctx& ctx, std::string_view owner_email,
                                       const platform::ObjectId& subscriber) const override;
  platform::Result<void> RemoveSubscriber(const Ctx& ctx, std::string_view owner_email,
                                          const platform::ObjectId& subscriber) const override;
  platform::Result<void> AddProvider(const Ctx& ctx, std::string_view owner_email,
                                     const platform::ObjectId& child) const override;
  platform::Result<void> RemoveProvider(const Ctx& ctx, std::string_view owner_email,
                                        const platform::ObjectId& child) const override;
  platform::Result<void> AddCheckPoint(const Ctx& ctx, std::string_view owner_email,
                                       const DBCheckPoint& point) const override;
  platform::Result<void> RemoveCheckPoint(const Ctx& ctx, std::string_view owner_email,
                                          const DBCheckPoint& point) const override;

  // The handle of collection "providers"; absent in a repository built without one.
  const std::optional<platform::mongo::Collection>& handle() const { return repo_.handle(); }

 private:
  Repository repo_;
};

}  // namespace store
