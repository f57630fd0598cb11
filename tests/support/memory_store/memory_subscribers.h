// An in-memory stand-in for the small subscriber roles, the checkout handlers'
// SubscriberPaymentRepository and the CRM's SubscriberRepo, for handler tests that do not test
// the store (store tests run against devdb). It keeps the store's rules (src/app/store/store.h):
// a lookup that finds nothing is the driver's "mongo: no documents in result" (kNoDocuments); an
// update or delete that matches nothing is the business error "subscriber with ID can't find",
// a device removal that removes nothing "device with ID can't find"; e-mail lookups are exact
// and case-sensitive. Safe to use from several request threads.
#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "src/app/handler/interfaces/subscriber_repository.h"

namespace testsupport {

class MemorySubscribers final : public virtual interfaces::SubscriberPaymentRepository,
                                public virtual interfaces::SubscriberRepo {
 public:
  using DBSubscriber = brivkit_models::DBSubscriber;

  // Stores the subscriber as given (a zero id gets a new one) and returns it.
  DBSubscriber Add(DBSubscriber subscriber);
  std::vector<DBSubscriber> All() const;
  // Every call fails with this error (a store that cannot be reached) until it is cleared.
  void FailWith(std::optional<platform::Error> error);

  // SubscriberPaymentRepository
  platform::Result<DBSubscriber> FindByID(const interfaces::Ctx& ctx,
                                          const platform::ObjectId& id) const override;
  platform::Result<DBSubscriber> FindByPaymentCustomerID(const interfaces::Ctx& ctx,
                                                         std::string_view iid) const override;
  // SubscriberRepo
  platform::Result<void> Delete(const interfaces::Ctx& ctx,
                                const platform::ObjectId& id) const override;
  platform::Result<void> DeleteDeviceFromSubscriber(
      const interfaces::Ctx& ctx, const platform::ObjectId& subscriber,
      const platform::ObjectId& device) const override;
  platform::Result<DBSubscriber> FindByEmail(const interfaces::Ctx& ctx,
                                             std::string_view email) const override;
  platform::Result<DBSubscriber> Update(
      const interfaces::Ctx& ctx, const platform::ObjectId& id,
      const brivkit_models::DBSubscriberFields& fields) const override;

 private:
  template <class Match>
  platform::Result<DBSubscriber> FindOne(Match match) const;
  // The stored subscriber a write changes (the lock held), or the error the store gives.
  platform::Result<std::vector<DBSubscriber>::iterator> Written(const platform::ObjectId& id) const;

  mutable std::mutex mu_;
  mutable std::vector<DBSubscriber> subscribers_;
  std::optional<platform::Error> fail_;
};

}  // namespace testsupport
