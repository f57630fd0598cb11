// TrackedVerification against devdb through the driver.
#include "src/app/verification_user/tracked.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/platform/log/log.h"
#include "lib/platform/record/bson.h"
#include "src/app/store/broadcast_collection.h"
#include "src/app/store/test_devdb.h"

namespace verification_user {
namespace {

namespace fs = std::filesystem;
namespace mongo = platform::mongo;
using platform::ObjectId;
using platform::Result;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Ends in the blank line that RewriteMessage searches for, so whatever a test appends is treated
// as the body.
constexpr std::string_view kHeader = "From: a@example.com\r\nTo: b@example.com\r\n\r\n";
constexpr std::string_view kTo = "viewer@example.com";

// Returns the URL exactly as given, trailing slashes included, because trimming them is the job of
// ResolveBase.
class FixedBaseURL final : public interfaces::BaseURLProvider {
 public:
  explicit FixedBaseURL(std::string url) : url_(std::move(url)) {}
  std::string PublicBaseURL() const override { return url_; }

 private:
  std::string url_;
};

// Gives a fixed message (or error) for every kind and remembers what it was asked.
class FakeSender final : public Verification {
 public:
  // A set error wins over the message. Tests assign either field directly before they build a
  // mail.
  Result<std::string> Give() const {
    if (error) return platform::Fail(*error);
    return message;
  }
  // The argument is recorded before Give runs, so a build that fails is remembered too. The two
  // lists are mutable because the Verification interface is const.
  Result<std::string> BuildMessage(const AccountMail& mail) const override {
    switch (mail.kind) {
      case AccountMail::Kind::kActivationCode:
        args.emplace_back(mail.code);
        break;
      case AccountMail::Kind::kConfirm:
      case AccountMail::Kind::kPasswordChange:
        args.emplace_back(mail.url);
        break;
      case AccountMail::Kind::kWelcomeCredentials:
        args.emplace_back(mail.password);
        break;
    }
    return Give();
  }
  Result<void> SendEmail(std::string_view to, std::string_view msg) const override {
    sent.emplace_back(std::string(to) + "|" + std::string(msg));
    return platform::Ok();
  }

  std::string message;
  std::optional<platform::Error> error;
  mutable std::vector<std::string> args;  // the main argument of every build, in order
  mutable std::vector<std::string> sent;
};

// Redirects the default logger into memory for as long as the object lives. The logger is shared
// by the whole process, so captures that overlap must end in reverse order for the right sink to
// come back.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<platform::log::MemorySink>()) {
    previous_ = platform::log::Default().SetOutput(sink_);
  }
  // Restoring in the destructor also covers a test that leaves early through a failed ASSERT.
  ~LogCapture() { platform::log::Default().SetOutput(previous_); }
  std::string All() const {
    std::string out;
    for (const auto& l : sink_->Lines()) out += l;
    return out;
  }

 private:
  std::shared_ptr<platform::log::MemorySink> sink_;
  std::shared_ptr<platform::log::Sink> previous_;
};

class TemplateDir {
 public:
  TemplateDir() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string and not a
    // literal.
    std::string pattern = (fs::temp_directory_path() / "tracked_test_XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
  }
  ~TemplateDir() { fs::remove_all(dir_); }
  fs::path Write(const std::string& name, const std::string& text) const {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed out. Binary mode keeps the line ends as written.
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return dir_ / name;
  }

 private:
  fs::path dir_;
};

// What one tracked mail left in the store.
struct Stored {
  store::BroadcastHistory history;
  store::BroadcastTracking tracking;
  std::vector<store::BroadcastLink> links;
  // Spells out the click address independently of the code under test. It holds only for wrappers
  // that use the fixture's base_, so the test with other base URLs builds its own addresses.
  std::string Click(int index) const {
    return "https://tv.example.com/panel_pro/api/track/click/" + tracking.id.Hex() + "/" +
           std::to_string(index);
  }
  // Must match the element in RewriteMessage byte for byte, attribute order and spacing included,
  // since whole messages are compared.
  std::string Pixel() const {
    return R"(<img src="https://tv.example.com/panel_pro/api/track/open/)" + tracking.id.Hex() +
           R"(" width="1" height="1" alt="" style="display:none">)";
  }
};

