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
#include "src/app/store/repository.h"
#include "src/app/store/store.h"

namespace store {

using brivkit_models::DBCheckPoint;
using brivkit_models::DBProvider;
using brivkit_models::DBProviderFields;

class ProvidersCollection {
 public:
  ProvidersCollection() = default;  // no handle: every operation answers "invalid input"
  explicit ProvidersCollection(platform::mongo::Collection collection)
      : repo_(std::move(collection)) {}

  // Every provider, in the collection's natural order.
  platform::Result<std::vector<DBProvider>> List(const Ctx& ctx) const;
  // Inserts the fields (the lists as arrays, [] when empty) and returns them with the new id.
  platform::Result<DBProvider> Create(const Ctx& ctx, const DBProviderFields& fields) const;
  // Sets exactly email, password, first_name, last_name, country, language, credits, status
  // and type; created_date and the three lists stay as stored. Returns the id with the given
  // fields, not read back.
  platform::Result<DBProvider> Update(const Ctx& ctx, const platform::ObjectId& id,
                                      const DBProviderFields& fields) const;
  // Children and subscribers of the deleted provider are left as they are.
  platform::Result<void> Delete(const Ctx& ctx, const platform::ObjectId& id) const;
  // The estimated count from the collection's metadata.
  platform::Result<std::int64_t> Count(const Ctx& ctx) const;

  // Exact and case-sensitive.
  platform::Result<DBProvider> FindByEmail(const Ctx& ctx, std::string_view email) const;
  platform::Result<DBProvider> FindByID(const Ctx& ctx, const platform::ObjectId& id) const;
  // The validator's error for a missing or malformed address; "email already signed up" when a
  // provider has exactly this address; any other lookup failure unchanged (as the subscriber
  // repository does: an outage is not a taken address).
  platform::Result<void> CheckPresentEmail(const Ctx& ctx,
                                           const std::optional<std::string>& email) const;

  // The e-mail of the provider that lists the subscriber, or nothing: also without a handle and
  // when the lookup fails (a database failure is logged at error level).
  std::optional<std::string> FindSubscriberOwner(const Ctx& ctx,
                                                 const platform::ObjectId& subscriber) const;
  // Subscriber id -> owner's e-mail, in one query; subscribers without an owner are absent and a
  // subscriber listed by several providers maps to the one read last. An empty list gives an
  // empty map without a query.
  platform::Result<std::unordered_map<platform::ObjectId, std::string>> FindSubscriberOwners(
      const Ctx& ctx, std::span<const platform::ObjectId> subscribers) const;
  // The provider whose `subscribers` holds the id.
  platform::Result<DBProvider> FindBySubscriberID(const Ctx& ctx,
                                                  const platform::ObjectId& subscriber) const;
  // The parent: the provider whose `providers` holds the child's id.
  platform::Result<DBProvider> FindByProviderID(const Ctx& ctx,
                                                const platform::ObjectId& child) const;

  // Appends (no duplicate test) / removes every equal id.
  platform::Result<void> AddSubscriber(const Ctx& ctx, std::string_view owner_email,
                                       const platform::ObjectId& subscriber) const;
  platform::Result<void> RemoveSubscriber(const Ctx& ctx, std::string_view owner_email,
                                          const platform::ObjectId& subscriber) const;
  // Reads the child first (its error, the no-document one included, is returned); an
  // administrator child is never linked and that is success.
  platform::Result<void> AddProvider(const Ctx& ctx, std::string_view owner_email,
                                     const platform::ObjectId& child) const;
  platform::Result<void> RemoveProvider(const Ctx& ctx, std::string_view owner_email,
                                        const platform::ObjectId& child) const;
  // Appends at the end (the panel trims the oldest) / removes every point equal in all fields.
  platform::Result<void> AddCheckPoint(const Ctx& ctx, std::string_view owner_email,
                                       const DBCheckPoint& point) const;
  platform::Result<void> RemoveCheckPoint(const Ctx& ctx, std::string_view owner_email,
                                          const DBCheckPoint& point) const;

  // The handle of collection "providers"; absent in a repository built without one.
  const std::optional<platform::mongo::Collection>& handle() const { return repo_.handle(); }

 private:
  Repository repo_;
};

}  // namespace store
