// The repository of collection "packages" (the type and its texts call packages services):
// list, count, create, update, delete, the lookups by id and by a payment provider's price id,
// and the load of a set of packages into a map.
//
// Error rules as in store.h: "invalid input" without a handle (FindByIDs: an empty map
// instead); a lookup that finds nothing gives the driver's no-document error; an update or
// delete that matches nothing gives the business error "service with ID can't find"; every
// database error is returned unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/brivkit_models/package.h"
#include "lib/platform/base/object_id.h"
#include "lib/platform/base/result.h"
#include "lib/platform/mongo/collection.h"
#include "src/app/handler/interfaces/package_repository.h"
#include "src/app/store/repository.h"
#include "src/app/store/store.h"

namespace store {

using brivkit_models::DBPackage;
using brivkit_models::DBPackageFields;

class ServiceCollection final : public interfaces::PackageRepository {
 public:
  ServiceCollection() = default;  // no handle: see the header comment
  explicit ServiceCollection(platform::mongo::Collection collection)
      : repo_(std::move(collection)) {}

  // What each operation does: interfaces::PackageRepository.
  platform::Result<std::vector<DBPackage>> List(const Ctx& ctx) const override;
  platform::Result<std::int64_t> Count(const Ctx& ctx) const override;
  platform::Result<DBPackage> FindByID(const Ctx& ctx, const platform::ObjectId& id) const override;
  platform::Result<DBPackage> FindByPaymentPackageID(const Ctx& ctx,
                                                     std::string_view pid) const override;
  platform::Result<DBPackage> Create(const Ctx& ctx, const DBPackageFields& fields) const override;
  platform::Result<DBPackage> Update(const Ctx& ctx, const platform::ObjectId& id,
                                     const DBPackageFields& fields) const override;
  platform::Result<void> Delete(const Ctx& ctx, const platform::ObjectId& id) const override;
  platform::Result<std::unordered_map<platform::ObjectId, DBPackage>> FindByIDs(
      const Ctx& ctx, std::span<const platform::ObjectId> ids) const override;

  // The handle of collection "packages"; absent in a repository built without one.
  const std::optional<platform::mongo::Collection>& handle() const { return repo_.handle(); }

 private:
  Repository repo_;
};

}  // namespace store
