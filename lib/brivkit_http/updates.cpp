// The update channel of Brivane (see updates.h): the connection, Stop and the closer.
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "lib/brivkit_http/brivane.h"
#include "lib/brivkit_http/escape.h"
#include "lib/platform/base/text.h"
#include "lib/platform/record/json.h"
#include "lib/platform/ws/client.h"

namespace brivkit_http {

using platform::Error;
using platform::Result;
namespace media = brivkit::media;
namespace ws = platform::ws;

struct Brivane::Channel {
  std::unique_ptr<ws::ClientConnection> conn;
};

// One run's stop signal and how far the run got; the closer thread waits on it.
struct Brivane::RunSignal {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;    // Stop was called
  bool cancelled = false;  // the caller's context was cancelled
  bool ended = false;      // the read loop is over
};

namespace {

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                       (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const unsigned v =
        (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Form encoding of a query value: letters, digits and "-_.~" stay, a blank is "+", the rest
// "%XX".
std::string FormEscape(std::string_view in) {
  std::string out;
  for (unsigned char c : in) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// What a run ended by the caller's context returns.
Result<void> ContextCanceled() {
  return platform::Fail(Error("context canceled", platform::ErrorKind::kUnavailable));
}

}  // namespace

Result<void> Brivane::Run(std::stop_token context, WsClient& client,
                          const UpdateChannelOptions& options) {
  std::unique_lock lock(mutex_);
  if (conn_) {
    return platform::Fail(
        fmt::format("websocket connection already running for endpoint {}", RedactUrl(endpoint_)));
  }
  const std::string address = endpoint_ + "/updates";
  auto parsed = boost::urls::parse_uri(address);
  if (!parsed) {
    return platform::Fail(Error(parsed.error().message()).Wrap("failed to parse WebSocket URL"));
  }
  boost::urls::url url(*parsed);
  url.set_scheme(platform::Lower(url.scheme()) == "https" ? "wss" : "ws");
  // Shown in texts: never the query, which carries the credentials.
  const std::string shown = RedactUrl(std::string(url.buffer()));
  if (login_ && password_) {
    url.set_encoded_query("token=" + FormEscape(Base64(*login_ + ":" + *password_)));
  }

  ws::DialOptions dial;
  if (real_ip_) dial.headers.Set("X-Real-IP", *real_ip_);
  dial.handshake_timeout = options.handshake_timeout;
  dial.ca_file = options.ca_file;
  dial.max_message_bytes = options.max_message_bytes;
  auto connected = ws::ClientConnection::Dial(url.buffer(), dial);
  if (!connected) {
    Error& e = connected.error();
    // The client reports a refused handshake with the reply's status as the code.
    if (e.code() >= 100 && e.code() <= 599) {
      return platform::Fail(std::move(e).Wrap(
          fmt::format("failed to dial websocket at {} (HTTP {})", shown, e.code())));
    }
    return platform::Fail(std::move(e).Wrap(fmt::format("failed to dial websocket at {}", shown)));
  }
  auto channel = std::make_shared<Channel>();
  channel->conn = std::move(*connected);
  auto signal = std::make_shared<RunSignal>();
  conn_ = channel;
  stop_ = signal;
  lock.unlock();

  auto raise = [&](bool RunSignal::*flag) {
    {
      std::lock_guard l(signal->mu);
      (*signal).*flag = true;
    }
    signal->cv.notify_all();
  };
  // Sends the close on Stop or cancellation and, when the node has not answered within the
  // grace, disconnects, so the pending read always ends.
  std::thread closer([&, signal, channel] {
    std::unique_lock l(signal->mu);
    signal->cv.wait(l, [&] { return signal->stopped || signal->cancelled || signal->ended; });
    if (signal->ended) return;
    l.unlock();
    std::thread close_send([channel] { (void)channel->conn->WriteClose(ws::kCloseNormal); });
    l.lock();
    const bool answered =
        signal->cv.wait_for(l, options.close_grace, [&] { return signal->ended; });
    l.unlock();
    if (!answered) channel->conn->Drop();
    close_send.join();
  });
  std::stop_callback on_cancel(context, [&] { raise(&RunSignal::cancelled); });

  client.OnStarted(*this);
  Result<void> result = platform::Ok();
  auto stop_seen = [&] {
    std::lock_guard l(signal->mu);
    return signal->stopped;
  };
  // Once Stop or the context has asked for the end, the closer has sent the close: the loop
  // reads on only to see the node's answer (or the cut after the grace), dispatching nothing,
  // so the node always gets an orderly close.
  while (true) {
    auto message = channel->conn->Read();
    if (!message) {
      const int code = message.error().code();
      if (context.stop_requested()) {
        result = ContextCanceled();
      } else if (!stop_seen() && code != ws::kCloseNormal && code != ws::kCloseGoingAway) {
        result = std::unexpected(std::move(message.error()));
      }
      break;
    }
    if (context.stop_requested() || stop_seen()) continue;
    if (message->type == ws::MessageType::kText) (void)ProcessUpdate(message->data, client);
  }
  client.OnFinished(*this, result ? nullptr : &result.error());

  raise(&RunSignal::ended);
  {
    std::unique_lock l(mutex_);
    channel->conn->Drop();
    conn_.reset();
    if (stop_ == signal) stop_.reset();
  }
  closer.join();
  return result;
}

void Brivane::Stop() {
  std::unique_lock lock(mutex_);
  if (!stop_) return;
  {
    std::lock_guard l(stop_->mu);
    stop_->stopped = true;
  }
  stop_->cv.notify_all();
  stop_.reset();
}

bool Brivane::IsRunning() const {
  std::shared_lock lock(mutex_);
  return conn_ != nullptr;
}

}  // namespace brivkit_http
