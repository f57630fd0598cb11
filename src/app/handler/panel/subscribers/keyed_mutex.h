// A mutex per key, made when the first holder comes and dropped when the last one leaves, so
// the table holds only the keys in use.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <unordered_map>

namespace panel {

template <class Key>
class KeyedMutex {
 public:
  class Guard {
   public:
    Guard(KeyedMutex& owner, Key key) : owner_(&owner), key_(std::move(key)) {
      owner_->Acquire(key_);
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { owner_->Release(key_); }

   private:
    KeyedMutex* owner_;
    Key key_;
  };

  // Holds the key's lock until the guard goes.
  [[nodiscard]] Guard Lock(Key key) { return Guard(*this, std::move(key)); }
  // Keys held or waited for (for tests).
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  struct Entry {
    bool held = false;
    std::size_t users = 0;  // the holder and the waiters
  };
  void Acquire(const Key& key) {
    std::unique_lock lock(mu_);
    Entry& e = entries_[key];
    ++e.users;
    cv_.wait(lock, [&] { return !e.held; });
    e.held = true;
  }
  void Release(const Key& key) {
    {
      std::lock_guard lock(mu_);
      auto it = entries_.find(key);
      it->second.held = false;
      if (--it->second.users == 0) entries_.erase(it);
    }
    cv_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<Key, Entry> entries_;
};

}  // namespace panel
