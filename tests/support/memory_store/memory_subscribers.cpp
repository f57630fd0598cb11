/*
 * Keeps the subscribers in one vector behind a mutex and answers by scanning it in the order of
 * adding. Lookups go through FindOne, which takes the lock itself; the writes take the lock first
 * and then ask Written for an iterator, so the position stays valid while they change the record.
 * An error set by FailWith is returned on both paths before the vector is looked at, while Add and
 * All ignore it. Subscribers are handed out as copies.
 */
#include "tests/support/memory_store/memory_subscribers.h"

#include <algorithm>

#include "lib/platform/mongo/errors.h"
#include "src/app/store/store.h"

namespace testsupport {

using brivkit_models::DBSubscriber;
using platform::Fail;
using platform::ObjectId;
using platform::Result;

DBSubscriber MemorySubscribers::Add(DBSubscriber subscriber) {
  std::lock_guard lock(mu_);
  // An id that is given is kept and not checked against those already stored; with two equal ids a
  // lookup returns the one added first.
  if (subscriber.id == ObjectId{}) subscriber.id = ObjectId::Generate();
  subscribers_.push_back(subscriber);
  return subscriber;
}

std::vector<DBSubscriber> MemorySubscribers::All() const {
  std::lock_guard lock(mu_);
  return subscribers_;
}

void MemorySubscribers::FailWith(std::optional<platform::Error> error) {
  std::lock_guard lock(mu_);
  fail_ = std::move(error);
}

// The match runs with the lock held, so it must not call back into this object: std::mutex cannot
// be locked twice by one thread.
template <class Match>
Result<DBSubscriber> MemorySubscribers::FindOne(Match match) const {
  std::lock_guard lock(mu_);
  if (fail_) return Fail(*fail_);
  auto it = std::find_if(subscribers_.begin(), subscribers_.end(), match);
  if (it == subscribers_.end()) return Fail(platform::mongo::NoDocumentsError());
  return *it;
}

Result<DBSubscriber> MemorySubscribers::FindByID(const interfaces::Ctx&, const ObjectId& id) const {
  return FindOne([&](const DBSubscriber& s) { return s.id == id; });
}

Result<DBSubscriber> MemorySubscribers::FindByPaymentCustomerID(const interfaces::Ctx&,
                                                                std::string_view iid) const {
  return FindOne([&](const DBSubscriber& s) {
    // One link with this iid is enough, whatever its provider; a subscriber without links never
    // matches.
    return std::any_of(s.ilinks.begin(), s.ilinks.end(),
                       [&](const brivkit_models::IntegrationLink& l) { return l.iid == iid; });
  });
}

Result<DBSubscriber> MemorySubscribers::FindByEmail(const interfaces::Ctx&,
                                                    std::string_view email) const {
  return FindOne([&](const DBSubscriber& s) { return s.email == email; });
}

// Takes no lock, because its callers already hold mu_ and a second lock would hang. The iterator
// must not outlive that lock, since an Add or an erase can invalidate it.
Result<std::vector<DBSubscriber>::iterator> MemorySubscribers::Written(const ObjectId& id) const {
  if (fail_) return Fail(*fail_);
  auto it = std::find_if(subscribers_.begin(), subscribers_.end(),
                         [&](const DBSubscriber& s) { return s.id == id; });
  if (it == subscribers_.end()) return Fail(store::kErrSubscriberNotFound);
  return it;
}

Result<void> MemorySubscribers::Delete(const interfaces::Ctx&, const ObjectId& id) const {
  std::lock_guard lock(mu_);
  auto it = Written(id);
  if (!it) return Fail(std::move(it.error()));
  subscribers_.erase(*it);
  return {};
}

Result<void> MemorySubscribers::DeleteDeviceFromSubscriber(const interfaces::Ctx&,
                                                           const ObjectId& subscriber,
                                                           const ObjectId& device) const {
  std::lock_guard lock(mu_);
  auto it = Written(subscriber);
  if (!it) return Fail(std::move(it.error()));
  // The count of erased entries tells a device that was there from one that was not; the vector
  // itself would look the same after a miss.
  const auto removed = std::erase_if(
      (*it)->devices, [&](const brivkit_models::DBDevice& d) { return d.id == device; });
  if (removed == 0) return Fail(store::kErrDeviceNotFound);
  return {};
}

Result<DBSubscriber> MemorySubscribers::Update(const interfaces::Ctx&, const ObjectId& id,
                                               const brivkit_models::DBSubscriberFields& f) const {
  std::lock_guard lock(mu_);
  auto found = Written(id);
  if (!found) return Fail(std::move(found.error()));
  auto it = *found;
  // Exactly the account keys the store sets; sid, the dates, the lists and the history stay.
  it->email = f.email;
  it->password = f.password;
  it->first_name = f.first_name;
  it->last_name = f.last_name;
  it->country = f.country;
  it->language = f.language;
  it->status = f.status;
  it->exp_date = f.exp_date;
  it->servers = f.servers;
  it->max_devices_count = f.max_devices_count;
  it->ilinks = f.ilinks;
  it->phone = f.phone;
  it->details = f.details;
  // The answer carries the fields as passed in plus the id, not the stored record. Keys that the
  // copy above leaves alone, such as sid, can therefore differ between this answer and the next
  // lookup.
  DBSubscriber out;
  static_cast<brivkit_models::DBSubscriberFields&>(out) = f;
  out.id = id;
  return out;
}

}  // namespace testsupport
