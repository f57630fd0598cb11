// Provider tokens: the panel's parser takes its own kind only, and the player parsers refuse it.
#include "src/app/handler/panel/auth.h"

#include <gtest/gtest.h>

#include "src/app/handler/clientui/client_auth.h"

namespace panel {
namespace {

using namespace std::chrono_literals;

TEST(ProvAuth, IssuedTokensCarryEmailAndExpiry) {
  auto now = std::chrono::system_clock::now();
  ProvAuthManager auth("k", 60s, [&] { return now; });
  auto token = auth.NewJWT("ops@example.com");
  ASSERT_TRUE(token);
  EXPECT_EQ(*auth.ParseToken(*token), "ops@example.com");
  now += 61s;
  EXPECT_EQ(auth.ParseToken(*token).error().message(), "token is expired");
  EXPECT_EQ(GetHash("secret1"), "5b11618c2e44027877d0cd0921ed166b9f176f50587fc91e7534dd2946db77d6");
  EXPECT_TRUE(PasswordMatches("secret1", GetHash("secret1")));
  EXPECT_FALSE(PasswordMatches("secret2", GetHash("secret1")));
}

// Every token kind of the player apps against the panel's parser and the reverse: with the
// daemon's two distinct keys the signature alone keeps them apart; under one key (which the
// daemon refuses to start with) the claim sets still do, for every kind whose claims differ.
TEST(ProvAuth, NoOtherKindPassesEitherWay) {
  for (const bool same_key : {false, true}) {
    const std::string panel_key = "panel", player_key = same_key ? "panel" : "player";
    ProvAuthManager panel(panel_key, 3600s);
    clientui::ClientAuthManager player(player_key);
    struct Kind {
      std::string name;
      platform::Result<std::string> token;
      bool claims_differ;
    };
    const std::string sub = "5f0c2f5e8b3e4a0012345678";
    const Kind kinds[] = {
        {"auth", player.NewAuthJWT(sub, "ops@example.com"), true},
        {"access", player.NewClientAccessJWT("ops@example.com", sub, 600), true},
        {"refresh", player.NewRefreshToken("ops@example.com", sub), true},
        {"session", player.NewSessionJWT(sub, "ops@example.com", sub, 600), true},
        {"session refresh", player.NewSessionRefreshToken(sub, "ops@example.com", sub), true},
        {"sign-up", player.NewSingUpToken("ops@example.com"), false},
    };
    for (const auto& k : kinds) {
      ASSERT_TRUE(k.token) << k.name;
      if (!same_key || k.claims_differ) {
        EXPECT_FALSE(panel.ParseToken(*k.token)) << k.name << (same_key ? " (one key)" : "");
      }
    }
    auto mine = panel.NewJWT("ops@example.com");
    ASSERT_TRUE(mine);
    EXPECT_TRUE(panel.ParseToken(*mine));
    EXPECT_FALSE(player.ParseAccessToken(*mine));
    EXPECT_FALSE(player.ParseAuthJWT(*mine));
    EXPECT_FALSE(player.ParseRefreshToken(*mine));
    if (!same_key) {
      EXPECT_FALSE(player.ParseSingUpToken(*mine));
    }
  }
}

}  // namespace
}  // namespace panel
