// Every family's handler refuses to be built without a required dependency, naming it, so the
// daemon fails at start instead of a request dereferencing it.
#include <gtest/gtest.h>

#include "src/app/common/handler.h"
#include "src/app/handler/clientui/account.h"
#include "src/app/handler/clientui/content_http.h"
#include "src/app/handler/clientui/handler.h"
#include "src/app/handler/clientui/item_state_routes.h"
#include "src/app/handler/clientui/lists.h"
#include "src/app/handler/clientui/signup.h"
#include "src/app/handler/clientui/views.h"
#include "src/app/handler/clientui/ws.h"
#include "src/app/handler/panel/brand/settings.h"
#include "src/app/handler/panel/handler.h"
#include "src/app/handler/panel/servers/servers.h"
#include "src/app/handler/panel/subscribers/devices.h"
#include "src/app/handler/panel/subscribers/grants.h"
#include "src/app/handler/panel/subscribers/playlists.h"
#include "src/app/handler/panel/subscribers/subscribers.h"
#include "src/app/handler/public/public.h"
#include "src/app/handler/stats/handler.h"
#include "src/app/handler/tracking/tracking.h"

namespace app {
namespace {

// Builds H from empty Deps and returns the refusal text. If H accepts them it returns "built", so
// a dropped check shows up as a plain string mismatch.
template <class H>
std::string Refusal() {
  auto built = common::New<H>({});
  return built ? "built" : built.error().message();
}

// Everything is missing at once, so each handler reports only the dependency it checks first.
// Reordering the checks in a handler changes the text expected here, and required members after
// the first are not reached. EXPECT_EQ lets the remaining handlers be tried after a mismatch.
TEST(WireDeps, EmptyDepsNameTheirFirstRequiredMember) {
  // For example, brand is null in the empty Deps, so New returns an error and Refusal passes on
  // its message: the handler's qualified name, a colon, then the member.
  EXPECT_EQ(Refusal<public_::Handler>(), "public_::Handler: Deps.brand is required");
  EXPECT_EQ(Refusal<tracking::Handler>(), "tracking::Handler: Deps.broadcasts is required");
  // In the daemon this member is the APIserver itself, passed as this by WireStats.
  EXPECT_EQ(Refusal<statsapi::Handler>(), "statsapi::Handler: Deps.stats is required");
  EXPECT_EQ(Refusal<clientui::Handler>(), "clientui::Handler: Deps.clientAuth is required");
  EXPECT_EQ(Refusal<clientui::Signup>(), "clientui::Signup: Deps.subscribers is required");
  // For a member nested in another struct the message gives the full path, here through services.
  EXPECT_EQ(Refusal<clientui::Content>(), "clientui::Content: Deps.services.packages is required");
  EXPECT_EQ(Refusal<clientui::Lists>(), "clientui::Lists: Deps.services.packages is required");
  EXPECT_EQ(Refusal<clientui::ItemState>(), "clientui::ItemState: Deps.subscribers is required");
  EXPECT_EQ(Refusal<clientui::Account>(), "clientui::Account: Deps.subscribers is required");
  EXPECT_EQ(Refusal<clientui::Views>(), "clientui::Views: Deps.viewer is required");
  EXPECT_EQ(Refusal<clientui::ClientWs>(), "clientui::ClientWs: Deps.registry is required");
  EXPECT_EQ(Refusal<panel::Credits>(), "panel::Credits: Deps.subscribers is required");
  EXPECT_EQ(Refusal<panel::Handler>(), "panel::Handler: Deps.providers is required");
  EXPECT_EQ(Refusal<panel::Servers>(), "panel::Servers: Deps.packages is required");
  EXPECT_EQ(Refusal<panel::BrandSettings>(), "panel::BrandSettings: Deps.brand is required");
  EXPECT_EQ(Refusal<panel::Subscribers>(), "panel::Subscribers: Deps.subscribers is required");
  EXPECT_EQ(Refusal<panel::Devices>(), "panel::Devices: Deps.subscribers is required");
  EXPECT_EQ(Refusal<panel::Grants>(), "panel::Grants: Deps.subscribers is required");
  // Playlists also takes the upload object, but subscribers is reported first.
  EXPECT_EQ(Refusal<panel::Playlists>(), "panel::Playlists: Deps.subscribers is required");
  // The folder is the only member WirePanelSubscribers sets for the upload, so this covers what
  // that step must supply.
  EXPECT_EQ(Refusal<panel::PlaylistUpload>(), "panel::PlaylistUpload: Deps.folder is required");
}

}  // namespace
}  // namespace app