// Joins a fake sender and a real store around the wrapper. A test sets up fake_, builds a mail
// through Tracked, then reads back what was written with OnlyMail or Count.
class TrackedTest : public ::testing::Test {
 protected:
  void SetUp() override { Fresh(); }

  // A database of its own, so each case of a table starts empty.
  void Fresh() {
    ASSERT_NE(store::testing::devdb, nullptr) << "devdb did not start";
    auto pool = mongo::ClientPool::Create(store::testing::devdb->uri());
    ASSERT_TRUE(pool.has_value()) << pool.error().message();
    pool_ = *pool;
    // The generated id keeps the database name distinct between cases and between test runs that
    // share a server.
    db_.emplace(pool_->database("tracked_test_" + ObjectId::Generate().Hex()));
    repo_ = store::BroadcastCollection(db_->collection("broadcast_history"),
                                       db_->collection("broadcast_tracking"),
                                       db_->collection("broadcast_links"));
    fake_ = std::make_shared<FakeSender>();
  }

  // The wrapper shares the fake that is current at this call but only borrows `repo` and base_, so
  // it must not outlive the fixture or the repository passed in.
  TrackedVerification Tracked(const store::BroadcastCollection* repo) const {
    return TrackedVerification(fake_, repo, &base_);
  }

  std::int64_t Count(const std::string& collection) {
    auto n = db_->collection(collection).CountDocuments({}, store::testing::Json("{}"));
    EXPECT_TRUE(n.has_value()) << n.error().message();
    // -1 can't equal an expected count, so a failed query never passes for an empty collection.
    return n ? *n : -1;
  }

  // The one history record of the test with its one tracking record and its links in order.
  std::optional<Stored> OnlyMail() {
    auto histories = repo_.ListHistoryByType({}, store::kBroadcastTypeVerification, 0, 0);
    EXPECT_TRUE(histories.has_value()) << histories.error().message();
    if (!histories || histories->size() != 1) {
      // ASSERT macros can't be used in a function that returns a value, so the failure is recorded
      // here and the caller stops on the empty optional.
      ADD_FAILURE() << "want one history record";
      return std::nullopt;
    }
    Stored s;
    s.history = histories->front();
    auto trackings = repo_.ListTrackingByBroadcast({}, s.history.id);
    if (!trackings || trackings->size() != 1) {
      ADD_FAILURE() << "want one tracking record";
      return std::nullopt;
    }
    s.tracking = trackings->front();
    // Reads the whole collection without filtering by tracking id, so a link saved under a wrong
    // id is still seen and then caught in IndexesAndUrls.
    auto docs = db_->collection("broadcast_links").Find({}, store::testing::Json("{}")).All();
    EXPECT_TRUE(docs.has_value()) << docs.error().message();
    for (const auto& d : docs.value_or(std::vector<mongo::Document>{})) {
      auto link = platform::record::FromBson<store::BroadcastLink>(d.bson());
      EXPECT_TRUE(link.has_value()) << link.error().message();
      if (link) s.links.push_back(*link);
    }
    return s;
  }

  std::shared_ptr<mongo::ClientPool> pool_;
  std::optional<mongo::Database> db_;
  // Has no collections until Fresh assigns it. Later calls assign to the same object, so its
  // address stays the same throughout the test.
  store::BroadcastCollection repo_;
  std::shared_ptr<FakeSender> fake_;
  FixedBaseURL base_{"https://tv.example.com"};
};

// Reduces the links to pairs so that one comparison covers their number, order, indexes and
// targets, and checks on the way that each belongs to this mail's tracking record.
std::vector<std::pair<std::int64_t, std::string>> IndexesAndUrls(const Stored& s) {
  std::vector<std::pair<std::int64_t, std::string>> out;
  for (const auto& l : s.links) {
    EXPECT_EQ(l.tracking_id, s.tracking.id);
    out.emplace_back(l.link_index, l.original_url);
  }
  return out;
}

