#include "src/app/handler/clientui/packages.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

#include "lib/platform/base/object_id.h"
#include "lib/platform/log/log.h"
#include "src/app/common/errors.h"
#include "src/app/common/reply.h"

namespace clientui {
namespace {

enum class Parsed { kOk, kNotNumber, kOutOfRange };

Parsed ParseInt64(std::string_view text, std::int64_t& out) {
  // An optional sign, then digits only (no spaces), as the players send them.
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return Parsed::kNotNumber;
  std::string_view whole = negative ? text : digits;
  auto [end, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), out);
  if (ec == std::errc::result_out_of_range) {
    out = negative ? std::numeric_limits<std::int64_t>::min()
                   : std::numeric_limits<std::int64_t>::max();
    return Parsed::kOutOfRange;
  }
  return ec == std::errc() && end == whole.data() + whole.size() ? Parsed::kOk : Parsed::kNotNumber;
}

}  // namespace

std::int64_t ParseOffset(std::optional<std::string_view> text) {
  std::int64_t v = 0;
  if (!text || ParseInt64(*text, v) == Parsed::kNotNumber) return 0;
  return v;
}

std::int64_t ParseLimit(std::optional<std::string_view> text) {
  std::int64_t v = 0;
  if (!text || ParseInt64(*text, v) != Parsed::kOk) return -1;
  return v;
}

platform::Result<std::string> RequiredParam(std::string_view name, std::string_view value) {
  if (value.empty())
    return platform::Fail(common::Answer(
        400, common::MakeErrorJsonInvalidQueryParams("bad query parameters " + std::string(name) +
                                                     " not exists")));
  return std::string(value);
}

platform::Result<PackageParams> ValidatePackageParams(const ContentServices& s, const Ctx& ctx,
                                                      const DBSubscriber* subscriber,
                                                      std::string_view pid, Caller caller,
                                                      bool require_available) {
  if (subscriber == nullptr)
    return platform::Fail(
        common::Answer(500, common::MakeErrorJsonInternal(std::string("client not in context"))));
  if (pid.empty())
    return platform::Fail(common::Answer(400, common::MakeErrorJsonInvalidQueryParams(std::string(
                                                  "bad query parameters pid not exists"))));
  auto id = platform::ObjectId::FromHex(pid);
  if (!id || !platform::ObjectId::IsValidHex(pid))
    return platform::Fail(
        common::Answer(400, common::MakeErrorJsonBadRequestData(std::string("Validation failed"))));
  const auto& servers = subscriber->servers;
  if (std::find(servers.begin(), servers.end(), *id) == servers.end())
    return platform::Fail(
        common::Answer(404, common::MakeErrorJsonNotFound(std::string("package"))));
  auto pack = s.packages->FindByID(ctx, *id);
  if (!pack) {
    platform::log::Error("database error: {}", pack.error().message());
    return platform::Fail(
        common::Answer(std::move(pack.error()), 500,
                       common::MakeErrorJsonInternal(std::string("Database operation failed"))));
  }
  if (!pack->visible)
    return platform::Fail(common::Answer(
        403, common::MakeErrorJsonForbiddenAction(std::string("package not visible"))));
  if (require_available && !IsAvailablePackage(s, ctx, *pack, *subscriber))
    return platform::Fail(common::Answer(
        403, common::MakeErrorJsonForbiddenAction(std::string("package not available"))));
  PackageParams p;
  p.subscriber = subscriber;
  p.pack = std::move(*pack);
  p.pid = id->Hex();
  p.caller = std::move(caller);
  return p;
}

}  // namespace clientui
