// The campaign mail's rendering, and the campaign rows over loopback HTTP through the route
// table against devdb with a recording mailer.
#include "src/app/handler/panel/analytics/campaigns.h"

#include "src/app/handler/panel/analytics/test_routes.h"
#include "src/app/test_log.h"

namespace panel {
namespace {

namespace http = platform::http;
namespace json = boost::json;
using brivkit_models::front::ProviderType;
using platform::ObjectId;

// Stops right after the open "<p>", so a case's paragraph text follows it directly; the tests
// append "</p>" themselves because the image comes between it and kTail.
constexpr std::string_view kHead =
    R"(<!DOCTYPE html><html><head><meta charset="utf-8"></head><body><p>)";
constexpr std::string_view kTail = "</body></html>";

// Builds the expected open image for tracking id `t`. `base` must come without a trailing slash,
// since the path added here begins with one.
std::string Img(std::string_view base, std::string_view t) {
  return std::string(R"(<img src=")") + std::string(base) + "/panel_pro/api/track/open/" +
         std::string(t) + R"(" width="1" height="1" alt="" style="display:none">)";
}

// Compares whole documents rather than fragments, so one stray or unescaped byte fails a case. The
// table also fixes where an address ends: ")", "]", "<" and a double quote end it, while a full
// stop or a single quote stays part of it.
TEST(BuildHTMLEmail, TextLinksAndTracking) {
  const std::string t = "0123456789abcdef01234567";
  // Ends in a slash because the link's zero-based position follows: the first address of a body
  // gets ".../0", the second ".../1".
  const std::string click = "https://tv.example/panel_pro/api/track/click/" + t + "/";
  struct Case {
    std::string body;
    std::string base;
    std::string paragraph;  // between <p> and </p>
    // The addresses as they stand in the body, unescaped: "?a=1&b='2'" is expected here with its
    // plain "&" although the HTML shows "&amp;".
    std::vector<std::string> urls;
  } cases[] = {
      {"Hello", "https://tv.example", "Hello", {}},
      {"a<b\nc & 'd' \"e\"\r\n",
       "https://tv.example",
       "a&lt;b<br>c &amp; &#39;d&#39; &#34;e&#34;\r<br>",
       {}},
      {"see (http://x.example/a) and [https://y.example/b].",
       "https://tv.example///",
       R"(see (<a href=")" + click + R"(0">http://x.example/a</a>) and [<a href=")" + click +
           R"(1">https://y.example/b</a>].)",
       {"http://x.example/a", "https://y.example/b"}},
      {"go https://x.example/a. twice https://x.example/a.",
       "https://tv.example",
       R"(go <a href=")" + click + R"(0">https://x.example/a.</a> twice <a href=")" + click +
           R"(1">https://x.example/a.</a>)",
       {"https://x.example/a.", "https://x.example/a."}},
      {"q https://x.example/?a=1&b='2'<i>",
       "https://tv.example",
       R"(q <a href=")" + click + R"(0">https://x.example/?a=1&amp;b=&#39;2&#39;</a>&lt;i&gt;)",
       {"https://x.example/?a=1&b='2'"}},
      {"javascript:alert(1) HTTP://up.example ftp://f.example http:// x",
       "https://tv.example",
       "javascript:alert(1) HTTP://up.example ftp://f.example http:// x",
       {}},
      {"\"https://q.example/\"onmouseover=x",
       "https://tv.example",
       R"(&#34;<a href=")" + click + R"(0">https://q.example/</a>&#34;onmouseover=x)",
       {"https://q.example/"}},
  };
  for (const auto& c : cases) {
    auto got = buildHTMLEmail(c.body, c.base, t);
    EXPECT_EQ(got.html, std::string(kHead) + c.paragraph + "</p>" + Img("https://tv.example", t) +
                            std::string(kTail))
        << c.body;
    EXPECT_EQ(got.urls, c.urls) << c.body;
  }
  // No base (or no tracking id): plain links, no image.
  auto plain = buildHTMLEmail("x https://a.example/", "", t);
  // The link still exists but points at the address itself, and "</p>" is followed at once by the
  // tail because no image is added.
  EXPECT_EQ(plain.html, std::string(kHead) +
                            R"(x <a href="https://a.example/">https://a.example/</a></p>)" +
                            std::string(kTail));
  // Dropping the tracking id instead of the base must give the same bytes, so either one missing
  // switches tracking off completely.
  EXPECT_EQ(buildHTMLEmail("x https://a.example/", "https://tv.example", "").html, plain.html);
}

