// What the payment fakes share: form/query decoding and a gate that holds replies back (to
// drive a client into its time-out without sleeping).
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fake_payments {

// Decoded name=value pairs of a form body or a query, in order ("+" is a space).
class Params {
 public:
  Params() = default;
  explicit Params(std::vector<std::pair<std::string, std::string>> items)
      : items_(std::move(items)) {}
  static Params Parse(std::string_view text);

  // First value, "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

std::string PercentDecode(std::string_view text);

// While held, Wait() blocks; Release() (or the destructor of the fake) lets every waiter go.
class Gate {
 public:
  void Hold();
  void Release();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

}  // namespace fake_payments
