// Delivery of the partner webhooks: one bounded queue and a small pool of senders, so a burst of
// events or a partner that hangs costs neither a thread per event nor the caller any wait. A
// full queue drops the event with a warning; a failed delivery is logged and lost (no retry).
//
// The events carry the installation's API key, so they go only to https targets, or to plain
// http on a loopback host (local set-ups); any other target is refused with a warning.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/platform/httpclient/httpclient.h"

namespace statsapi {

// HMAC-SHA256 of the body keyed by the API key, as 64 lower-case hex characters.
std::string ComputeWebhookSignature(std::string_view body, std::string_view key);

// https://..., or http:// to localhost, 127.0.0.0/8 or [::1].
bool WebhookTargetAllowed(std::string_view url);

class WebhookSender {
 public:
  struct Options {
    std::size_t queue_capacity = 256;
    std::size_t senders = 2;
    std::chrono::milliseconds timeout{std::chrono::seconds(10)};  // one whole delivery
    std::string ca_file;                                          // tests trust their own partner
  };

  WebhookSender(std::string api_key, Options options);
  // Stops the senders after the deliveries under way; queued events are dropped.
  ~WebhookSender();
  WebhookSender(const WebhookSender&) = delete;
  WebhookSender& operator=(const WebhookSender&) = delete;

  // Queues one delivery; false when the queue is full (logged).
  bool Enqueue(std::string target, std::string body);

 private:
  struct Job {
    std::string target;
    std::string body;
  };
  void Run();
  void Deliver(const Job& job) const;

  const std::string api_key_;
  const Options options_;
  platform::httpclient::Client client_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace statsapi