TEST(BuildHTMLEmail, OnlyTheFirstLinksAndShortAddressesAreTracked) {
  std::string body;
  for (int i = 0; i < 5; ++i) body += "https://a.example/" + std::to_string(i) + " ";
  // 18 bytes of scheme and host plus 2048 of path make 2066, just above the limit.
  const std::string long_url = "https://b.example/" + std::string(kMaxTrackedURLBytes, 'x');
  // The long address goes first to show that it does not use up one of the three links: the
  // tracked ones below still begin with number 0.
  body = long_url + " " + body;
  auto got = buildHTMLEmail(body, "https://tv.example", "t", 3);
  ASSERT_EQ(got.urls, (std::vector<std::string>{"https://a.example/0", "https://a.example/1",
                                                "https://a.example/2"}));
  // If the long address had become a link, "</a>" would stand between it and the space, and this
  // search would fail.
  EXPECT_NE(got.html.find(long_url + " <a href="), std::string::npos);
  // Numbers 3 and 4 come after the third link and stay in the mail as plain text; the space before
  // "</p>" is the one that ends the body.
  EXPECT_NE(got.html.find("</a> https://a.example/3 https://a.example/4 </p>"), std::string::npos);

  // A body of 100,000 addresses: the default number of links, the rest text.
  std::string many;
  // Each address ends in a line feed, which the mail shows as "<br>"; the last check relies on
  // that to find the end of the text.
  for (int i = 0; i < 100'000; ++i) many += "https://m.example/" + std::to_string(i) + "\n";
  auto capped = buildHTMLEmail(many, "https://tv.example", "t");
  EXPECT_EQ(capped.urls.size(), kDefaultCampaignMaxLinks);
  // The last address sits directly between two "<br>", so it is neither linked nor cut off: the
  // limit bounds the links, not the text.
  EXPECT_NE(capped.html.find("<br>https://m.example/99999<br></p>"), std::string::npos);
}

TEST(ComposeCampaignMessage, SubjectStaysOneHeaderLine) {
  // CR and LF are replaced one for one, which is why two spaces stand between "Hi" and "Bcc". The
  // blank line after Content-Type ends the headers.
  EXPECT_EQ(ComposeCampaignMessage("a@example.com", "Hi\r\nBcc: x@y", "<p>b</p>"),
            "To: a@example.com\r\nSubject: Hi  Bcc: x@y\r\nMIME-Version: 1.0\r\nContent-Type: "
            "text/html; charset=\"UTF-8\"\r\n\r\n<p>b</p>");
}

// A campaign store whose batches can be made to fail, over the real one.
class FailingBroadcasts final : public interfaces::BroadcastRepository {
 public:
  // Keeps a plain reference, so the real store must outlive this wrapper and any sender that still
  // holds it.
  explicit FailingBroadcasts(const interfaces::BroadcastRepository& real) : real_(real) {}
  // Atomic because the test thread sets the flag while a sender thread may read it.
  std::atomic<bool> fail_tracking{false};
  std::atomic<bool> fail_links{false};
  mutable std::atomic<int> link_writes{0};

  platform::Result<brivkit_models::BroadcastHistory> CreateHistory(
      const interfaces::Ctx& ctx, brivkit_models::BroadcastHistory r) const override {
    return real_.CreateHistory(ctx, std::move(r));
  }
  platform::Result<std::vector<brivkit_models::BroadcastHistory>> ListHistory(
      const interfaces::Ctx& ctx, const ObjectId& p, std::int64_t s,
      std::int64_t l) const override {
    return real_.ListHistory(ctx, p, s, l);
  }
  platform::Result<std::vector<brivkit_models::BroadcastHistory>> ListHistoryByType(
      const interfaces::Ctx& ctx, std::string_view t, std::int64_t s,
      std::int64_t l) const override {
    return real_.ListHistoryByType(ctx, t, s, l);
  }
  platform::Result<brivkit_models::BroadcastTracking> CreateTracking(
      const interfaces::Ctx& ctx, brivkit_models::BroadcastTracking r) const override {
    return real_.CreateTracking(ctx, std::move(r));
  }
  platform::Result<void> CreateTrackingBulk(
      const interfaces::Ctx& ctx, std::span<brivkit_models::BroadcastTracking> r) const override {
    // Refuses before the real store is reached, so a failed batch leaves no rows behind. The
    // single-row CreateTracking ignores the flag.
    if (fail_tracking) return platform::Fail("tracking refused");
    return real_.CreateTrackingBulk(ctx, r);
  }
  platform::Result<std::vector<brivkit_models::BroadcastTracking>> ListTrackingByBroadcast(
      const interfaces::Ctx& ctx, const ObjectId& b) const override {
    return real_.ListTrackingByBroadcast(ctx, b);
  }
  platform::Result<void> RecordOpen(const interfaces::Ctx& ctx, const ObjectId& t) const override {
    return real_.RecordOpen(ctx, t);
  }
  platform::Result<void> RecordClick(const interfaces::Ctx& ctx, const ObjectId& t) const override {
    return real_.RecordClick(ctx, t);
  }
  platform::Result<brivkit_models::BroadcastStats> GetStats(const interfaces::Ctx& ctx,
                                                            const ObjectId& b) const override {
    return real_.GetStats(ctx, b);
  }
  platform::Result<void> SaveLinks(const interfaces::Ctx& ctx, const ObjectId& t,
                                   std::span<const std::string> u) const override {
    return real_.SaveLinks(ctx, t, u);
  }
  platform::Result<void> SaveLinksBulk(
      const interfaces::Ctx& ctx, std::span<const brivkit_models::BroadcastLink> l) const override {
    // Returns ahead of the real write, which lets a test count the stored links and expect none.
    if (fail_links) return platform::Fail("links refused");
    ++link_writes;
    return real_.SaveLinksBulk(ctx, l);
  }
  platform::Result<std::string> GetLinkURL(const interfaces::Ctx& ctx, const ObjectId& t,
                                           std::int64_t i) const override {
    return real_.GetLinkURL(ctx, t, i);
  }

 private:
  const interfaces::BroadcastRepository& real_;
};

// Serves the campaign routes over a real store wrapped in FailingBroadcasts, with a mailer that
// records messages instead of sending them. Tests change caller_ to decide who is asking, and must
// call WaitSenders before they look at the mails, because a request is answered before its sender
// has finished.
class CampaignsTest : public testing::RouteTest {
 protected:
  void SetUp() override {
    const auto& c = db_.collection();
    // A fatal assertion inside OpenStore would only return from that helper; this macro makes
    // SetUp stop as well.
    ASSERT_NO_FATAL_FAILURE(
        OpenStore({&c.subscriber_collection.handle(), &c.segment_collection.handle(),
                   &c.broadcast_collection.history(), &c.broadcast_collection.tracking(),
                   &c.broadcast_collection.links()}));
    // The fixture and the handler share this one object, so a test can switch failures on after
    // the handler has been built.
    broadcasts_ = std::make_shared<FailingBroadcasts>(c.broadcast_collection);
    Campaigns::Deps d;
    d.segments = &c.segment_collection;
    d.subscribers = &c.subscriber_collection;
    d.broadcasts = broadcasts_;
    // The inner function runs on a sender thread and captures the fixture, so the fixture has to
    // stay alive until the senders are done; TearDown waits for that.
    d.mailer = [this]() -> MailSender {
      return [this](std::string_view to, std::string_view message) -> platform::Result<void> {
        std::unique_lock lock(mu_);
        // Passes at once unless hold_ is set. While it waits it releases mu_, so the test can
        // clear hold_; after 20 seconds the mail is recorded anyway, which keeps a failed test
        // from hanging.
        released_.wait_for(lock, std::chrono::seconds(20), [&] { return !hold_; });
        // Recorded before the failure check, so sent_ holds attempts: a mail to fail_to_ appears
        // in it too.
        sent_.emplace_back(std::string(to), std::string(message));
        if (to == fail_to_) return platform::Fail("mailbox full");
        return {};
      };
    };
    // The trailing slash is dropped again by the renderer; the expected links have a single slash
    // after the port.
    d.base_url = [](const http::Request& r) { return "http://" + r.host + "/"; };
    // Small enough for a test to exceed with a 70 KiB body.
    d.max_body_bytes = 64 * 1024;
    d.max_links = 3;
    auto built = common::New<Campaigns>(std::move(d));
    ASSERT_TRUE(built) << built.error().message();
    campaigns_ = std::move(*built);
    Serve(*campaigns_);
    caller_ = brivkit_models::DBProvider{};
    caller_->id = ObjectId::Generate();
    caller_->email = "reseller@example.com";
    caller_->type = ProviderType::kReseller;
  }
  // The order matters. Senders use mu_ and sent_, so they must finish first; the routes were set
  // up on *campaigns_, so it is released only after the base class has torn down. EXPECT rather
  // than ASSERT lets the remaining steps run after a timeout.
  void TearDown() override {
    EXPECT_TRUE(campaigns_->WaitSenders(std::chrono::seconds(20)));
    RouteTest::TearDown();
    campaigns_.reset();
  }

  // The campaign rows' requests carry the Host the tracking links are built on.
  platform::httpclient::Response Send(std::string method, std::string path, std::string body = "") {
    return RouteTest::Send(std::move(method), std::move(path), std::move(body),
                           "panel.example:8080");
  }
  // With `own` set the new id also joins caller_'s subscriber list, which is what lets a reseller
  // mail it. Without it the subscriber exists but belongs to somebody else.
  ObjectId AddSubscriber(std::string email, bool own = true) {
    brivkit_models::DBSubscriberFields f;
    f.email = std::move(email);
    f.sid = std::to_string(++made_);
    auto made = db_.collection().subscriber_collection.Create({}, f);
    EXPECT_TRUE(made) << made.error().message();
    if (own) caller_->subscribers.push_back(made->id);
    return made->id;
  }
  // The segment belongs to whoever caller_ is at this moment. Members are stored as given, without
  // a check of ownership, so a test can put another provider's subscriber in.
  std::string Segment(const std::vector<ObjectId>& members, std::string name = "VIP") {
    brivkit_models::Segment s;
    s.provider_id = caller_->id;
    s.name = std::move(name);
    s.subscriber_ids = members;
    auto made = db_.collection().segment_collection.Create({}, s);
    EXPECT_TRUE(made);
    return made->id.Hex();
  }
  std::string Body(std::string_view segment, std::string_view text = "Read https://a.example/x",
                   std::string_view subject = "News") {
    // Serializing escapes quotes and line feeds, so texts such as "Sub\nject" reach the handler
    // intact.
    return json::serialize(
        json::object{{"subject", subject}, {"body", text}, {"segment_id", segment}});
  }
  // Returns a copy taken under the lock, since a sender may append while the test reads.
  std::vector<std::pair<std::string, std::string>> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::shared_ptr<FailingBroadcasts> broadcasts_;
  std::unique_ptr<Campaigns> campaigns_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> sent_;
  // The mailer reads this on a sender thread, but tests set it without the lock, so it must be set
  // before the request that starts the sender.
  std::string fail_to_;
  bool hold_ = false;  // under mu_: the mailer waits until it is cleared
  std::condition_variable released_;
  int made_ = 0;
};

// A reseller's segment mails its own subscribers with addresses only; every mail carries its
// recipient's tracking id, and all link rows exist before the first mail; a failed mail skips
// only that recipient.
TEST_F(CampaignsTest, SendMailsOwnSubscribersWithTrackedLinks) {
  const ObjectId a = AddSubscriber("a@example.com"), b = AddSubscriber("b@example.com");
  const ObjectId none = AddSubscriber(""), theirs = AddSubscriber("c@example.com", false);
  // This address would add a Bcc header if it were copied into the "To" line.
  const ObjectId bad = AddSubscriber("d@example.com\r\nBcc: e@example.com");
  fail_to_ = "b@example.com";
  // Of the five members, one has no address, one is not the caller's and one holds control
  // characters, so a and b remain, in segment order.
  const std::string seg = Segment({a, none, theirs, b, bad});
  auto r = Send("POST", "/broadcast/email",
                Body(seg, "Hi <you>\nhttps://a.example/1 https://a.example/1", "Sub\nject"));
  ASSERT_EQ(r.status, 200) << r.body;
  auto data = json::parse(r.body).at("data");
  EXPECT_EQ(data.at("recipient_count"), 2);
  EXPECT_EQ(data.at("segment_name"), "VIP");
  // The reply above carries the recipient count before the mails are out, so the test has to wait
  // here before it reads sent_.
  ASSERT_TRUE(campaigns_->WaitSenders(std::chrono::seconds(20)));
  auto sent = Sent();
  // Both attempts are recorded, although the mailer refused the one to b, which is also the last;
  // its failure does not change the count.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].first, "a@example.com");
  EXPECT_EQ(sent[1].first, "b@example.com");
  EXPECT_TRUE(sent[0].second.starts_with("To: a@example.com\r\nSubject: Sub ject\r\n"));
  EXPECT_NE(sent[0].second.find("Hi &lt;you&gt;<br>"), std::string::npos);

  const auto& c = db_.collection().broadcast_collection;
  auto rows = c.ListTrackingByBroadcast(
      {}, *ObjectId::FromHex(std::string(data.at("broadcast_id").as_string())));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  for (const auto& row : *rows) {
    // The order of the stored rows is not assumed: the mail is picked by the row's address,
    // relying on the order of sent_ checked above.
    const auto& mail = row.recipient_email == "a@example.com" ? sent[0].second : sent[1].second;
    const std::string t = row.id.Hex();
    // The closing quote in the pattern pins the position to exactly 1, the second occurrence of
    // the repeated address.
    EXPECT_NE(mail.find("http://panel.example:8080/panel_pro/api/track/click/" + t + "/1\""),
              std::string::npos);
    EXPECT_NE(mail.find("http://panel.example:8080/panel_pro/api/track/open/" + t + "\""),
              std::string::npos);
    // The repeated address has a row of its own at position 1, so a click on the second link
    // resolves without looking at the first.
    auto url = c.GetLinkURL({}, row.id, 1);
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_EQ(*url, "https://a.example/1");
  }
  // Two recipients times two links each, with the repeated address stored twice.
  EXPECT_EQ(Count(c.links()), 4u);

  // The history lists it; the figures show two mails, neither opened.
  auto h = Send("GET", "/broadcast/history");
  auto list = json::parse(h.body).at("data").at("history").as_array();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("segment_id").as_string(), seg);
  // The history keeps the text as it was posted, not the escaped HTML that was mailed.
  EXPECT_EQ(list[0].at("body").as_string(), "Hi <you>\nhttps://a.example/1 https://a.example/1");
  auto s = Send("GET", "/broadcast/stats?bid=" + std::string(data.at("broadcast_id").as_string()));
  auto stats = json::parse(s.body).at("data");
  // Counts b as well: the figure comes to 2 even though the mailer refused that mail.
  EXPECT_EQ(stats.at("stats").at("total_sent"), 2);
  EXPECT_EQ(stats.at("tracking").as_array().size(), 2u);
  // Another reseller sees the figures of a campaign without rows; an admin the real ones.
  const auto mine = caller_;
  caller_->id = ObjectId::Generate();
  s = Send("GET", "/broadcast/stats?bid=" + std::string(data.at("broadcast_id").as_string()));
  // The reply is an ordinary result rather than an error, and with nothing sent both rates are 0.
  EXPECT_EQ(
      s.body,
      R"j({"data":{"stats":{"total_sent":0,"total_opened":0,"total_clicked":0,"open_rate":0,"click_rate":0},"tracking":[]}})j");
  // The id is still the other provider's; changing the type alone is enough to see the real
  // figures.
  caller_->type = ProviderType::kAdmin;
  s = Send("GET", "/broadcast/stats?bid=" + std::string(data.at("broadcast_id").as_string()));
  EXPECT_EQ(json::parse(s.body).at("data").at("stats").at("total_sent"), 2);
  caller_ = mine;
}

