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
#include "src/app/store/repository.h"
#include "src/app/store/store.h"

namespace store {

using brivkit_models::DBPackage;
using brivkit_models::DBPackageFields;

class ServiceCollection {
 public:
  ServiceCollection() = default;  // no handle: see the header comment
  explicit ServiceCollection(platform::mongo::Collection collection)
      : repo_(std::move(collection)) {}

  // Every package, in the collection's natural order; a document that does not decode ends the
  // read with its error.
  platform::Result<std::vector<DBPackage>> List(const Ctx& ctx) const;
  // The estimated count from the collection's metadata.
  platform::Result<std::int64_t> Count(const Ctx& ctx) const;
  platform::Result<DBPackage> FindByID(const Ctx& ctx, const platform::ObjectId& id) const;
  // The first package with a price entry whose `pid` is the id.
  platform::Result<DBPackage> FindByPaymentPackageID(const Ctx& ctx, std::string_view pid) const;
  // Inserts the fields (`prices` left out when empty, `location` when absent) and returns them
  // with the new id.
  platform::Result<DBPackage> Create(const Ctx& ctx, const DBPackageFields& fields) const;
  // Sets name, host, visible, description, background_url, local, available_on_signup,
  // public_sso, tags, location and prices, each as a whole: no prices and no location are
  // stored as null. created_date stays. Returns the id with the given fields, not read back.
  platform::Result<DBPackage> Update(const Ctx& ctx, const platform::ObjectId& id,
                                     const DBPackageFields& fields) const;
  // Subscribers and subscriptions of the package are not touched.
  platform::Result<void> Delete(const Ctx& ctx, const platform::ObjectId& id) const;
  // Package id -> package for the ids that have one, in one query; an empty list (or no
  // handle) gives an empty map without a query. A document that does not decode is logged at
  // warning level and left out; a cursor failure is the error.
  platform::Result<std::unordered_map<platform::ObjectId, DBPackage>> FindByIDs(
      const Ctx& ctx, std::span<const platform::ObjectId> ids) const;

  // The handle of collection "packages"; absent in a repository built without one.
  const std::optional<platform::mongo::Collection>& handle() const { return repo_.handle(); }

 private:
  Repository repo_;
};

}  // namespace store
