/*
 * Checks how stream, film, catch-up and serial records become player records, mostly by comparing
 * the exact JSON text, so key order, defaults and left-out keys are all pinned.
 * MakePlayingUrlFromOutputUri is tested alone first; its results then show up inside the records
 * that ToPlayer builds. Output and Channel make the shared sources, which the tests adjust before
 * converting. The season and package tests fill player records by hand and check their lookups,
 * their written form and what the package decoder reads back.
 */
#include "lib/brivkit_models/front/player/player.h"

#include <gtest/gtest.h>

#include "lib/platform/record/json.h"

namespace brivkit_models::front::player {
namespace {

namespace rec = platform::record;
using brivkit::media::CDN77Prop;
using brivkit::media::DRMProp;
using brivkit::media::OutputUri;
using brivkit::media::WhipProp;

// Leaves whip, cdn77 and drm unset, so the result is a plain output until a test sets one of them.
OutputUri Output(std::string uri) {
  OutputUri o;
  o.uri = std::move(uri);
  return o;
}

// Precedence shown by the table: whip first, then cdn77, then drm, then the bare URI. Several
// cases set two properties at once so that the losing one would be visible in the JSON if the
// order changed.
TEST(MakePlayingUrlFromOutputUri, Rules) {
  // printf '%s' "/live/stream.m3u8secret" | openssl md5 -binary | base64 | tr '+/' '-_'
  const std::string signed_link =
      "https://cdn.example.com/live/stream.m3u8?secure=O9Fp73hS-xJ3-md81M744Q==";
  struct Case {
    const char* name;
    OutputUri output;
    // Null means the signed link is expected; that text is put together at run time and so cannot
    // sit in the table as a literal.
    const char* json;
  };
  auto whip = Output("https://node/whip/s1");
  whip.whip = WhipProp{"t"};
  whip.drm = DRMProp{"w", std::nullopt, std::nullopt};
  auto cdn = Output("http://cdn.example.com:8080/live/stream.m3u8?x=1#frag");
  cdn.cdn77 = CDN77Prop{"secret", std::nullopt};
  cdn.drm = DRMProp{"w", std::nullopt, std::nullopt};
  // The bracket of the IPv6 host is never closed, so the URI cannot be parsed for signing. The
  // expected result is the same text unchanged, with type 0.
  auto cdn_bad = Output("http://[::1/a");
  cdn_bad.cdn77 = CDN77Prop{"secret", std::nullopt};
  auto drm = Output("https://node/a.mpd");
  drm.drm = DRMProp{"w", "p", std::nullopt};
  const Case cases[] = {
      {"whip wins over drm", whip, R"({"url":"https://node/whip/s1","type":1})"},
      {"cdn77 drops drm", cdn, nullptr},
      {"cdn77 unparsable", cdn_bad, R"({"url":"http://[::1/a","type":0})"},
      {"drm only", drm,
       R"({"url":"https://node/a.mpd","type":0,"drm":{"widevine":"w","playready":"p"}})"},
      {"plain", Output("rtmp://n/l"), R"({"url":"rtmp://n/l","type":0})"},
  };
  for (const auto& c : cases) {
    // Adds the case name to a failure message, since the expectations below are shared by the
    // whole table.
    SCOPED_TRACE(c.name);
    const auto url = MakePlayingUrlFromOutputUri(c.output);
    if (c.json) {
      EXPECT_EQ(*rec::ToJson(url), c.json);
    } else {
      EXPECT_EQ(*rec::ToJson(url), R"({"url":")" + signed_link + R"(","type":0})");
    }
  }
}

// A channel with three plain outputs in a fixed order. No prices are set, and the full text
// expected in the Channel test has no prices key.
brivkit::front::StreamFront Channel() {
  brivkit::front::StreamFront s;
  s.id = "c1";
  s.name = "News";
  s.tvg_id = "news.tv";
  s.tvg_logo = "http://img/n.png";
  s.description = "d";
  s.iarc = 12;
  s.created_date = 5;
  s.output = {Output("http://a/1.m3u8"), Output("http://a/2.m3u8"), Output("http://a/3.m3u8")};
  return s;
}

TEST(ToPlayer, Channel) {
  auto s = Channel();
  const auto info = ToPlayer(s, std::string("p1"));
  // The source fields are regrouped under epg: tvg_id becomes its id, name its display_name and
  // tvg_logo its icon. The pid argument lands at the top level.
  EXPECT_EQ(*rec::ToJson(info),
            R"({"id":"c1","groups":[],"iarc":12,"parts":[],"meta":[],"subtitles":[],)"
            R"("created_date":5,"pid":"p1","favorite":false,"recent":0,"interrupt_time":0,)"
            R"("epg":{"id":"news.tv","urls":[{"url":"http://a/1.m3u8","type":0},)"
            R"({"url":"http://a/2.m3u8","type":0},{"url":"http://a/3.m3u8","type":0}],)"
            R"("display_name":"News","icon":"http://img/n.png","description":"d"}})");
  // The record above has no name or icon at its top level, so the short form must give the ones
  // held in epg.
  const auto ni = info.ToNameIcon();
  EXPECT_EQ(*rec::ToJson(ni), R"({"id":"c1","name":"News","icon":"http://img/n.png"})");

  // A reset output list must still be written as [] and not as null.
  s.output.Reset();
  s.prices = {brivkit::front::PriceEntry{2, brivkit::front::PriceType::kMonth, "USD",
                                         brivkit::front::PaymentProvider::kStripe}};
  const auto bare = ToPlayer(s, std::nullopt);
  const auto text = *rec::ToJson(bare);
  EXPECT_NE(text.find(R"("urls":[])"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("prices":[{"amount":2)"), std::string::npos) << text;
  // This searches the whole text, so it holds only while no other key or value of this source
  // contains "pid".
  EXPECT_EQ(text.find("pid"), std::string::npos) << text;
}

TEST(ToPlayer, Vod) {
  brivkit::front::VodStreamFront v;
  // Assigns only the StreamFront part of the film; the film's own fields keep their defaults until
  // set below.
  static_cast<brivkit::front::StreamFront&>(v) = Channel();
  v.genres.Reset();
  v.cast = {"a"};
  v.duration = 7200000;
  v.user_score = 7.5;
  v.background_url = "bg";
  const auto info = ToPlayer(v, std::nullopt);
  // Compares the vod object alone. Genres was reset and still comes out as [], while the unset
  // trailer_url, prime_date and country appear as empty or zero values.
  EXPECT_EQ(*rec::ToJson(info.vod),
            R"({"urls":[{"url":"http://a/1.m3u8","type":0},{"url":"http://a/2.m3u8","type":0},)"
            R"({"url":"http://a/3.m3u8","type":0}],"display_name":"News","description":"d",)"
            R"("icon":"http://img/n.png","background_url":"bg","trailer_url":"",)"
            R"("user_score":7.5,"prime_date":0,"country":"","genres":[],"directors":[],)"
            R"("cast":["a"],"production":[],"duration":7200000})");
  EXPECT_EQ(info.ToNameIcon().name, "News");
}

TEST(ToPlayer, Catchup) {
  // The body has no output, icon, description or iarc, which gives the empty urls, the empty
  // strings and the 0 expected below. The times 100 and 200 end up at the top level, after epg,
  // and timeshift_dir is not carried over.
  auto c = rec::FromJson<brivkit::front::CatchupStreamFront>(
      R"({"id":"cu","name":"Match","tvg_id":"sport","start":100,"stop":200,"created_date":9,)"
      R"("timeshift_dir":"/ts","groups":["g"]})");
  ASSERT_TRUE(c) << c.error().message();
  const auto info = ToPlayer(*c, std::string("p"));
  EXPECT_EQ(*rec::ToJson(info),
            R"({"id":"cu","groups":["g"],"iarc":0,"parts":[],"meta":[],"subtitles":[],)"
            R"("created_date":9,"pid":"p","favorite":false,"recent":0,"interrupt_time":0,)"
            R"("epg":{"id":"sport","urls":[],"display_name":"Match","icon":"","description":""},)"
            R"("start":100,"stop":200})");
  EXPECT_EQ(info.ToNameIcon().name, "Match");
}

TEST(ToPlayer, Serial) {
  auto s = rec::FromJson<brivkit::front::SerialFront>(
      R"({"id":"s1","name":"Show","trailer_url":"t","background_url":"b","icon":"i","iarc":1,)"
      R"("prime_date":2,"visible":true,"seasons":["x"],"created_date":3,"cast":["c"]})");
  // Stops the test here on a failed decode, because the lines below dereference the result.
  ASSERT_TRUE(s) << s.error().message();
  const auto info = ToPlayer(*s, std::nullopt);
  // Unlike the channel record, lists missing from the body stay null here: groups, genres,
  // directors and production. The visible flag is not part of the player record.
  EXPECT_EQ(*rec::ToJson(info),
            R"({"id":"s1","name":"Show","background_url":"b","trailer_url":"t","icon":"i",)"
            R"("iarc":1,"groups":null,"description":"","prime_date":2,"seasons":["x"],)"
            R"("created_date":3,"user_score":0,"country":"","genres":null,"directors":null,)"
            R"("cast":["c"],"production":null,"favorite":false,"recent":0})");
  EXPECT_TRUE(info.ContainsSeason("x"));
  // Season ids are matched with regard to case.
  EXPECT_FALSE(info.ContainsSeason("X"));
  EXPECT_EQ(*rec::ToJson(info.ToNameIcon()), R"({"id":"s1","name":"Show","icon":"i"})");
}

// A temporary source is moved out, not converted differently: every output kind, lists set,
// never set and empty, and the pid.
TEST(ToPlayer, TemporarySourceGivesTheSameRecord) {
  auto source = Channel();
  // One output of each kind, so that both forms of ToPlayer go through the whip, cdn77 and drm
  // branches.
  source.output[0].whip = WhipProp{"t"};
  source.output[1].cdn77 = CDN77Prop{"secret", std::nullopt};
  source.output[2].drm = DRMProp{"w", "p", std::nullopt};
  source.groups = {"g1", "g2"};
  // An empty list differs from one never set: the first is written as [], the second can be
  // written as null.
  source.parts = rec::List<std::string>::Empty();
  source.meta = {brivkit::front::MetaURL{"imdb", "http://m"}};
  source.prices = {brivkit::front::PriceEntry{2, brivkit::front::PriceType::kMonth, "USD",
                                              brivkit::front::PaymentProvider::kStripe}};
  brivkit::front::VodStreamFront film;
  static_cast<brivkit::front::StreamFront&>(film) = source;
  film.cast = {"a", "b"};
  film.country = "FR";
  film.trailer_url = "http://t";
  film.duration = 5;
  auto serial = rec::FromJson<brivkit::front::SerialFront>(
      R"({"id":"s1","name":"Show","icon":"i","background_url":"b","trailer_url":"t",)"
      R"("visible":true,"prime_date":2,"iarc":1,"created_date":3,"seasons":["x"],"cast":["c"],)"
      R"("groups":[],)"
      R"("prices":[{"amount":1,"type":0,"currency":"USD","provider":0}]})");
  ASSERT_TRUE(serial) << serial.error().message();
  // Runs both with and without a pid, as the key is left out in the second case.
  for (const std::optional<std::string>& pid :
       {std::optional<std::string>("p"), std::optional<std::string>()}) {
    // A fresh copy is needed in each round, since the move may empty it. The right-hand side
    // converts the untouched original, so the two calls share no object.
    auto copy = source;
    EXPECT_EQ(*rec::ToJson(ToPlayer(std::move(copy), pid)), *rec::ToJson(ToPlayer(source, pid)));
    auto film_copy = film;
    EXPECT_EQ(*rec::ToJson(ToPlayer(std::move(film_copy), pid)), *rec::ToJson(ToPlayer(film, pid)));
    auto serial_copy = *serial;
    EXPECT_EQ(*rec::ToJson(ToPlayer(std::move(serial_copy), pid)),
              *rec::ToJson(ToPlayer(*serial, pid)));
  }
  // The copying form leaves its source whole.
  EXPECT_EQ(ToPlayer(film, std::nullopt).vod.cast, (rec::List<std::string>{"a", "b"}));
  EXPECT_EQ(film.name, "News");
}

TEST(SeasonInfo, KeysAndLookup) {
  SeasonInfo s;
  s.id = "se";
  s.name = "One";
  s.icon = "ic";
  s.episodes = {"e1"};
  s.pid = "p";
  EXPECT_EQ(*rec::ToJson(s),
            R"({"id":"se","name":"One","background_url":"","trailer_url":"","icon":"ic",)"
            R"("description":"","season":0,"episodes":["e1"],"created_date":0,"pid":"p"})");
  EXPECT_TRUE(s.ContainsEpisode("e1"));
  EXPECT_FALSE(s.ContainsEpisode("e2"));
  EXPECT_EQ(*rec::ToJson(s.ToNameIcon()), R"({"id":"se","name":"One","icon":"ic"})");
}

TEST(OttPackageInfo, EncodeAndDecode) {
  OttPackageInfo p;
  p.id = "0123456789abcdef01234567";
  p.name = "Base";
  p.streams = {ToPlayer(Channel(), std::nullopt)};
  // Set to empty on purpose while serials is left alone, so the text below must show [] for one
  // and null for the other.
  p.vods = rec::List<VodInfo>::Empty();
  p.streams_version = 11;
  EXPECT_FALSE(p.IsPaid());
  const auto text = *rec::ToJson(p);
  // Searching backwards from position 0 can only match at the start, which makes this a prefix
  // test.
  EXPECT_EQ(text.rfind(R"({"id":"0123456789abcdef01234567","name":"Base","description":"",)", 0),
            0u)
      << text;
  EXPECT_NE(text.find(R"(],"vods":[],"serials":null,"streams_version":11,"vods_version":0,)"
                      R"("serials_version":0})"),
            std::string::npos)
      << text;

  // The package decoder reads the package part only.
  auto back = rec::FromJson<OttPackageInfo>(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->name, "Base");
  // The text held one stream, yet the list comes back as never set.
  EXPECT_TRUE(back->streams.IsNull());
  auto bad = rec::FromJson<OttPackageInfo>(R"({"id":"x"})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "package name is required");
  // One default price entry is enough to make the package paid; the list's presence counts here,
  // not an amount.
  p.prices = {brivkit::front::PriceEntry{}};
  EXPECT_TRUE(p.IsPaid());
}

}  // namespace
}  // namespace brivkit_models::front::player