// Each request fails at one check while the fields tested before it are valid, so the exact reply
// shows which check refused it. The limits are passed narrowly or plainly: 999 subject bytes
// against 998, and 71,680 body bytes against 65,536.
TEST_F(CampaignsTest, RefusalsWriteNothing) {
  const ObjectId a = AddSubscriber("a@example.com");
  const std::string seg = Segment({a});
  const std::string empty = Segment({}, "empty");
  // The member has an address but is not the caller's, so the segment resolves to nobody and gets
  // the same reply as an empty one.
  const std::string theirs = Segment({AddSubscriber("x@example.com", false)}, "theirs");
  // A well-formed id that matches no segment, which separates "not found" (404) from a malformed
  // id (400).
  const std::string foreign = ObjectId::Generate().Hex();
  // Wraps the detail in the error reply: invalid("x") gives a message of "invalid input (x)" with
  // code -5000. The raw string ends right after the opening parenthesis, and the second literal
  // closes it.
  auto invalid = [](std::string_view d) {
    return R"j({"error":{"code":-5000,"message":"invalid input ()j" + std::string(d) + ")\"}}";
  };
  struct Case {
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {"", 400, invalid("Failed to parse request")},
      {"[]", 400, invalid("Failed to parse request")},
      {"null", 400, invalid("subject and body are required")},  // null is an empty object
      {R"({"subject":1,"body":"b","segment_id":")" + seg + "\"}", 400,
       invalid("Failed to parse request")},
      {Body(seg, std::string(70 * 1024, 'x')), 400, invalid("Failed to parse request")},
      {Body(seg, "b", std::string(999, 's')), 400, invalid("Failed to parse request")},
      {R"({"subject":null,"body":"b","segment_id":")" + seg + "\"}", 400,
       invalid("subject and body are required")},
      {Body(seg, ""), 400, invalid("subject and body are required")},
      {Body(""), 400, invalid("invalid segment_id")},
      {Body("{\"$ne\":null}"), 400, invalid("invalid segment_id")},
      {Body(foreign), 404,
       R"j({"error":{"code":-5006,"message":"not found (segment not found)"}})j"},
      {Body(empty), 400, invalid("no subscribers with email addresses found in segment")},
      {Body(theirs), 400, invalid("no subscribers with email addresses found in segment")},
  };
  for (const auto& c : cases) {
    auto r = Send("POST", "/broadcast/email", c.body);
    // The body is cut to 80 characters so that a failure of the 70 KiB case does not flood the
    // output.
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 80);
    EXPECT_EQ(r.body, c.reply) << c.body.substr(0, 80);
  }
  // The history record is stored before a request is answered, so this count needs no wait.
  EXPECT_EQ(Count(db_.collection().broadcast_collection.history()), 0u);
  EXPECT_TRUE(Sent().empty());

  auto s = Send("GET", "/broadcast/stats?bid=xyz");
  EXPECT_EQ(s.status, 400);
  EXPECT_EQ(s.body, invalid("invalid broadcast ID"));
}

