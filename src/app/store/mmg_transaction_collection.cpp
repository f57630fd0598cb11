/*
 * Turns the operations on issued transaction ids into single writes and reads by "_id". Redeem
 * puts its conditions into the filter of the update instead of reading first, so the server checks
 * and marks in one atomic step, and Release takes back that mark.
 */
#include "src/app/store/mmg_transaction_collection.h"

namespace store {

using T = MMGTransaction;

Result<void> MMGTransactionCollection::Create(const Ctx& ctx, const MMGTransaction& t) const {
  // The id is ours (a text), so the insert reports no generated id to read back.
  return repo_.InsertMany(ctx, std::span(&t, 1));
}

Result<bool> MMGTransactionCollection::Redeem(const Ctx& ctx, std::string_view id,
                                              const ObjectId& subscriber, const ObjectId& package,
                                              rec::DateTime issued_after, rec::DateTime now) const {
  auto updated = repo_.UpdateOne(
      ctx,
      MakeDoc("_id", id, BsonKey<&T::subscriber>(), subscriber, BsonKey<&T::package>(), package,
              BsonKey<&T::used>(), false, BsonKey<&T::created>(), MakeDoc("$gte", issued_after)),
      MakeDoc("$set", MakeDoc(BsonKey<&T::used>(), true, BsonKey<&T::used_at>(), now)));
  if (!updated) return Fail(std::move(updated.error()));
  // No match is an answer, not an error. The "_id" in the filter limits the count to 0 or 1.
  return updated->matched == 1;
}

Result<void> MMGTransactionCollection::Release(const Ctx& ctx, std::string_view id) const {
  // The filter is the id alone, so an unknown or unused id also gives Ok. "$unset" ignores the
  // value beside the key.
  auto updated = repo_.UpdateOne(ctx, MakeDoc("_id", id),
                                 MakeDoc("$set", MakeDoc(BsonKey<&T::used>(), false), "$unset",
                                         MakeDoc(BsonKey<&T::used_at>(), "")));
  if (!updated) return Fail(std::move(updated.error()));
  return Ok();
}

Result<MMGTransaction> MMGTransactionCollection::FindByID(const Ctx& ctx,
                                                          std::string_view id) const {
  return repo_.FindOne<MMGTransaction>(ctx, MakeDoc("_id", id));
}

}  // namespace store