// Through a real sender and template: the engine escapes the links, the confirmation link
// stays direct with index 0 kept free, the others are wrapped from 1 and saved decoded.
TEST_F(TrackedTest, ConfirmMailKeepsItsLinkDirectAndTracksTheRest) {
  TemplateDir dir;
  // Holds one link of each sort: the main link filled in by the engine, a literal address already
  // escaped in the template, and a mailto address built from a placeholder. The mailto link is
  // wrapped like any other.
  auto path = dir.Write("activate.html",
                        "<html><body><a href=\"{{ConfirmUrl}}\">Confirm</a> {{FirstName}}\n"
                        "<a href=\"https://help.example.com/faq?a=1&amp;b=2\">FAQ</a>\n"
                        "<a href=\"mailto:{{ContactUs}}\">Mail us</a></body></html>");
  auto inner = std::make_shared<EmailVerification>(
      quenkit::EmailServerSettings{"127.0.0.1", "shop@example.com", "pw", 25});
  TrackedVerification tracked(inner, &repo_, &base_);
  // The '&' matters: the engine writes it as &amp;, so the wrapper recognizes this link only if it
  // decodes the href before comparing. Otherwise the link would be wrapped and saved.
  const std::string confirm = "https://tv.example.com/confirm?token=t0k&user=7";

  // The same mail built without tracking supplies the expected header, which the wrapper must copy
  // unchanged.
  auto plain = inner->BuildConfirmEmailMessage(kTo, path, "Ann", "Lee", confirm, "Brand");
  auto msg = tracked.BuildConfirmEmailMessage(kTo, path, "Ann", "Lee", confirm, "Brand");
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  ASSERT_TRUE(msg.has_value()) << msg.error().message();
  auto s = OnlyMail();
  ASSERT_TRUE(s.has_value());

  const std::size_t head = plain->find("\r\n\r\n") + 4;
  EXPECT_EQ(msg->substr(0, head), plain->substr(0, head));
  // The direct link keeps its &amp; because text between wrapped links is copied from the rendered
  // body and never decoded and escaped again.
  EXPECT_EQ(
      msg->substr(head),
      "<html><body><a href=\"https://tv.example.com/confirm?token=t0k&amp;user=7\">Confirm</a>"
      " Ann\n<a href=\"" +
          s->Click(1) + "\">FAQ</a>\n<a href=\"" + s->Click(2) + "\">Mail us</a>" + s->Pixel() +
          "</body></html>");
  EXPECT_THAT(
      IndexesAndUrls(*s),
      ElementsAre(std::pair<std::int64_t, std::string>{1, "https://help.example.com/faq?a=1&b=2"},
                  std::pair<std::int64_t, std::string>{2, "mailto:shop@example.com"}));
  // Index 0 is taken by the confirmation link but not stored, so the lookup must fail, and with
  // the link-not-found error rather than some other store failure.
  auto main = repo_.GetLinkURL({}, s->tracking.id, 0);
  ASSERT_FALSE(main.has_value());
  EXPECT_TRUE(store::IsLinkNotFound(main.error()));

  EXPECT_EQ(s->history.type, "verification");
  EXPECT_EQ(s->history.subject, "Welcome to Brand! Confirm Your Email");
  EXPECT_EQ(s->history.segment_name, "signup_confirm");
  EXPECT_EQ(s->history.recipient_count, 1);
  // From here on, the fields that Build leaves unset are checked for their empty or zero defaults,
  // along with the link back to the history record and the recipient.
  EXPECT_TRUE(s->history.provider_id.IsZero());
  EXPECT_EQ(s->history.body, "");
  EXPECT_TRUE(s->history.segment_id.IsZero());
  EXPECT_EQ(s->tracking.broadcast_id, s->history.id);
  EXPECT_EQ(s->tracking.recipient_email, kTo);
  EXPECT_TRUE(s->tracking.provider_id.IsZero());
  EXPECT_EQ(s->tracking.open_count, 0);
  EXPECT_EQ(s->tracking.click_count, 0);
}

