// For the server's tests: the levelled log's lines while it lives, joined into one text.
#pragma once

#include <memory>
#include <string>

#include "lib/platform/log/log.h"

namespace app::testing {

class CapturedLog {
 public:
  CapturedLog() : sink_(std::make_shared<platform::log::MemorySink>()) {
    old_ = platform::log::Default().SetOutput(sink_);
  }
  ~CapturedLog() { platform::log::Default().SetOutput(old_); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  std::string All() const {
    std::string out;
    for (auto& l : sink_->Lines()) out += l;
    return out;
  }

 private:
  std::shared_ptr<platform::log::MemorySink> sink_;
  std::shared_ptr<platform::log::Sink> old_;
};

}  // namespace app::testing
