/*
 * Decodes an error body and refuses it when a key is absent, testing "code" before "message",
 * since the defaults would hide the gap.
 */
#include "lib/quenkit/response.h"

namespace quenkit {

platform::Result<ErrorJson> ErrorJson::DecodeJson(const boost::json::value& v) {
  auto d = platform::record::DecodeFields<ErrorJson>(v);
  if (!d) return platform::Fail(d.error());
  if (!d->presence.Has("code")) return platform::Fail("code field required in ErrorJson");
  if (!d->presence.Has("message")) return platform::Fail("message field required in ErrorJson");
  return std::move(d->value);
}

}  // namespace quenkit
