// The repository of collection "mmg_transactions": every merchant transaction id the MMG
// checkout hands to the gateway, with what it was issued for. The gateway has no notification
// of its own and its result comes back through the browser, so a success result is honoured
// only for an id found here, unused and young enough; redeeming it marks it used in the same
// update, so one id grants at most once however often, or however concurrently, it comes back.
//
// Error rules as in store.h: "invalid input" without a handle; every database error unchanged.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/platform/base/object_id.h"
#include "lib/platform/base/result.h"
#include "lib/platform/mongo/collection.h"
#include "lib/platform/record/date_time.h"
#include "lib/platform/record/fields.h"
#include "src/app/store/repository.h"
#include "src/app/store/store.h"

namespace store {

struct MMGTransaction {
  std::string id;  // the merchant transaction id ("<subscriber>-<package>-<13 digits>")
  platform::ObjectId subscriber;
  platform::ObjectId package;
  double amount = 0;
  std::string currency;
  platform::record::DateTime created;
  bool used = false;
  std::optional<platform::record::DateTime> used_at{};
  static constexpr auto kFields = std::make_tuple(
      rec::Field(&MMGTransaction::id, "_id"), rec::Field(&MMGTransaction::subscriber, "subscriber"),
      rec::Field(&MMGTransaction::package, "package"),
      rec::Field(&MMGTransaction::amount, "amount"),
      rec::Field(&MMGTransaction::currency, "currency"),
      rec::Field(&MMGTransaction::created, "created"), rec::Field(&MMGTransaction::used, "used"),
      rec::Field(&MMGTransaction::used_at, "used_at", rec::kOmitEmpty));
};

class MMGTransactionCollection {
 public:
  MMGTransactionCollection() = default;  // no handle: every operation answers "invalid input"
  explicit MMGTransactionCollection(platform::mongo::Collection collection)
      : repo_(std::move(collection)) {}

  // Stores a newly issued id (unused); an id issued before gives the duplicate-key error.
  platform::Result<void> Create(const Ctx& ctx, const MMGTransaction& transaction) const;
  // Marks the id used, in one update that matches only an unused id issued for exactly this
  // subscriber and package at or after `issued_after`: true when it did; false when no such
  // id is there (unknown, used, too old or issued for something else).
  platform::Result<bool> Redeem(const Ctx& ctx, std::string_view id,
                                const platform::ObjectId& subscriber,
                                const platform::ObjectId& package,
                                platform::record::DateTime issued_after,
                                platform::record::DateTime now) const;
  // Makes a redeemed id usable again (the grant it was redeemed for failed).
  platform::Result<void> Release(const Ctx& ctx, std::string_view id) const;
  platform::Result<MMGTransaction> FindByID(const Ctx& ctx, std::string_view id) const;

  const std::optional<platform::mongo::Collection>& handle() const { return repo_.handle(); }

 private:
  Repository repo_;
};

}  // namespace store
