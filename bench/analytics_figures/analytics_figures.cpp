// Measures, against devdb, what the panel's analytics cost at the sizes the operators run:
//
//   DumpHistory      the daily snapshot over 100,000 subscribers (one active device each, half
//                    of them paid), read a page of 1,000 at a time, stored as one snapshot
//   InRange30        the snapshot query over 30 days of such snapshots (each loaded whole)
//   AddMembers       10,000 ids added to a segment (set union and recount in one update), then
//                    the segment read back
//   Recipients       the 10,000 members resolved to their addresses (one read by id)
//   Campaign         a campaign to 10,000 recipients through the real SMTP mailer to the fake
//                    SMTP server on loopback, from the send to the last mail handed over (the
//                    fake server's own threads and stored messages count in the memory)
//   CampaignNull     the same campaign handed to a mailer that keeps nothing: the sender's
//                    tracking and link writes, rendering and composing alone
//
// For each: the wall time and the peak resident memory above the resident memory before it
// (the peak is reset per step through /proc/self/clear_refs). Run it on a Release or
// RelWithDebInfo build: build/bench/analytics_figures/analytics_figures [subscribers]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "lib/platform/record/bson.h"
#include "src/app/analytics/mem_viewer.h"
#include "src/app/handler/panel/analytics/analytics.h"
#include "src/app/handler/panel/analytics/campaigns.h"
#include "src/app/store/database.h"
#include "src/app/verification_user/verification.h"
#include "tests/support/devdb/devdb_process.h"
#include "tests/support/fake_smtp/fake_smtp.h"

namespace {

using platform::ObjectId;
using Clock = std::chrono::steady_clock;
namespace rec = platform::record;

platform::Deadline Ctx() { return Clock::now() + std::chrono::minutes(5); }

// kB of a /proc/self/status line ("VmRSS:", "VmHWM:").
long StatusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0)
      return std::strtol(line.c_str() + std::char_traits<char>::length(key), nullptr, 10);
  }
  return -1;
}

struct Step {
  const char* name;
  Clock::time_point began;
  long rss_before;
};

Step Begin(const char* name) {
  std::ofstream("/proc/self/clear_refs") << "5";
  return {name, Clock::now(), StatusKb("VmRSS:")};
}

void End(const Step& s, const std::string& extra = "") {
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - s.began).count();
  const long peak = StatusKb("VmHWM:");
  std::printf("%-12s %10.1f ms  peak +%7.1f MiB  %s\n", s.name, ms,
              static_cast<double>(peak - s.rss_before) / 1024.0, extra.c_str());
}

