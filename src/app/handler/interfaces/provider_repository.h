// Collection "providers": the panel accounts, who owns a subscriber or a reseller, and the three
// lists of a provider.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/brivkit_models/provider.h"
#include "src/app/handler/interfaces/repository.h"

namespace interfaces {

using brivkit_models::DBCheckPoint;
using brivkit_models::DBProvider;
using brivkit_models::DBProviderFields;

class ProviderRepository {
 public:
  virtual ~ProviderRepository() = default;

  // Every provider, in the collection's natural order.
  virtual platform::Result<std::vector<DBProvider>> List(const Ctx& ctx) const = 0;
  // Inserts the fields (the lists as arrays, [] when empty) and returns them with the new id.
  virtual platform::Result<DBProvider> Create(const Ctx& ctx,
                                              const DBProviderFields& fields) const = 0;
  // Sets exactly email, password, first_name, last_name, country, language, credits, status
  // and type; created_date and the three lists stay as stored. Returns the id with the given
  // fields, not read back.
  virtual platform::Result<DBProvider> Update(const Ctx& ctx, const platform::ObjectId& id,
                                              const DBProviderFields& fields) const = 0;
  // Children and subscribers of the deleted provider are left as they are.
  virtual platform::Result<void> Delete(const Ctx& ctx, const platform::ObjectId& id) const = 0;
  // The estimated count from the collection's metadata.
  virtual platform::Result<std::int64_t> Count(const Ctx& ctx) const = 0;

  // Exact and case-sensitive.
  virtual platform::Result<DBProvider> FindByEmail(const Ctx& ctx,
                                                   std::string_view email) const = 0;
  virtual platform::Result<DBProvider> FindByID(const Ctx& ctx,
                                                const platform::ObjectId& id) const = 0;
  // The validator's error for a missing or malformed address; "email already signed up" when a
  // provider has exactly this address; any other lookup failure unchanged (as the subscriber
  // repository does: an outage is not a taken address).
  virtual platform::Result<void> CheckPresentEmail(
      const Ctx& ctx, const std::optional<std::string>& email) const = 0;

  // The e-mail of the provider that lists the subscriber, or nothing: also without a handle and
  // when the lookup fails (a database failure is logged at error level).
  virtual std::optional<std::string> FindSubscriberOwner(
      const Ctx& ctx, const platform::ObjectId& subscriber) const = 0;
  // Subscriber id -> owner's e-mail, in one query; subscribers without an owner are absent and a
  // subscriber listed by several providers maps to the one read last. An empty list gives an
  // empty map without a query.
  virtual platform::Result<std::unordered_map<platform::ObjectId, std::string>>
  FindSubscriberOwners(const Ctx& ctx, std::span<const platform::ObjectId> subscribers) const = 0;
  // The provider whose `subscribers` holds the id.
  virtual platform::Result<DBProvider> FindBySubscriberID(
      const Ctx& ctx, const platform::ObjectId& subscriber) const = 0;
  // The parent: the provider whose `providers` holds the child's id.
  virtual platform::Result<DBProvider> FindByProviderID(const Ctx& ctx,
                                                        const platform::ObjectId& child) const = 0;

  // Appends (no duplicate test) / removes every equal id.
  virtual platform::Result<void> AddSubscriber(const Ctx& ctx, std::string_view owner_email,
                                               const platform::ObjectId& subscriber) const = 0;
  virtual platform::Result<void> RemoveSubscriber(const Ctx& ctx, std::string_view owner_email,
                                                  const platform::ObjectId& subscriber) const = 0;
  // Reads the child first (its error, the no-document one included, is returned); an
  // administrator child is never linked and that is success.
  virtual platform::Result<void> AddProvider(const Ctx& ctx, std::string_view owner_email,
                                             const platform::ObjectId& child) const = 0;
  virtual platform::Result<void> RemoveProvider(const Ctx& ctx, std::string_view owner_email,
                                                const platform::ObjectId& child) const = 0;
  // Appends at the end (the panel trims the oldest) / removes every point equal in all fields.
  virtual platform::Result<void> AddCheckPoint(const Ctx& ctx, std::string_view owner_email,
                                               const DBCheckPoint& point) const = 0;
  virtual platform::Result<void> RemoveCheckPoint(const Ctx& ctx, std::string_view owner_email,
                                                  const DBCheckPoint& point) const = 0;
};

}  // namespace interfaces
