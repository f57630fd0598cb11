/*
 * Queues webhook events and posts them from background threads, signing each body with the API
 * key. Enqueue adds a job to queue_ under mu_ and wakes one sender; Run moves the job out and
 * hands it to Deliver with the lock released. The target check stands apart: Enqueue takes a
 * target as given, so a caller applies WebhookTargetAllowed beforehand.
 */
#include "src/app/handler/stats/webhooks.h"

#include <boost/asio/ip/address.hpp>

#include "lib/platform/crypto/crypto.h"
#include "lib/platform/log/log.h"

namespace statsapi {

namespace log = platform::log;
namespace hc = platform::httpclient;

std::string ComputeWebhookSignature(std::string_view body, std::string_view key) {
  return platform::crypto::HmacSha256Hex(key, body);
}

bool WebhookTargetAllowed(std::string_view url) {
  if (url.starts_with("https://")) return true;
  if (!url.starts_with("http://")) return false;
  std::string_view rest = url.substr(7);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string_view host;
  if (rest.starts_with('[')) {
    auto end = rest.find(']');
    if (end == std::string_view::npos) return false;
    host = rest.substr(1, end - 1);
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  if (host == "localhost") return true;
  boost::system::error_code ec;
  // Parses literal addresses only and looks up no names, so any host name other than "localhost"
  // sets ec and is refused.
  auto a = boost::asio::ip::make_address(host, ec);
  return !ec && a.is_loopback();
}

WebhookSender::WebhookSender(std::string api_key, Options options)
    : api_key_(std::move(api_key)), options_(std::move(options)), client_([&] {
        hc::Options o;
        o.total_timeout = options_.timeout;
        // Connecting may not take longer than the whole delivery is allowed.
        o.connect_timeout =
            std::min<std::chrono::milliseconds>(options_.timeout, hc::kDefaultConnectTimeout);
        o.max_body_bytes = 64 * 1024;  // the reply is closed unread; only its status counts
        o.ca_file = options_.ca_file;
        return o;
      }()) {
  // At least one sender starts even when the option is 0; otherwise accepted events would never
  // leave the queue.
  for (std::size_t i = 0; i < std::max<std::size_t>(1, options_.senders); ++i) {
    threads_.emplace_back([this] { Run(); });
  }
}

WebhookSender::~WebhookSender() {
  {
    std::lock_guard lock(mu_);
    // Set under mu_ so that a sender between its predicate check and its sleep can't miss the
    // wake-up. A delivery already running is finished before join returns.
    stopping_ = true;
    queue_.clear();
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

bool WebhookSender::Enqueue(std::string target, std::string body) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    if (queue_.size() >= options_.queue_capacity) {
      log::Warning("webhook: queue full ({} events), event to {} dropped", queue_.size(), target);
      return false;
    }
    queue_.push_back({std::move(target), std::move(body)});
  }
  cv_.notify_one();
  return true;
}

void WebhookSender::Run() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs without the lock, so a slow partner holds up one sender but not Enqueue or the other
    // senders.
    Deliver(job);
  }
}

void WebhookSender::Deliver(const Job& job) const {
  hc::Request req;
  req.method = "POST";
  req.url = job.target;
  req.body = job.body;
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("API-KEY", api_key_);
  // Signs the same bytes that go out as the body; changing the body after this would break the
  // signature.
  req.headers.Set("X-Webhook-Signature", ComputeWebhookSignature(job.body, api_key_));
  auto reply = client_.Do(req);
  if (!reply) {
    if (reply.error().kind() == platform::ErrorKind::kInvalidInput) {
      log::Error("webhook: failed to create request: {}", reply.error().message());
    } else {
      log::Error("webhook: failed to send request: {}", reply.error().message());
    }
    return;
  }
  if (reply->status >= 400) {
    log::Warning("webhook: received status {} from {}", reply->status, job.target);
  }
}

}  // namespace statsapi
