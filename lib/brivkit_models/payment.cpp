/*
 * Builds the API form of a payment entry by converting each provider part that is present.
 */
#include "lib/brivkit_models/payment.h"

namespace brivkit_models {

namespace {

template <class Block, class Slot>
void Carry(const std::optional<Block>& block, Slot& slot) {
  // An empty block leaves the slot untouched, so an absent provider stays absent in the form.
  if (block) slot = block->ToFront();
}

}  // namespace

front::PaymentFront Payment::ToFront() const {
  front::PaymentFront f;
  f.type = type;
  Carry(stripe, f.stripe);
  Carry(paypal, f.paypal);
  Carry(woocommerce, f.woocommerce);
  Carry(crm, f.crm);
  Carry(helio, f.helio);
  Carry(telegram, f.telegram);
  Carry(mmg, f.mmg);
  Carry(instagram, f.instagram);
  return f;
}

}  // namespace brivkit_models
