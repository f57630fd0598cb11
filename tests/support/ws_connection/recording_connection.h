// A platform::ws::Connection that records the frames queued on it; the test plays the peer
// (PeerMessage, PeerClose). Close and Drop end it at once and run on_close on the caller's
// thread, once. RefuseSends makes every later Send fail as a full queue does.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "lib/platform/ws/ws.h"

namespace testsupport {

class RecordingConnection : public platform::ws::Connection {
 public:
  void Start(Callbacks cb) override {
    std::lock_guard lock(mu_);
    cb_ = std::move(cb);
  }
  platform::Result<void> Send(std::string text) override {
    std::lock_guard lock(mu_);
    if (!open_) return platform::Fail("websocket: connection closed");
    if (refuse_) return platform::Fail("websocket: write queue full; slow reader dropped");
    frames_.push_back(std::move(text));
    return {};
  }
  platform::Result<void> SendBinary(std::string) override { return platform::Fail("unused"); }
  void Close(int code, std::string reason) override { End({code, reason, "", false}); }
  void Drop() override {
    End({platform::ws::kCloseAbnormal, "", "websocket: dropped", false});
  }
  bool IsOpen() const override {
    std::lock_guard lock(mu_);
    return open_;
  }
  platform::ws::CloseStatus close_status() const override {
    std::lock_guard lock(mu_);
    return status_;
  }
  const std::string& remote_addr() const override { return addr_; }

  void PeerMessage(std::string text,
                   platform::ws::MessageType type = platform::ws::MessageType::kText) {
    cb_.on_message(*this, std::move(text), type);
  }
  void PeerClose(int code) { End({code, "", platform::ws::CloseErrorText(code, ""), true}); }
  std::vector<std::string> Frames() const {
    std::lock_guard lock(mu_);
    return frames_;
  }
  void RefuseSends() {
    std::lock_guard lock(mu_);
    refuse_ = true;
  }
  int Closes() const {
    std::lock_guard lock(mu_);
    return closes_;
  }

 private:
  void End(platform::ws::CloseStatus s) {
    Callbacks cb;
    {
      std::lock_guard lock(mu_);
      if (!open_) return;
      open_ = false;
      status_ = s;
      ++closes_;
      cb = cb_;
    }
    if (cb.on_close) cb.on_close(*this, s);
  }
  mutable std::mutex mu_;
  Callbacks cb_;
  bool open_ = true;
  bool refuse_ = false;
  int closes_ = 0;
  std::vector<std::string> frames_;
  platform::ws::CloseStatus status_;
  std::string addr_ = "127.0.0.1:1";
};

}  // namespace testsupport
