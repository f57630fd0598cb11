/*
 * Decodes one payment entry so that the result holds only the block that belongs to its type. The
 * body is first read into a scratch record, then the type picks the single block copied into a
 * fresh one; a missing type, a missing block or an unknown type number ends in an error.
 */
#include "lib/brivkit_models/front/payment.h"

#include <fmt/format.h>

#include "lib/platform/record/json.h"

namespace brivkit_models::front {

using platform::Fail;
using platform::Result;

Result<PaymentFront> PaymentFront::DecodeJson(const boost::json::value& v) {
  auto d = rec::DecodeFields<PaymentFront>(v);
  if (!d) return platform::Fail(d.error());
  // type defaults to kStripe, so without this check a body lacking it would be handled as a Stripe
  // entry.
  if (!d->presence.Has("type")) return Fail("payment type is required");
  const auto& in = d->value;
  PaymentFront out;
  out.type = in.type;
  // Keeps the block of `type` and reports a missing one.
  auto take = [](const auto& block, auto& slot, std::string_view name) -> Result<void> {
    // Only the presence of the block is tested, not its content: an empty object passes and leaves
    // empty strings.
    if (!block) return Fail(fmt::format("{} config is required for {} payment type", name, name));
    slot = block;
    return platform::Ok();
  };
  Result<void> r;
  switch (in.type) {
    case PaymentProvider::kStripe:
      r = take(in.stripe, out.stripe, "stripe");
      break;
    case PaymentProvider::kPaypal:
      r = take(in.paypal, out.paypal, "paypal");
      break;
    case PaymentProvider::kWooCommerce:
      r = take(in.woocommerce, out.woocommerce, "woocommerce");
      break;
    case PaymentProvider::kCRM:
      r = take(in.crm, out.crm, "crm");
      break;
    case PaymentProvider::kHelio:
      r = take(in.helio, out.helio, "helio");
      break;
    case PaymentProvider::kTelegram:
      r = take(in.telegram, out.telegram, "telegram");
      break;
    case PaymentProvider::kMMG:
      r = take(in.mmg, out.mmg, "mmg");
      break;
    case PaymentProvider::kInstagram:
      r = take(in.instagram, out.instagram, "instagram");
      break;
    // Numbers without a case end here, so 6 gives "invalid payment type: 6".
    default:
      return Fail(fmt::format("invalid payment type: {}", static_cast<std::int32_t>(in.type)));
  }
  if (!r) return platform::Fail(r.error());
  return out;
}

}  // namespace brivkit_models::front
