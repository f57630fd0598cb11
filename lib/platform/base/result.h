// Failures are values: every fallible function returns Result<T>.
//
// An Error carries the full message (context joined as "outer: inner", each layer adding its
// own with Wrap), a kind for callers that must tell failures apart, the numeric code a peer
// reported (code()), when the chain holds a business error that error's own message (the one
// text that may be shown to a caller) and, where a route fixes it, how our server answers its
// caller with the error (reply()). The reply is never taken from code(): a peer's 404 is not
// our 404. src/app/common/README.md describes how an error becomes an answer.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

enum class ErrorKind {
  kOther,
  kInvalidInput,  // caller sent something malformed
  kNoDocuments,   // a single-document lookup found nothing
  kDuplicateKey,  // a unique index refused the write
  kTimeout,       // a deadline passed
  kNotFound,      // a named thing does not exist (file, route, key)
  kUnavailable,   // a peer could not be reached
  kUnauthorized,  // the caller's credentials were missing or refused
  kForbidden,     // the caller may not do this (a right, a country, a state)
};

// How a server answers its caller with an error, where the route fixes it. A zero status or
// code takes the kind's default. Without a message the body carries the error's caller-safe
// text, put into the code's shared format ("not found (%v)") unless `bare` asks for the text
// alone.
struct ErrorReply {
  int status = 0;
  std::int64_t code = 0;
  std::optional<std::string> message = std::nullopt;
  bool bare = false;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kOther, int code = 0)
      : message_(std::move(message)), kind_(kind), code_(code) {}

  // An error whose text may be shown to callers. It keeps that status through any Wrap.
  static Error Business(std::string message) {
    Error e(message);
    e.business_ = std::move(message);
    return e;
  }

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  // The peer's own code for the failure, 0 when there is none: a server error code (MongoDB's
  // 11000), an SMTP reply code, a WebSocket close code, the HTTP status a peer answered with.
  int code() const { return code_; }
  // Our answer to the caller, where a route fixed it (all zero/empty: the kind's defaults).
  const ErrorReply& reply() const { return reply_; }
  bool Is(ErrorKind kind) const { return kind_ == kind; }

  // The innermost business error's message, if the chain holds one.
  const std::optional<std::string>& business() const { return business_; }
  bool IsBusiness() const { return business_.has_value(); }

  // Adds outer context: "context: message". Kind, code, business message and reply are kept.
  Error Wrap(std::string_view context) const& {
    Error e = *this;
    e.message_ = std::string(context) + ": " + message_;
    return e;
  }
  Error Wrap(std::string_view context) && {
    message_ = std::string(context) + ": " + message_;
    return std::move(*this);
  }

  Error WithKind(ErrorKind kind) && {
    kind_ = kind;
    return std::move(*this);
  }
  Error WithCode(int code) && {
    code_ = code;
    return std::move(*this);
  }
  // Kept through any Wrap; a later WithReply replaces it.
  Error WithReply(ErrorReply reply) && {
    reply_ = std::move(reply);
    return std::move(*this);
  }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kOther;
  int code_ = 0;
  std::optional<std::string> business_;
  ErrorReply reply_;
};

template <class T>
using Result = std::expected<T, Error>;

// Result<void> needs a value to return on success.
inline Result<void> Ok() { return {}; }

inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::kOther) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace platform
