// An in-memory brand file for handler tests: GetBrand answers the record set here, or a read
// failure. Safe to change while requests read it.
#pragma once

#include <mutex>
#include <string>

#include "src/app/handler/interfaces/brand.h"

namespace testsupport {

class FakeBrand final : public interfaces::BrandConfigProvider {
 public:
  platform::Result<brand::Brand> GetBrand() const override {
    std::lock_guard lock(mu_);
    if (fail_) return platform::Fail("brand file unreadable");
    return value_;
  }
  void Set(brand::Brand value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }
  void SetSSO(std::string host) {
    std::lock_guard lock(mu_);
    value_.sso = brand::SSOConfig{std::move(host), "wallet"};
  }
  void SetBrand(brand::Brand value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }
  void SetFail(bool fail) {
    std::lock_guard lock(mu_);
    fail_ = fail;
  }

 private:
  mutable std::mutex mu_;
  brand::Brand value_;
  bool fail_ = false;
};

}  // namespace testsupport