bool Insert(const platform::mongo::Collection& c, std::vector<platform::mongo::Document>& batch) {
  if (batch.empty()) return true;
  auto r = c.InsertMany(Ctx(), batch);
  batch.clear();
  if (!r) std::fprintf(stderr, "insert: %s\n", r.error().message().c_str());
  return r.has_value();
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int subscribers = argc > 1 ? std::atoi(argv[1]) : 100'000;
  std::vector<Step> steps;
  constexpr int kMembers = 10'000;
  auto devdb = testsupport::DevdbProcess::Start();
  if (!devdb) {
    std::fprintf(stderr, "devdb: %s\n", devdb.error().message().c_str());
    return 1;
  }
  store::MongoDataBase db;
  if (auto r = db.InitializeMongoDataBase((*devdb)->uri()); !r) {
    std::fprintf(stderr, "open: %s\n", r.error().message().c_str());
    return 1;
  }
  const auto& c = db.collection();
  const ObjectId package = ObjectId::Generate();
  auto paid = c.subscription_collection.Create(Ctx(), {package, "bench"});
  if (!paid) return 1;

  // Seeding: subscribers with one active device each (five logins), half of them paid.
  std::vector<ObjectId> ids;
  ids.reserve(subscribers);
  {
    std::vector<platform::mongo::Document> batch;
    for (int i = 0; i < subscribers; ++i) {
      brivkit_models::DBSubscriber s;
      s.id = ObjectId::Generate();
      s.email = "viewer" + std::to_string(i) + "@example.com";
      s.sid = "S" + std::to_string(i);
      s.status = brivkit_models::StatusSubscriber::kActive;
      s.exp_date = rec::DateTime::FromUnixMillis(4102444800000);
      s.max_devices_count = 3;
      s.servers = {package};
      if (i % 2 == 0) s.subscriptions = {paid->id};
      brivkit_models::DBDevice d = brivkit_models::NewNotActiveDevice("TV", rec::DateTime::Now());
      d.status = brivkit_models::front::DeviceStatus::kActive;
      d.active_duration = quenkit::DurationMsec(3'600'000);
      for (int l = 0; l < 5; ++l)
        d.logins.push_back({"203.0.113.7", rec::DateTime::Now(), "52.5,13.4", "Berlin", "DE"});
      s.devices = {d};
      ids.push_back(s.id);
      auto doc = rec::ToBson(s);
      if (!doc) return 1;
      batch.push_back(std::move(*doc));
      if (batch.size() == 1000 && !Insert(*c.subscriber_collection.handle(), batch)) return 1;
    }
    if (!Insert(*c.subscriber_collection.handle(), batch)) return 1;
  }
  analytics::MemViewer views;
  common::BrivaneFactory nodes;
  panel::Analytics::Deps ad;
  ad.subscribers = &c.subscriber_collection;
  ad.subscriptions = &c.subscription_collection;
  ad.snapshots = &c.snapshot_collection;
  ad.packages = &c.service_collection;
  ad.views = &views;
  ad.nodes = &nodes;
  panel::Analytics analytics(std::move(ad));

  {
    auto s = Begin("DumpHistory");
    auto n = analytics.DumpHistory(Ctx(), {});
    if (!n) {
      std::fprintf(stderr, "DumpHistory: %s\n", n.error().message().c_str());
      return 1;
    }
    End(s, std::to_string(subscribers) + " subscribers, " + std::to_string(*n) + " device lines");
  }
  // 29 more days: the day's snapshot again, dated one day apart.
  {
    auto all = c.snapshot_collection.List(Ctx());
    if (!all || all->empty()) return 1;
    auto day = all->front();
    for (int d = 1; d < 30; ++d) {
      day.created_date = rec::DateTime::FromUnixMillis(day.created_date.UnixMillis() - 86'400'000);
      if (auto r = c.snapshot_collection.CreateWithGridFS(Ctx(), day); !r) return 1;
    }
  }
  {
    const auto now = rec::DateTime::Now();
    auto s = Begin("InRange30");
    auto got = c.snapshot_collection.InRange(
        Ctx(), rec::DateTime::FromUnixMillis(now.UnixMillis() - 31LL * 86'400'000), now);
    if (!got) return 1;
    std::size_t lines = 0;
    for (const auto& x : *got) lines += x.paid_devices.size() + x.free_devices.size();
    End(s, std::to_string(got->size()) + " snapshots, " + std::to_string(lines) + " lines");
  }

  brivkit_models::DBProvider admin;
  admin.id = ObjectId::Generate();
  admin.type = brivkit_models::front::ProviderType::kAdmin;
  brivkit_models::Segment seg;
  seg.provider_id = admin.id;
  seg.name = "bench";
  auto made = c.segment_collection.Create(Ctx(), seg);
  if (!made) return 1;
  const std::vector<ObjectId> members(ids.begin(), ids.begin() + std::min(kMembers, subscribers));
  {
    auto s = Begin("AddMembers");
    auto changed = c.segment_collection.AddMembers(Ctx(), admin.id, made->id, members);
    if (!changed) return 1;
    End(s, std::to_string(changed->subscriber_count) + " members counted");
  }
  {
    auto s = Begin("Recipients");
    auto found = c.subscriber_collection.ListProviderSubscribers(Ctx(), members);
    if (!found) return 1;
    End(s, std::to_string(found->size()) + " subscribers read");
  }

  // One campaign to the segment through `send`; the seconds from the send to the last mail.
  auto campaign = [&](const char* name, panel::MailSender send) -> std::optional<double> {
    panel::Campaigns::Deps cd;
    cd.segments = &c.segment_collection;
    cd.subscribers = &c.subscriber_collection;
    cd.broadcasts = std::make_shared<store::BroadcastCollection>(c.broadcast_collection);
    cd.mailer = [send] { return send; };
    cd.base_url = [](const platform::http::Request&) { return std::string("https://tv.example"); };
    panel::Campaigns campaigns(std::move(cd));
    platform::http::Request r;
    r.body = R"({"subject":"New this week","body":"Hello,\nthe new films are in: )"
             R"(https://tv.example/films?week=1 and the series: https://tv.example/series\n)"
             R"(See you!","segment_id":")" +
             made->id.Hex() + R"("})";
    steps.push_back(Begin(name));
    auto sent = campaigns.HandleSendEmailBroadcast(r, interfaces::ProviderInContext{admin});
    if (!sent) {
      std::fprintf(stderr, "send: %s\n", sent.error().message().c_str());
      return std::nullopt;
    }
    if (!campaigns.WaitSenders(std::chrono::minutes(10))) return std::nullopt;
    return std::chrono::duration<double>(Clock::now() - steps.back().began).count();
  };
  auto smtp = fake_smtp::Server::Start({});
  if (!smtp) return 1;
  std::shared_ptr<const verification_user::Verification> mailer =
      std::make_shared<verification_user::EmailVerification>(
          quenkit::EmailServerSettings{"127.0.0.1", "tv@example.com", "pw", (*smtp)->port()});
  auto secs = campaign("Campaign", [mailer](std::string_view to, std::string_view m) {
    return mailer->SendEmail(to, m);
  });
  if (!secs) return 1;
  const auto delivered = (*smtp)->Messages().size();
  End(steps.back(), std::to_string(delivered) + " mails, " +
                        std::to_string(static_cast<long>(static_cast<double>(delivered) / *secs)) +
                        " mails/s (the fake server keeps every message in memory)");
  // The same campaign handed to a mailer that keeps nothing: the sender's own share.
  secs = campaign("CampaignNull",
                  [](std::string_view, std::string_view) -> platform::Result<void> { return {}; });
  if (!secs) return 1;
  End(steps.back(), std::to_string(static_cast<long>(static_cast<double>(members.size()) / *secs)) +
                        " mails/s rendered and stored, handed to a mailer that keeps nothing");
  (void)db.DeInitializeMongoDataBase();
  return 0;
}
