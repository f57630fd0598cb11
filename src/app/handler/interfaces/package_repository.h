// Collection "packages".
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/brivkit_models/package.h"
#include "src/app/handler/interfaces/repository.h"

namespace interfaces {

using brivkit_models::DBPackage;
using brivkit_models::DBPackageFields;

class PackageRepository {
 public:
  virtual ~PackageRepository() = default;

  // Every package, in the collection's natural order; a document that does not decode ends the
  // read with its error.
  virtual platform::Result<std::vector<DBPackage>> List(const Ctx& ctx) const = 0;
  // The estimated count from the collection's metadata.
  virtual platform::Result<std::int64_t> Count(const Ctx& ctx) const = 0;
  virtual platform::Result<DBPackage> FindByID(const Ctx& ctx,
                                               const platform::ObjectId& id) const = 0;
  // The first package with a price entry whose `pid` is the id.
  virtual platform::Result<DBPackage> FindByPaymentPackageID(const Ctx& ctx,
                                                             std::string_view pid) const = 0;
  // Inserts the fields (`prices` left out when empty, `location` when absent) and returns them
  // with the new id.
  virtual platform::Result<DBPackage> Create(const Ctx& ctx,
                                             const DBPackageFields& fields) const = 0;
  // Sets name, host, visible, description, background_url, local, available_on_signup,
  // public_sso, tags, location and prices, each as a whole: no prices and no location are
  // stored as null. created_date stays. Returns the id with the given fields, not read back.
  virtual platform::Result<DBPackage> Update(const Ctx& ctx, const platform::ObjectId& id,
                                             const DBPackageFields& fields) const = 0;
  // Subscribers and subscriptions of the package are not touched.
  virtual platform::Result<void> Delete(const Ctx& ctx, const platform::ObjectId& id) const = 0;
  // Package id -> package for the ids that have one, in one query; an empty list (or no
  // handle) gives an empty map without a query. A document that does not decode is logged at
  // warning level and left out; a cursor failure is the error.
  virtual platform::Result<std::unordered_map<platform::ObjectId, DBPackage>> FindByIDs(
      const Ctx& ctx, std::span<const platform::ObjectId> ids) const = 0;
};

}  // namespace interfaces