// A failed tracking or link batch ends the sender before any mail goes out.
TEST_F(CampaignsTest, FailedBatchesSendNothing) {
  const std::string seg = Segment({AddSubscriber("a@example.com")});
  // The first round fails the tracking batch, the second the link batch. Both flags are written
  // before the request, and the previous sender has been waited for, so no sender sees a
  // half-changed pair.
  for (bool tracking : {true, false}) {
    broadcasts_->fail_tracking = tracking;
    broadcasts_->fail_links = !tracking;
    auto r = Send("POST", "/broadcast/email", Body(seg));
    // The reply is still 200 because the batches are written by the sender, after the request has
    // been accepted.
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_TRUE(campaigns_->WaitSenders(std::chrono::seconds(20)));
    EXPECT_TRUE(Sent().empty()) << tracking;
  }
  // The first round ends before it reaches the links and the second is refused ahead of the store,
  // so neither leaves a row.
  EXPECT_EQ(Count(db_.collection().broadcast_collection.links()), 0u);
}

// The tear-down's wait ends at its limit and says what is left; the sender goes on.
TEST_F(CampaignsTest, ShutdownWaitIsBoundedAndLogsWhatIsUnsent) {
  const std::string seg = Segment({AddSubscriber("a@example.com"), AddSubscriber("b@example.com")});
  {
    // Set before the request, so that the very first mail already blocks in the mailer.
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  app::testing::CapturedLog log;
  auto r = Send("POST", "/broadcast/email", Body(seg));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string bid(json::parse(r.body).at("data").at("broadcast_id").as_string());
  // 50 ms is far below the mailer's 20-second hold. No mail has come back from the mailer by then,
  // so both recipients still count as unsent: "2 of 2".
  EXPECT_FALSE(campaigns_->WaitSenders(std::chrono::milliseconds(50)));
  EXPECT_NE(log.All().find("[Broadcast] email broadcast " + bid +
                           " still sending at shutdown: 2 of 2 recipients not yet sent"),
            std::string::npos)
      << log.All();
  {
    std::lock_guard lock(mu_);
    hold_ = false;
  }
  // Wakes the blocked mailer; without it the sender would sleep until its own 20-second limit,
  // which is also as long as the next wait lasts.
  released_.notify_all();
  EXPECT_TRUE(campaigns_->WaitSenders(std::chrono::seconds(20)));
  // The timed-out wait did not cancel anything: the same sender delivers both mails once it is
  // released.
  EXPECT_EQ(Sent().size(), 2u);
}

TEST_F(CampaignsTest, HistoryPagesAndTypes) {
  const std::string seg = Segment({AddSubscriber("a@example.com")});
  // 22 campaigns are two more than the 20 listed by default, so a default page and a full list can
  // be told apart.
  for (int i = 0; i < 22; ++i) {
    ASSERT_EQ(Send("POST", "/broadcast/email", Body(seg, "body " + std::to_string(i))).status, 200);
  }
  ASSERT_TRUE(campaigns_->WaitSenders(std::chrono::seconds(20)));
  // Stored directly, without a provider or a segment, so it does not count among the caller's 22
  // and shows up only when its type is asked for.
  brivkit_models::BroadcastHistory v;
  v.type = "verification";
  v.subject = "Confirm";
  ASSERT_TRUE(db_.collection().broadcast_collection.CreateHistory({}, v));
  // A limit of 0 or 101 falls back to 20, while 100 is accepted and lists all 22. Offset 20 leaves
  // 22 - 20 = 2, and a negative offset starts at the beginning. The type is matched by case:
  // "Verification" is not recognised and gives the caller's own list.
  struct Case {
    std::string query;
    std::size_t listed;
  } cases[] = {
      {"", 20},
      {"?limit=0", 20},
      {"?limit=101", 20},
      {"?limit=100", 22},
      {"?offset=20&limit=5", 2},
      {"?offset=-3&limit=2", 2},
      {"?type=verification", 1},
      {"?type=Verification", 20},
  };
  for (const auto& c : cases) {
    auto r = Send("GET", "/broadcast/history" + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body).at("data").at("history").as_array().size(), c.listed) << c.query;
  }
  auto r = Send("GET", "/broadcast/history?type=verification");
  // A record without a segment still has the field, written as 24 zeros rather than left out or
  // null.
  EXPECT_EQ(json::parse(r.body).at("data").at("history").as_array()[0].at("segment_id"),
            "000000000000000000000000");
}

}  // namespace
}  // namespace panel
