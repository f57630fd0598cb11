// The season and series view counts through the route table's rows, behind a stand-in for the
// client guard, against devdb, a fake media node and the in-memory counters.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "lib/platform/http/router.h"
#include "lib/platform/http_message/testing.h"
#include "src/app/analytics/mem_viewer.h"
#include "src/app/handler/clientui/catalogue_route_test.h"
#include "src/app/handler/clientui/series_views.h"
#include "src/app/handler/interfaces/guards.h"
#include "src/app/routes.h"
#include "src/app/store/database.h"
#include "tests/support/fake_node/fake_node.h"

namespace clientui {
namespace {

namespace http = platform::http;
using platform::ObjectId;

class SeriesViewsTest : public testing::ListsRouteTest {};

// The same episode id is viewed under both packages with different counts, so a sum that ignored
// the package would give a wrong total.
TEST_F(SeriesViewsTest, SumsTheEpisodeCountsOfThisPackageOnly) {
  DBPackage a = AddPackage("a", true);
  DBPackage other = AddPackage("other", true);
  sub_.servers = {a.id, other.id};
  auto views = [&](const ObjectId& pid, const char* id, int n) {
    for (int i = 0; i < n; ++i) viewer_.IncEpisodeView(pid, id);
  };
  views(a.id, "episode-1", 2);
  views(a.id, "episode-2", 1);
  views(a.id, "episode-3", 5);
  views(other.id, "episode-1", 7);
  views(a.id, "episode-9", 4);  // in no season of the node
  // season-1 adds episodes 1 and 2, 2 + 1 = 3; season-2 has episode 3, so 5; the series is 3 + 5 =
  // 8, without the 4 views of episode-9. Under the other package just episode-1 was viewed, so 7.
  // serial-hidden sums to 0 and still answers 200.
  struct Case {
    std::string path;
    std::int64_t want;
  } cases[] = {
      {"/client/content/" + a.id.Hex() + "/season/season-1/views", 3},
      {"/client/content/" + a.id.Hex() + "/season/season-2/views", 5},
      {"/client/content/" + a.id.Hex() + "/serial/serial-1/views", 8},
      {"/client/content/" + other.id.Hex() + "/serial/serial-1/views", 7},
      {"/client/content/" + a.id.Hex() + "/serial/serial-hidden/views", 0},
  };
  for (const auto& c : cases) {
    auto got = Get(c.path);
    // Stops the test on a bad status, because the next line needs a body with `data`.
    ASSERT_EQ(got.status, 200) << c.path << " " << boost::json::serialize(got.body);
    EXPECT_EQ(got.body.at("data").as_int64(), c.want) << c.path;
  }
}

TEST_F(SeriesViewsTest, PackageChecksAndNodeFailuresAnswerTheirErrors) {
  DBPackage hidden = AddPackage("hidden", false);
  // No node is started at this address, so the package can pass its checks and the node call
  // itself then fails.
  DBPackage down = AddPackage("down", true, "http://127.0.0.1:1");
  sub_.servers = {hidden.id, down.id};
  // Each request gets further than the one before: an id that is not hex, a well-formed id of no
  // package, a hidden package, then a dead node on both routes. An empty `message` means that just
  // the status and code are compared.
  struct Case {
    std::string path;
    int status;
    std::int64_t code;
    std::string message;
  } cases[] = {
      {"/client/content/nothex/season/season-1/views", 400, -5005, ""},
      {"/client/content/" + ObjectId::Generate().Hex() + "/serial/serial-1/views", 404, -5006, ""},
      {"/client/content/" + hidden.id.Hex() + "/season/season-1/views", 403, -5003, ""},
      {"/client/content/" + down.id.Hex() + "/season/season-1/views", 500, -5001,
       "server internal error (External service unavailable)"},
      {"/client/content/" + down.id.Hex() + "/serial/serial-1/views", 500, -5001,
       "server internal error (External service unavailable)"},
  };
  for (const auto& c : cases) {
    auto got = Get(c.path);
    EXPECT_EQ(got.status, c.status) << c.path;
    const auto& err = got.body.at("error");
    EXPECT_EQ(err.at("code").as_int64(), c.code) << c.path;
    if (!c.message.empty()) {
      EXPECT_EQ(err.at("message").as_string(), c.message) << c.path;
    }
  }
}

}  // namespace
}  // namespace clientui