// Each kind: its history record, the argument handed to the sender, and where link numbering
// starts.
TEST_F(TrackedTest, EachKindRecordsItsMailAndNumbersItsLinks) {
  // `main_arg` is what FakeSender should record for the kind: the URL, the code or the password.
  // `first_index` is 1 for kinds with a main link and 0 for the others.
  struct Case {
    const char* name;
    std::function<Result<std::string>(const TrackedVerification&)> build;
    const char* subject;
    const char* segment;
    const char* main_arg;
    std::int64_t first_index;
  };
  const Case cases[] = {
      {"confirm",
       [](const TrackedVerification& t) {
         return t.BuildConfirmEmailMessage(kTo, "x.html", "A", "B", "https://c.example/main", "T");
       },
       "Welcome to T! Confirm Your Email", "signup_confirm", "https://c.example/main", 1},
      {"reset",
       [](const TrackedVerification& t) {
         return t.BuildPasswordChangeEmailMessage(kTo, "x.html", "A", "B", "https://c.example/main",
                                                  "T", 15);
       },
       "Welcome to T! Change Your Password", "password_reset", "https://c.example/main", 1},
      {"code",
       [](const TrackedVerification& t) {
         return t.BuildActivetionCodeEmailMessage(kTo, "x.html", "123456", "T");
       },
       "Welcome to T!", "activation_code", "123456", 0},
      {"welcome",
       [](const TrackedVerification& t) {
         return t.BuildWelcomeCredentialsEmailMessage(kTo, "x.html", "A", "B", "e@example.com",
                                                      "pw1", "T");
       },
       "Welcome to T! Your Account Credentials", "welcome_credentials", "pw1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    // All kinds get the same body. Its first address equals the main link of the confirm and reset
    // mails, but is an ordinary link for the code and welcome mails, which have no main link.
    fake_->message =
        std::string(kHeader) +
        R"(<a href="https://c.example/main">go</a><a href="https://c.example/x">x</a>)";
    auto tracked = Tracked(&repo_);
    auto msg = c.build(tracked);
    ASSERT_TRUE(msg.has_value()) << msg.error().message();
    // Exactly one entry also shows that the wrapped sender is asked only once per mail.
    EXPECT_THAT(fake_->args, ElementsAre(c.main_arg));
    auto s = OnlyMail();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->history.subject, c.subject);
    EXPECT_EQ(s->history.segment_name, c.segment);

    // Mails with a main link leave it direct; the others wrap every link from 0.
    std::string body;
    std::vector<std::pair<std::int64_t, std::string>> links;
    // For "confirm" i starts at 1: the first link stays direct and x is saved as 1. For "code" it
    // starts at 0: the first link is saved as 0, i becomes 1, and x is again saved as 1.
    std::int64_t i = c.first_index;
    if (i == 1) {
      body = R"(<a href="https://c.example/main">go</a>)";
    } else {
      body = "<a href=\"" + s->Click(0) + "\">go</a>";
      links.emplace_back(i++, "https://c.example/main");
    }
    // The pixel comes last because this body has no closing body tag to put it before.
    body += "<a href=\"" + s->Click(static_cast<int>(i)) + "\">x</a>" + s->Pixel();
    links.emplace_back(i, "https://c.example/x");
    EXPECT_EQ(*msg, std::string(kHeader) + body);
    EXPECT_EQ(IndexesAndUrls(*s), links);
  }
}

