// The server side of one WebSocket connection, for each stream the HTTP server hands over
// (plain TCP or TLS). Each stream type instantiates every Beast WebSocket operation, the
// heaviest code of the tree to compile, so each is compiled in a file of its own (ws_plain.cpp,
// ws_tls.cpp) and ws.cpp only calls them.
#pragma once

#include <algorithm>
#include <deque>
#include <future>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "lib/platform/http/internal/hijack.h"
#include "lib/platform/ws/ws.h"

namespace platform::ws::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

template <class Stream>
class ServerConnection final : public Connection,
                               public http::internal::Closable,
                               public std::enable_shared_from_this<ServerConnection<Stream>> {
 public:
  ServerConnection(Stream&& stream, http::internal::HijackedConnection&& h, std::string remote,
                   const AcceptOptions& o)
      : keep_alive_(std::move(h.keep_alive)),
        ws_(std::move(stream)),
        post_work_(std::move(h.post_work)),
        track_(std::move(h.track)),
        remote_(std::move(remote)),
        ping_interval_(o.ping_interval),
        idle_timeout_(o.idle_timeout),
        write_timeout_(o.write_timeout),
        max_bytes_(o.max_queued_bytes),
        max_messages_(o.max_queued_messages) {
    executor_ = ws_.get_executor();
    ws_.read_message_max(o.max_message_bytes);
    ws_.auto_fragment(false);
    websocket::stream_base::timeout t{};
    t.handshake_timeout = o.handshake_timeout;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    // The write buffer is only needed for fragmenting; keep idle connections small.
    ws_.write_buffer_bytes(512);
    // Control frames count as signs of life (a pong answers our ping). Runs on the strand,
    // inside the pending read.
    ws_.control_callback([this](websocket::frame_type, beast::string_view) {
      last_heard_ = std::chrono::steady_clock::now();
    });
  }

  Result<void> Handshake(const beast::http::request<beast::http::string_body>& req) {
    beast::get_lowest_layer(ws_).expires_never();
    std::promise<beast::error_code> done;
    asio::dispatch(executor_, [&] {
      ws_.async_accept(req, [&](beast::error_code ec) { done.set_value(ec); });
    });
    auto ec = done.get_future().get();
    if (ec) return Fail(fmt::format("websocket: handshake: {}", ec.message()));
    if (track_) track_(this->weak_from_this());
    return Ok();
  }

  void Start(Callbacks callbacks) override {
    asio::dispatch(executor_,
                   [self = this->shared_from_this(), cb = std::move(callbacks)]() mutable {
                     if (self->started_) return;
                     self->started_ = true;
                     self->callbacks_ = std::move(cb);
                     if (self->dropped_) return self->Finish(asio::error::operation_aborted);
                     self->last_heard_ = self->last_ping_ = std::chrono::steady_clock::now();
                     self->DoRead();
                     self->KeepAlive();
                   });
  }

  Result<void> Send(std::string text) override { return Enqueue(std::move(text), true); }
  Result<void> SendBinary(std::string data) override { return Enqueue(std::move(data), false); }

  void Close(int code, std::string reason) override {
    std::lock_guard lock(mu_);
    if (!open_ || close_requested_) return;
    close_requested_ = true;
    close_code_ = code;
    close_reason_ = std::move(reason);
    if (!writing_) {
      writing_ = true;
      asio::post(executor_, [self = this->shared_from_this()] { self->DoWrite(); });
    }
  }

  void Drop() override {
    asio::dispatch(executor_, [self = this->shared_from_this()] { self->DropNow(); });
  }
  void ForceClose() override { Drop(); }

  bool IsOpen() const override {
    std::lock_guard lock(mu_);
    return open_;
  }
  CloseStatus close_status() const override {
    std::lock_guard lock(mu_);
    return status_;
  }
  const std::string& remote_addr() const override { return remote_; }

 private:
  struct Out {
    std::string data;
    bool text;
  };

  Result<void> Enqueue(std::string data, bool text) {
    {
      std::lock_guard lock(mu_);
      if (!open_) return Fail("websocket: connection closed");
      if (close_requested_) return Fail("websocket: close sent");
      if (queue_.size() + 1 > max_messages_ || queued_bytes_ + data.size() > max_bytes_) {
        open_ = false;
        drop_reason_ = "websocket: write queue full; slow reader dropped";
      } else {
        queued_bytes_ += data.size();
        queue_.push_back({std::move(data), text});
        if (!writing_) {
          writing_ = true;
          asio::post(executor_, [self = this->shared_from_this()] { self->DoWrite(); });
        }
        return Ok();
      }
    }
    Drop();
    return Fail("websocket: write queue full; slow reader dropped");
  }

  // Strand only. The deadline of the frame being written: the message's, else the ping's.
  std::optional<std::chrono::steady_clock::time_point> WriteDeadline() const {
    if (write_timeout_.count() <= 0) return std::nullopt;
    if (write_began_) return *write_began_ + write_timeout_;
    if (ping_pending_) return last_ping_ + write_timeout_;
    return std::nullopt;
  }

  // Strand only. One timer per connection, set to the earliest of the next ping (last ping +
  // interval), the idle deadline (last frame heard + time-out) and the deadline of the frame
  // being written, so pings keep their interval exactly; cancelled when the connection ends.
  // While a ping is being written its next one is left out, and the write's completion sets the
  // timer again.
  void KeepAlive() {
    if (dropped_ || finished_) return;
    std::optional<std::chrono::steady_clock::time_point> next;
    if (idle_timeout_.count() > 0) next = last_heard_ + idle_timeout_;
    if (ping_interval_.count() > 0 && !ping_pending_ && !close_sent_) {
      const auto ping_at = last_ping_ + ping_interval_;
      next = next ? std::min(*next, ping_at) : ping_at;
    }
    if (auto write = WriteDeadline()) next = next ? std::min(*next, *write) : *write;
    if (!next) {
      timer_at_ = std::chrono::steady_clock::time_point::max();  // nothing pending
      return;
    }
    if (!timer_) timer_.emplace(executor_);
    timer_at_ = *next;
    timer_->expires_at(*next);
    timer_->async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (ec || self->dropped_ || self->finished_) return;
      auto now = std::chrono::steady_clock::now();
      if (self->idle_timeout_.count() > 0 && now - self->last_heard_ >= self->idle_timeout_) {
        {
          std::lock_guard lock(self->mu_);
          self->drop_reason_ = "websocket: idle time-out; no frame from the peer";
        }
        return self->DropNow();  // the pending read ends and reports it
      }
      if (auto write = self->WriteDeadline(); write && now >= *write) {
        {
          std::lock_guard lock(self->mu_);
          self->drop_reason_ = "websocket: write time-out; slow reader dropped";
        }
        return self->DropNow();
      }
      if (self->ping_interval_.count() > 0 && now - self->last_ping_ >= self->ping_interval_ &&
          !self->ping_pending_ && !self->close_sent_) {
        self->last_ping_ = now;
        self->ping_pending_ = true;
        self->ws_.async_ping({}, [self](beast::error_code ec) {
          self->ping_pending_ = false;
          if (ec) return self->DropNow();
          self->KeepAlive();  // the next ping's deadline counts again
          // A close waits for the ping (one control frame at a time).
          if (self->close_waits_) {
            self->close_waits_ = false;
            self->DoWrite();
          }
        });
      }
      self->KeepAlive();
    });
  }

  // Strand only.
  void DoWrite() {
    std::unique_lock lock(mu_);
    if (queue_.empty()) {
      if (close_requested_ && !close_sent_ && !dropped_ && ping_pending_) {
        close_waits_ = true;
        return;
      }
      if (close_requested_ && !close_sent_ && !dropped_) {
        close_sent_ = true;
        websocket::close_reason reason;
        reason.code = static_cast<uint16_t>(close_code_);
        {
          std::string_view rs = std::string_view(close_reason_).substr(0, 123);
          reason.reason.assign(rs.data(), rs.size());
        }  // a control frame's room
        lock.unlock();
        ws_.async_close(reason, [self = this->shared_from_this()](beast::error_code ec) {
          if (ec) self->DropNow();
          // Otherwise the pending read ends when the peer answers the close.
        });
        return;
      }
      writing_ = false;
      return;
    }
    current_ = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    if (dropped_) return;
    if (write_timeout_.count() > 0) {
      write_began_ = std::chrono::steady_clock::now();
      // The timer is moved only when this deadline comes first; with the defaults the next
      // ping is always due earlier, so a write costs no timer change.
      // Before Start, Start's own KeepAlive counts it.
      if (started_ && *write_began_ + write_timeout_ < timer_at_) KeepAlive();
    }
    ws_.text(current_.text);
    ws_.async_write(asio::buffer(current_.data),
                    [self = this->shared_from_this()](beast::error_code ec, size_t) {
                      self->write_began_.reset();
                      {
                        std::lock_guard lock(self->mu_);
                        self->queued_bytes_ -= self->current_.data.size();
                      }
                      self->current_.data = std::string();
                      if (ec) return self->DropNow();
                      self->DoWrite();
                    });
  }

  void DoRead() {
    ws_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      self->OnRead(ec);
    });
  }

  void OnRead(beast::error_code ec) {
    if (ec) return Finish(ec);
    last_heard_ = std::chrono::steady_clock::now();
    std::string message = beast::buffers_to_string(buffer_.data());
    MessageType type = ws_.got_text() ? MessageType::kText : MessageType::kBinary;
    // Release the buffer: most connections are idle most of the time.
    buffer_ = beast::flat_buffer();
    if (!callbacks_.on_message) return DoRead();
    auto self = this->shared_from_this();
    auto task = [self, message = std::move(message), type]() mutable {
      self->callbacks_.on_message(*self, std::move(message), type);
      asio::dispatch(self->executor_, [self] { self->DoRead(); });
    };
    if (post_work_) {
      post_work_(std::move(task));
    } else {
      task();
    }
  }

  void DropNow() {
    if (dropped_) return;
    dropped_ = true;
    if (timer_) timer_->cancel();
    {
      std::lock_guard lock(mu_);
      open_ = false;
    }
    beast::error_code ignored;
    auto& sock = beast::get_lowest_layer(ws_).socket();
    sock.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
    if (!started_) return;  // Start finishes it
  }

  void Finish(beast::error_code ec) {
    if (finished_) return;
    finished_ = true;
    CloseStatus st;
    if (ec == websocket::error::closed) {
      st.from_peer = true;
      st.code =
          ws_.reason().code == websocket::close_code::none ? kCloseNoStatus : ws_.reason().code;
      st.reason = std::string(ws_.reason().reason.c_str());
      st.error = CloseErrorText(st.code, st.reason);
    } else {
      st.code = kCloseAbnormal;
      std::lock_guard lock(mu_);
      if (!drop_reason_.empty()) {
        st.error = drop_reason_;
      } else if (ec == beast::http::error::end_of_stream || ec == asio::error::eof) {
        st.error = CloseErrorText(kCloseAbnormal, "unexpected EOF");
      } else if (ec == websocket::error::message_too_big ||
                 ec == websocket::error::buffer_overflow) {
        st.code = kCloseTooBig;
        st.error = CloseErrorText(kCloseTooBig, "");
      } else if (ec == websocket::error::bad_frame_payload) {
        st.code = kCloseInvalidPayload;
        st.error = CloseErrorText(kCloseInvalidPayload, "");
      } else {
        st.error = fmt::format("websocket: {}", ec.message());
      }
    }
    {
      std::lock_guard lock(mu_);
      status_ = st;
      open_ = false;
      queue_.clear();
      queued_bytes_ = 0;
    }
    DropNow();
    if (!callbacks_.on_close) return;
    auto self = this->shared_from_this();
    auto task = [self, st] { self->callbacks_.on_close(*self, st); };
    if (post_work_) {
      post_work_(std::move(task));
    } else {
      task();
    }
  }

  std::shared_ptr<void> keep_alive_;  // first: the I/O context must outlive the stream
  websocket::stream<Stream> ws_;
  asio::any_io_executor executor_;
  std::function<void(std::function<void()>)> post_work_;
  std::function<void(std::weak_ptr<http::internal::Closable>)> track_;
  std::string remote_;
  beast::flat_buffer buffer_;
  Callbacks callbacks_;
  // Strand state.
  bool started_ = false;
  bool dropped_ = false;
  bool finished_ = false;
  bool close_sent_ = false;
  bool ping_pending_ = false;
  bool close_waits_ = false;  // a close frame waits for the ping in flight
  std::chrono::milliseconds ping_interval_;
  std::chrono::milliseconds idle_timeout_;
  std::chrono::milliseconds write_timeout_;
  std::chrono::steady_clock::time_point last_heard_, last_ping_;
  std::optional<std::chrono::steady_clock::time_point> write_began_;  // a message being written
  std::optional<asio::steady_timer> timer_;
  // When the pending wait fires; max() when none is pending.
  std::chrono::steady_clock::time_point timer_at_ = std::chrono::steady_clock::time_point::max();
  Out current_;
  // Shared with senders.
  mutable std::mutex mu_;
  std::deque<Out> queue_;
  size_t queued_bytes_ = 0;
  size_t max_bytes_;
  size_t max_messages_;
  bool writing_ = false;
  bool open_ = true;
  bool close_requested_ = false;
  int close_code_ = kCloseNormal;
  std::string close_reason_;
  std::string drop_reason_;
  CloseStatus status_;
};

template <class Stream>
Result<std::shared_ptr<Connection>> Finish(std::unique_ptr<Stream> stream,
                                           http::internal::HijackedConnection&& h,
                                           std::string remote, const AcceptOptions& options) {
  auto req = std::move(h.request);
  auto conn = std::make_shared<ServerConnection<Stream>>(std::move(*stream), std::move(h),
                                                         std::move(remote), options);
  if (auto r = conn->Handshake(req); !r) return Fail(r.error());
  return std::shared_ptr<Connection>(conn);
}

extern template Result<std::shared_ptr<Connection>> Finish(
    std::unique_ptr<http::internal::PlainStream> stream, http::internal::HijackedConnection&& h,
    std::string remote, const AcceptOptions& options);
extern template Result<std::shared_ptr<Connection>> Finish(
    std::unique_ptr<http::internal::TlsStream> stream, http::internal::HijackedConnection&& h,
    std::string remote, const AcceptOptions& options);

}  // namespace platform::ws::internal
