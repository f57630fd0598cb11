/*
 * Checks the shared payment helpers, the provider number of each client, and the bookkeeping
 * answers that the MMG client gives by itself. The Stripe and PayPal clients are only constructed
 * here and asked for their number.
 */
#include "src/app/payment/payment.h"

#include <set>

#include <gtest/gtest.h>

#include "src/app/payment/mmg.h"
#include "src/app/payment/paypal.h"
#include "src/app/payment/stripe.h"

namespace payment {
namespace {

TEST(MakeRandom, SixteenCharactersFromTheAlphabet) {
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890";
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string r = makeRandom();
    ASSERT_EQ(r.size(), 16u);
    for (char c : r) ASSERT_NE(alphabet.find(c), std::string::npos) << r;
    seen.insert(r);
  }
  // There are 62^16, about 4.8e28, possible texts, so a repeat within 200 draws points to a broken
  // random source, not to chance.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(PeriodOf, RecurringTypesOnly) {
  EXPECT_EQ(PeriodOf(PriceType::kDay).value(), "day");
  EXPECT_EQ(PeriodOf(PriceType::kMonth).value(), "month");
  EXPECT_EQ(PeriodOf(PriceType::kYear).value(), "year");
  // The cast makes a number outside the recurring types, which must end in the same error as a
  // one-time price.
  for (auto t : {PriceType::kOneTime, static_cast<PriceType>(7)}) {
    auto r = PeriodOf(t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "there is no such period");
  }
}

TEST(FormatAmount, TwoDecimals) {
  EXPECT_EQ(FormatAmount(25), "25.00");
  EXPECT_EQ(FormatAmount(9.5), "9.50");
  EXPECT_EQ(FormatAmount(7.005), "7.00");  // 7.005 is 7.00499999... as a double
  // The rounding carries over the decimal point.
  EXPECT_EQ(FormatAmount(19.999), "20.00");
}

TEST(Clients, ProviderNumbers) {
  EXPECT_EQ(Stripe("sk", "pk", "", "").GetPaymentProvider(), PaymentProvider::kStripe);
  EXPECT_EQ(PayPal("id", "secret", true, "").GetPaymentProvider(), PaymentProvider::kPaypal);
  EXPECT_EQ(MMG(brivkit_models::PaymentMMGData{}).GetPaymentProvider(), PaymentProvider::kMMG);
  // Fixes the number itself, so that renumbering the enum fails here even though the names still
  // match.
  EXPECT_EQ(static_cast<int>(PaymentProvider::kMMG), 8);
}

// The gateway keeps no records: every bookkeeping answer is immediate, without any gateway
// host to call.
TEST(MMGClient, BookkeepingWithoutOutsideCalls) {
  MMGOptions options;  // no gateway host at all
  MMG mmg(brivkit_models::PaymentMMGData{}, options);
  DBPricePack pack{5, PriceType::kMonth, "GYD"};
  EXPECT_EQ(mmg.GenNewPackageID("n", "d", pack).value(), "");
  // A missing price is no error for MMG, whereas PayPal answers it with kErrInvalidInput.
  EXPECT_EQ(mmg.GenNewPackageID("n", "d", std::nullopt).value(), "");
  EXPECT_EQ(mmg.GenNewSubscriberID("a", "b", "c@d.e").value(), "");
  // The id passed in comes back unchanged, so an update leaves the caller's stored id as it was.
  EXPECT_EQ(mmg.UpdatePackage("pid-1", "n", "d", pack).value(), "pid-1");
  EXPECT_EQ(mmg.UpdateSubscriber("cid-1", "a", "b", "c").value(), "cid-1");
  EXPECT_TRUE(mmg.IsActiveSubscription("anything", PriceType::kOneTime));
  auto endpoint = mmg.WebhookEndPointCreate("https://x/hook");
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->secret, "");
  EXPECT_EQ(endpoint->id, "");
  EXPECT_TRUE(mmg.WebhookEndPointDelete());
}

}  // namespace
}  // namespace payment