TEST_F(TrackedTest, UntrackedWithoutBaseURLOrRepository) {
  fake_->message = std::string(kHeader) + R"(<body><a href="https://x.example/">x</a></body>)";
  const FixedBaseURL empty(""), slashes("///");
  struct Case {
    const char* name;
    const store::BroadcastCollection* repo;
    const interfaces::BaseURLProvider* base;
  };
  // Each row makes ResolveBase return an empty string, "///" because trimming leaves nothing.
  // Build then returns the sender's message before it touches the store.
  const Case cases[] = {
      {"empty base URL", &repo_, &empty},
      {"base URL of slashes only", &repo_, &slashes},
      {"no base-URL provider", &repo_, nullptr},
      {"no repository", nullptr, &base_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    TrackedVerification tracked(fake_, c.repo, c.base);
    auto msg = tracked.BuildConfirmEmailMessage(kTo, "x.html", "A", "B", "https://c/", "T");
    ASSERT_TRUE(msg.has_value());
    EXPECT_EQ(*msg, fake_->message);
    // Running without tracking is a normal setup and not a failure, so nothing may be logged.
    EXPECT_EQ(log.All(), "");
  }
  // The cases share one database, so these totals cover all of them: a record written by any row
  // would show up here.
  EXPECT_EQ(Count("broadcast_history"), 0);
  EXPECT_EQ(Count("broadcast_tracking"), 0);
  EXPECT_EQ(Count("broadcast_links"), 0);
}

// No store failure stops a mail; each is logged with its own line.
TEST_F(TrackedTest, StoreFailuresAreLoggedAndTheMailStillGoesOut) {
  struct Case {
    const char* name;
    bool history, tracking, links;  // which handles the repository has
    const char* log;
    bool rewritten;
    std::int64_t histories;
  };
  // Each row breaks a later step. Without history nothing is stored; when tracking fails, the
  // history record written just before it remains; when saving links fails, the body is already
  // rewritten and goes out that way.
  const Case cases[] = {
      {"history", false, true, true, "[VerificationTracking] create history: invalid input", false,
       0},
      {"tracking", true, false, true, "[VerificationTracking] create tracking: invalid input",
       false, 1},
      {"links", true, true, false, "[VerificationTracking] save links: invalid input", true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    fake_->message = std::string(kHeader) + R"(<body><a href="https://x.example/">x</a></body>)";
    // An absent handle makes the repository's operation on that collection fail with "invalid
    // input", which stands in for a store failure without stopping the database.
    const auto handle = [&](bool given, const char* name) {
      return given ? std::optional(db_->collection(name)) : std::nullopt;
    };
    const store::BroadcastCollection repo(handle(c.history, "broadcast_history"),
                                          handle(c.tracking, "broadcast_tracking"),
                                          handle(c.links, "broadcast_links"));
    LogCapture log;
    auto msg = Tracked(&repo).BuildActivetionCodeEmailMessage(kTo, "x.html", "1", "T");
    ASSERT_TRUE(msg.has_value()) << msg.error().message();
    // The trailing newline pins the end of the log line, so any text added after the error message
    // would fail the match.
    EXPECT_THAT(log.All(), HasSubstr(std::string("[error] ") + c.log + "\n"));
    if (c.rewritten) {
      EXPECT_THAT(*msg, HasSubstr("/panel_pro/api/track/click/"));
      EXPECT_THAT(*msg, HasSubstr("/panel_pro/api/track/open/"));
    } else {
      EXPECT_EQ(*msg, fake_->message);
    }
    // Counted through db_ and not through the repository under test, which may lack the handle for
    // the collection.
    EXPECT_EQ(Count("broadcast_history"), c.histories);
    // Zero in every row: the first two never reach the saving step and in the third that step
    // fails.
    EXPECT_EQ(Count("broadcast_links"), 0);
  }
}

// Uses the welcome mail because it has no main link, so numbering starts at 0 and no address is
// exempt from wrapping.
TEST_F(TrackedTest, RewriteRules) {
  struct Case {
    const char* name;
    std::string body;      // what the sender renders after the header
    std::string expected;  // with {0}, {1}: click addresses; {P}: the pixel element
    std::vector<std::string> saved;
  };
  const std::string tracked_link = "https://other.example/panel_pro/api/track/click/abc/4";
  // The scan looks for a lower-case href followed by a double quote, so other spellings pass
  // through. In the entity row &#50; is '2' and &#x33; is '3', giving r=23, while the unknown
  // &bogus; is kept. The unclosed attribute stops the scan, the rest is copied as it stands, and
  // the pixel goes to the very end for want of a closing body tag.
  const Case cases[] = {
      {"single quotes and capital attribute names stay",
       "<a href='https://a/'>a</a><a HREF=\"https://b/\">b</a><a href=\"\">c</a>",
       "<a href='https://a/'>a</a><a HREF=\"https://b/\">b</a><a href=\"\">c</a>{P}",
       {}},
      {"links into the tracking routes stay and take no index",
       "<a href=\"" + tracked_link + "\">t</a><a href=\"https://b/\">b</a>",
       "<a href=\"" + tracked_link + "\">t</a><a href=\"{0}\">b</a>{P}",
       {"https://b/"}},
      {"entities are decoded before saving",
       "<a href=\"https://b/?q=1&amp;r=&#50;&#x33;&lt;&quot;&apos;&bogus;\">b</a>",
       "<a href=\"{0}\">b</a>{P}",
       {"https://b/?q=1&r=23<\"'&bogus;"}},
      {"an unclosed attribute ends the links",
       "<a href=\"https://b/\">b</a><a href=\"https://c",
       "<a href=\"{0}\">b</a><a href=\"https://c{P}",
       {"https://b/"}},
      {"closing tag in capitals", "<p>x</p></BODY></HTML>", "<p>x</p>{P}</BODY></HTML>", {}},
      {"two closing tags: before the second", "a</body>b</Body>c", "a</body>b{P}</Body>c", {}},
      {"no closing tag: at the end", "<p>x</p>", "<p>x</p>{P}", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    fake_->message = std::string(kHeader) + c.body;
    auto msg =
        Tracked(&repo_).BuildWelcomeCredentialsEmailMessage(kTo, "x", "A", "B", "e", "p", "T");
    ASSERT_TRUE(msg.has_value());
    auto s = OnlyMail();
    ASSERT_TRUE(s.has_value());
    std::string expected = c.expected;
    // The addresses contain the id the store gave the tracking record, so they can be filled in
    // only after the mail is built. Only the first occurrence is replaced, which is enough because
    // no expected text repeats a placeholder.
    for (auto [key, value] :
         {std::pair<std::string, std::string>{"{0}", s->Click(0)}, {"{P}", s->Pixel()}}) {
      if (auto at = expected.find(key); at != std::string::npos)
        expected.replace(at, key.size(), value);
    }
    EXPECT_EQ(*msg, std::string(kHeader) + expected);
    std::vector<std::string> saved;
    for (const auto& l : s->links) saved.push_back(l.original_url);
    EXPECT_EQ(saved, c.saved);
  }
}

TEST_F(TrackedTest, MessageWithoutBlankLineIsLeftAlone) {
  // Has a link and a closing body tag, so it would be changed in two places if the missing blank
  // line did not make RewriteMessage return early.
  fake_->message = "no header end\r\n<a href=\"https://b/\">b</a></body>";
  auto msg = Tracked(&repo_).BuildActivetionCodeEmailMessage(kTo, "x", "1", "T");
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(*msg, fake_->message);
  ASSERT_TRUE(OnlyMail().has_value());  // the records are written all the same
  EXPECT_EQ(Count("broadcast_links"), 0);
}

TEST_F(TrackedTest, BaseURLIsTrimmedAndEscapedInTheBody) {
  struct Case {
    const char* base;
    const char* in_body;  // the address prefix as it appears in the HTML
  };
  // Trailing slashes are cut, so the joined address has no double slash, and a port is kept. In
  // the last row the quote and angle brackets must arrive as entities; a raw quote would end the
  // href value and let the rest of the base URL become markup.
  const Case cases[] = {
      {"https://tv.example.com//", "https://tv.example.com/panel_pro/api/track/"},
      {"http://h:8080/", "http://h:8080/panel_pro/api/track/"},
      {R"(https://evil"><script>x</script>)",
       "https://evil&quot;&gt;&lt;script&gt;x&lt;/script&gt;/panel_pro/api/track/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    Fresh();
    // Declared before the wrapper, which only borrows it, so it is destroyed after the wrapper.
    const FixedBaseURL base(c.base);
    fake_->message = std::string(kHeader) + R"(<a href="https://b/">b</a>)";
    TrackedVerification tracked(fake_, &repo_, &base);
    auto msg = tracked.BuildActivetionCodeEmailMessage(kTo, "x", "1", "T");
    ASSERT_TRUE(msg.has_value());
    auto s = OnlyMail();
    ASSERT_TRUE(s.has_value());
    const std::string id = s->tracking.id.Hex();
    EXPECT_EQ(*msg, std::string(kHeader) + "<a href=\"" + c.in_body + "click/" + id +
                        "/0\">b</a><img src=\"" + c.in_body + "open/" + id +
                        R"(" width="1" height="1" alt="" style="display:none">)");
  }
}

// The dummy yields an empty message even though the template file does not exist. An empty text
// has no header end, so no pixel is added and no link saved, but the history and tracking records
// are written before the sender is asked.
TEST_F(TrackedTest, DummySenderStillRecordsAndSendsNothing) {
  auto dummy = std::make_shared<DummyVerification>();
  TrackedVerification tracked(dummy, &repo_, &base_);
  auto msg = tracked.BuildConfirmEmailMessage(kTo, "missing.html", "A", "B", "https://c/", "T");
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(*msg, "");
  EXPECT_TRUE(tracked.SendEmail(kTo, *msg).has_value());
  EXPECT_TRUE(OnlyMail().has_value());
  EXPECT_EQ(Count("broadcast_links"), 0);
}

// Build writes both records first and only then calls the sender, so they remain although no
// message came out. The sender's error must pass through with its text unchanged.
TEST_F(TrackedTest, SenderFailureIsReturnedAndTheRecordsStay) {
  fake_->error = platform::Error("failed to read template 'x.html': No such file");
  auto msg = Tracked(&repo_).BuildPasswordChangeEmailMessage(kTo, "x.html", "A", "B", "https://c/",
                                                             "T", 15);
  ASSERT_FALSE(msg.has_value());
  EXPECT_EQ(msg.error().message(), "failed to read template 'x.html': No such file");
  EXPECT_TRUE(OnlyMail().has_value());
  EXPECT_EQ(Count("broadcast_links"), 0);
}

// Only building a mail is tracked. This message has a header and a body, yet it must reach the
// sender as it is and leave no history record.
TEST_F(TrackedTest, SendEmailForwardsUnchanged) {
  auto tracked = Tracked(&repo_);
  ASSERT_TRUE(tracked.SendEmail("r@example.com", "raw\r\n\r\nbody").has_value());
  EXPECT_THAT(fake_->sent, ElementsAre("r@example.com|raw\r\n\r\nbody"));
  EXPECT_EQ(Count("broadcast_history"), 0);
}

TEST(DecodeHtmlEntities, References) {
  // The third row needs two, three and four UTF-8 bytes: 233 is 0xE9 and becomes C3 A9. In the
  // fourth row nothing decodes: there are missing semicolons, missing digits, an unlisted name,
  // zero, a surrogate, and values above 0x10FFFF or too long. In "&&amp;;" the first '&' is kept,
  // &amp; gives the second, and the last ';' is plain text, since decoded output is not scanned
  // again.
  const std::pair<const char*, const char*> cases[] = {
      {"a&amp;b&lt;&gt;&quot;&apos;", "a&b<>\"'"},
      {"&#38;&#x26;&#X26;", "&&&"},
      {"&#233;&#x20AC;&#x1F600;", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"&amp &copy; &#; &#x; &#0; &#xD800; &#x110000; &#123456789;",
       "&amp &copy; &#; &#x; &#0; &#xD800; &#x110000; &#123456789;"},
      {"&&amp;;", "&&;"},
      {"no references", "no references"},
      {"trailing &", "trailing &"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(DecodeHtmlEntities(in), want) << in;
}

}  // namespace
}  // namespace verification_user
