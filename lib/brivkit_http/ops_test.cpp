// The administration, server and media operations, one table row each: what goes out (method,
// target, body), what comes back from a scripted node reply, and the error texts of each
// operation's style.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "lib/brivkit_http/brivane.h"
#include "lib/brivkit_http/test_client.h"
#include "lib/platform/record/json.h"
#include "tests/support/fake_node/fake_node.h"

namespace brivkit_http {
namespace {

namespace httpclient = platform::httpclient;
namespace pub = public_;
namespace json = boost::json;
using fake_node::FakeNode;
using fake_node::Reply;

// A result as one text: "ok" for success alone, the raw bytes, the text, or the record's JSON;
// the error text on failure.
template <class T>
std::string Show(const platform::Result<T>& r) {
  if (!r) return "error: " + r.error().message();
  if constexpr (std::is_void_v<T>) {
    return "ok";
  } else if constexpr (std::is_same_v<T, rec::RawJson>) {
    return r->bytes;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return *r;
  } else {
    auto text = rec::ToJson(*r);
    return text ? *text : "unencodable: " + text.error().message();
  }
}

std::string Envelope(std::string_view data) { return fmt::format(R"({{"data":{}}})", data); }

std::string First(const json::array& items) { return json::serialize(items.at(0)); }

// Fixture records the node would send, from the fake node's catalogue.
struct Fixtures {
  std::string catchup, season, serial, machine;
  Fixtures() {
    const auto c = fake_node::DefaultCatalogue();
    catchup = First(c.catchups);
    season = First(c.seasons);
    serial = First(c.serials);
    json::object m = c.server_stats.at("runtime").as_object();
    m["created_date"] = 1700000000000;
    machine = json::serialize(m);
  }
};

brivkit::media::InputUri Input() {
  brivkit::media::InputUri in;
  in.id = 7;
  in.uri = "udp://239.0.0.1:1234";
  return in;
}
brivkit::media::OutputUri Output() {
  brivkit::media::OutputUri out;
  out.id = 3;
  out.uri = "http://cdn/out.m3u8";
  return out;
}

class OpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = testing::StartFakeNode();
    ASSERT_TRUE(node_);
    client_ = testing::TestHttpClient();
  }
  Brivane Make(std::string endpoint = {}) {
    return Brivane(endpoint.empty() ? node_->base_url() : endpoint, std::nullopt, std::nullopt,
                   std::nullopt, std::nullopt, client_);
  }

  std::unique_ptr<FakeNode> node_;
  std::shared_ptr<httpclient::Client> client_;
};

using Op = std::function<std::string(const Brivane&)>;

struct Row {
  std::string name;
  Op call;
  std::string method, target, body;  // what the node receives
  std::string reply_data;            // the "data" the node answers with
  std::string result;                // what the operation returns
  // The operation's texts: {} stands for the endpoint.
  std::string exec_text;  // "failed to execute HTTP request for X" / "... to {}<path>"
  std::string api_text;   // "X API error" / "API error from <path> (status 404)"
};

const char* const kId = "a/b?c";  // must stay one segment
const char* const kIdEscaped = "a%2Fb%3Fc";
const char* const kRawItem = "{ \"id\" : \"x\",\n  \"n\":1 }";  // white space kept

std::string ExecFor(std::string_view name) {
  return fmt::format("failed to execute HTTP request for {}", name);
}
std::string ApiFor(std::string_view name) { return fmt::format("{} API error", name); }
std::string ExecTo(std::string_view path) {
  return fmt::format("failed to execute HTTP request to {{}}{}", path);
}
std::string ApiFrom(std::string_view path) {
  return fmt::format("API error from {} (status 404)", path);
}

// The page row of a content resource, for the query {5, 10, "N&x", false, "G r"}.
void AddPage(std::vector<Row>& rows, std::string_view root, std::string_view noun,
             std::string_view page_list, std::string page_item, bool group) {
  const std::string r(root);
  const std::string n(noun);
  const std::string page_data = fmt::format(
      R"({{"count":1,"version":2,"limit":10,"offset":5,"{}":[{}]}})", page_list, page_item);
  const std::string page_name = "Paginate" + n + "s";
  auto page = [page_name](const Brivane& b) -> std::string {
    const brivkit::ott::PageQuery q{5, 10, "N&x", false, "G r"};
    if (page_name == "PaginateLives") return Show(b.PaginateLives(q));
    if (page_name == "PaginateVods") return Show(b.PaginateVods(q));
    if (page_name == "PaginateEpisodes") return Show(b.PaginateEpisodes(q));
    if (page_name == "PaginateCatchups") return Show(b.PaginateCatchups(q));
    if (page_name == "PaginateSeasons") return Show(b.PaginateSeasons(q));
    return Show(b.PaginateSerials(q));
  };
  const std::string query =
      std::string("?offset=5&limit=10&name=N%26x&visible=false") + (group ? "&group=G%20r" : "");
  rows.push_back({page_name, page, "GET", r + query, "", page_data, "", ExecFor(page_name),
                  ApiFor(page_name)});
}

std::vector<Row> Rows() {
  const Fixtures f;
  const std::string raw(kRawItem);
  const std::string id(kIdEscaped);
  std::vector<Row> rows = {
      // --- content administration: raw get, add, edit, remove, start
      {"GetLiveAsJSON", [](const Brivane& b) { return Show(b.GetLiveAsJSON(kId)); }, "GET",
       "/server/db/lives/" + id, "", raw, raw, ExecFor("GetLiveAsJSON"), ApiFor("GetLiveAsJSON")},
      {"AddLive", [](const Brivane& b) { return Show(b.AddLive(R"({"name":"L"})")); }, "POST",
       "/server/db/lives", R"({"name":"L"})", raw, raw, ExecFor("AddLive"), ApiFor("AddLive")},
      {"EditLive", [](const Brivane& b) { return Show(b.EditLive(kId, "{ }")); }, "PUT",
       "/server/db/lives/" + id, "{ }", raw, raw, ExecFor("EditLive"), ApiFor("EditLive")},
      {"RemoveLive", [](const Brivane& b) { return Show(b.RemoveLive(kId)); }, "DELETE",
       "/server/db/lives/" + id, "", raw, raw, ExecFor("RemoveLive"), ApiFor("RemoveLive")},
      {"StartLive", [](const Brivane& b) { return Show(b.StartLive(kId)); }, "GET",
       "/server/db/lives/" + id + "/start", "", R"({"ignored":1})", "{}", ExecFor("StartLive"),
       ApiFor("StartLive")},
      {"GetVodAsJSON", [](const Brivane& b) { return Show(b.GetVodAsJSON(kId)); }, "GET",
       "/server/db/vods/" + id, "", raw, raw, ExecFor("GetVodAsJSON"), ApiFor("GetVodAsJSON")},
      {"AddVod", [](const Brivane& b) { return Show(b.AddVod("not json")); }, "POST",
       "/server/db/vods", "not json", raw, raw, ExecFor("AddVod"), ApiFor("AddVod")},
      {"EditVod", [](const Brivane& b) { return Show(b.EditVod(kId, "{}")); }, "PUT",
       "/server/db/vods/" + id, "{}", raw, raw, ExecFor("EditVod"), ApiFor("EditVod")},
      {"RemoveVod", [](const Brivane& b) { return Show(b.RemoveVod(kId)); }, "DELETE",
       "/server/db/vods/" + id, "", "null", "null", ExecFor("RemoveVod"), ApiFor("RemoveVod")},
      {"StartVod", [](const Brivane& b) { return Show(b.StartVod(kId)); }, "GET",
       "/server/db/vods/" + id + "/start", "", "null", "{}", ExecFor("StartVod"),
       ApiFor("StartVod")},
      {"GetEpisodeAsJSON", [](const Brivane& b) { return Show(b.GetEpisodeAsJSON(kId)); }, "GET",
       "/server/db/episodes/" + id, "", raw, raw, ExecFor("GetEpisodeAsJSON"),
       ApiFor("GetEpisodeAsJSON")},
      {"AddEpisode", [](const Brivane& b) { return Show(b.AddEpisode("[1]")); }, "POST",
       "/server/db/episodes", "[1]", raw, raw, ExecFor("AddEpisode"), ApiFor("AddEpisode")},
      {"EditEpisode", [](const Brivane& b) { return Show(b.EditEpisode(kId, "{}")); }, "PUT",
       "/server/db/episodes/" + id, "{}", raw, raw, ExecFor("EditEpisode"), ApiFor("EditEpisode")},
      {"RemoveEpisode", [](const Brivane& b) { return Show(b.RemoveEpisode(kId)); }, "DELETE",
       "/server/db/episodes/" + id, "", raw, raw, ExecFor("RemoveEpisode"),
       ApiFor("RemoveEpisode")},
      {"StartEpisode", [](const Brivane& b) { return Show(b.StartEpisode(kId)); }, "GET",
       "/server/db/episodes/" + id + "/start", "", "{}", "{}", ExecFor("StartEpisode"),
       ApiFor("StartEpisode")},
      {"AddCatchup", [](const Brivane& b) { return Show(b.AddCatchup("{}")); }, "POST",
       "/server/db/catchups", "{}", raw, raw, ExecFor("AddCatchup"), ApiFor("AddCatchup")},
      {"EditCatchup", [](const Brivane& b) { return Show(b.EditCatchup(kId, "{}")); }, "PUT",
       "/server/db/catchups/" + id, "{}", raw, raw, ExecFor("EditCatchup"), ApiFor("EditCatchup")},
      {"RemoveCatchup", [](const Brivane& b) { return Show(b.RemoveCatchup(kId)); }, "DELETE",
       "/server/db/catchups/" + id, "", raw, raw, ExecFor("RemoveCatchup"),
       ApiFor("RemoveCatchup")},
      {"StartCatchup", [](const Brivane& b) { return Show(b.StartCatchup(kId)); }, "GET",
       "/server/db/catchups/" + id + "/start", "", "{}", "{}", ExecFor("StartCatchup"),
       ApiFor("StartCatchup")},
      {"AddSeason", [](const Brivane& b) { return Show(b.AddSeason("{}")); }, "POST",
       "/server/db/seasons", "{}", raw, raw, ExecFor("AddSeason"), ApiFor("AddSeason")},
      {"EditSeason", [](const Brivane& b) { return Show(b.EditSeason(kId, "{}")); }, "PUT",
       "/server/db/seasons/" + id, "{}", raw, raw, ExecFor("EditSeason"), ApiFor("EditSeason")},
      {"RemoveSeason", [](const Brivane& b) { return Show(b.RemoveSeason(kId)); }, "DELETE",
       "/server/db/seasons/" + id, "", raw, raw, ExecFor("RemoveSeason"), ApiFor("RemoveSeason")},
      {"GetSeasonEpisodesAsJSON",
       [](const Brivane& b) { return Show(b.GetSeasonEpisodesAsJSON(kId)); }, "GET",
       "/server/db/seasons/" + id + "/episodes", "", R"([{"b":2},{"a":1}])", R"([{"b":2},{"a":1}])",
       ExecFor("GetSeasonEpisodesAsJSON"), ApiFor("GetSeasonEpisodesAsJSON")},
      {"AddSerial", [](const Brivane& b) { return Show(b.AddSerial("{}")); }, "POST",
       "/server/db/serials", "{}", raw, raw, ExecFor("AddSerial"), ApiFor("AddSerial")},
      {"EditSerial", [](const Brivane& b) { return Show(b.EditSerial(kId, "{}")); }, "PUT",
       "/server/db/serials/" + id, "{}", raw, raw, ExecFor("EditSerial"), ApiFor("EditSerial")},
      {"RemoveSerial", [](const Brivane& b) { return Show(b.RemoveSerial(kId)); }, "DELETE",
       "/server/db/serials/" + id, "", raw, raw, ExecFor("RemoveSerial"), ApiFor("RemoveSerial")},
      {"SyncCatchupsAndPrograms",
       [](const Brivane& b) {
         brivkit::media::ProgramInfo p;
         p.channel = "c1";
         p.start = 1;
         p.stop = 2;
         p.title = "News";
         return Show(b.SyncCatchupsAndPrograms({p}));
       },
       "POST", "/media/stream/catchup",
       R"({"Programs":[{"channel":"c1","start":1,"stop":2,"title":"News"}]})", "", "ok",
       ExecFor("SyncCatchupsAndPrograms"), ApiFor("SyncCatchupsAndPrograms")},

      // --- node information (path-named)
      {"GetInfo", [](const Brivane& b) { return Show(b.GetInfo()); }, "GET", "/server/info", "",
       R"({"hls_host":"h","vods_host":"v","cods_host":"c","proxy_host":"p","fallback_logo":"l","fallback_preview":"pr","fallback_background":"b","fallback_trailer":"t"})",
       R"({"hls_host":"h","vods_host":"v","cods_host":"c","proxy_host":"p","fallback_logo":"l","fallback_preview":"pr","fallback_background":"b","fallback_trailer":"t"})",
       ExecTo("/server/info"), ApiFrom("/server/info")},
      {"GetMediaInfo", [](const Brivane& b) { return Show(b.GetMediaInfo()); }, "GET",
       "/media/info", "", R"({"hls_directory":"/h","vods_directory":"/v"})",
       R"({"hls_directory":"/h","vods_directory":"/v","cods_directory":"","proxy_directory":""})",
       ExecTo("/media/info"), ApiFrom("/media/info")},
      {"GetVersion", [](const Brivane& b) { return Show(b.GetVersion()); }, "GET",
       "/server/version", "", R"({"version":{"project":"node","version":"1.2.3"}})",
       R"({"version":{"project":"node","version":"1.2.3"}})", ExecTo("/server/version"),
       ApiFrom("/server/version")},
      {"GetNodeProject", [](const Brivane& b) { return Show(b.GetNodeProject("n1.example")); },
       "POST", "/server/node_project", R"({"host":"n1.example"})", R"({"project":"node"})",
       R"({"project":"node"})", ExecTo("/server/node_project"), ApiFrom("/server/node_project")},

      // --- content and tokens (named)
      {"GetContent", [](const Brivane& b) { return Show(b.GetContent()); }, "GET",
       "/server/db/content", "",
       fmt::format(R"({{"streams":[{{"s":1}}],"streams_version":1,"catchups":[{}],"vods":[],)"
                   R"("episodes":[{{"e":1}}],"seasons":[{}],"serials":[{}],"serials_version":6}})",
                   f.catchup, f.season, f.serial),
       "", ExecFor("GetContent"), ApiFor("GetContent")},
      {"GetOttContentRaw", [](const Brivane& b) { return Show(b.GetOttContentRaw(true)); }, "GET",
       "/server/db/ott?visible=true", "",
       fmt::format(R"({{"streams":[{{"s":1}}],"vods":[{{"v":1}}],"serials":[{}]}})", f.serial), "",
       ExecFor("GetOttContentRaw"), ApiFor("GetOttContentRaw")},
      {"GetOttContentRaw all",
       [](const Brivane& b) { return Show(b.GetOttContentRaw(std::nullopt)); }, "GET",
       "/server/db/ott", "", "{}",
       R"({"streams":[],"streams_version":0,"vods":[],"vods_version":0,"serials":[],"serials_version":0})",
       ExecFor("GetOttContentRaw"), ApiFor("GetOttContentRaw")},
      {"GetContentToken", [](const Brivane& b) { return Show(b.GetContentToken()); }, "GET",
       "/server/stream/token", "", R"("tok-1")", "tok-1", ExecFor("GetContentToken"),
       ApiFor("GetContentToken")},
      {"GetContentTokenByIP ttl",
       [](const Brivane& b) { return Show(b.GetContentTokenByIP("10.0.0.1", 30)); }, "POST",
       "/server/stream/token", R"({"ip":"10.0.0.1","ttl":30})", R"("tok-2")", "tok-2",
       ExecFor("GetContentTokenByIP"), ApiFor("GetContentTokenByIP")},
      {"GetContentTokenByIP no ttl",
       [](const Brivane& b) { return Show(b.GetContentTokenByIP("", 0)); }, "POST",
       "/server/stream/token", R"({"ip":""})", R"("t")", "t", ExecFor("GetContentTokenByIP"),
       ApiFor("GetContentTokenByIP")},
      {"GetContentTokenByIP negative ttl",
       [](const Brivane& b) { return Show(b.GetContentTokenByIP("1.2.3.4", -5)); }, "POST",
       "/server/stream/token", R"({"ip":"1.2.3.4"})", R"("t")", "t", ExecFor("GetContentTokenByIP"),
       ApiFor("GetContentTokenByIP")},
      {"GetSnapshots", [](const Brivane& b) { return Show(b.GetSnapshots()); }, "GET",
       "/server/db/snapshot/list", "", fmt::format(R"({{"snapshots":[{}]}})", f.machine), "",
       ExecFor("GetSnapshots"), ApiFor("GetSnapshots")},
      {"GetSnapshot", [](const Brivane& b) { return Show(b.GetSnapshot(kId)); }, "GET",
       "/server/db/snapshot/" + id, "", f.machine, "", ExecFor("GetSnapshot"),
       ApiFor("GetSnapshot")},

      // --- files, folders, buckets
      {"RemoveVideo", [](const Brivane& b) { return Show(b.RemoveVideo("/v/a.mp4")); }, "POST",
       "/server/video/remove", R"({"path":"/v/a.mp4"})", R"({"path":"/v/a.mp4"})",
       R"({"path":"/v/a.mp4"})", ExecFor("RemoveVideo"), ApiFor("RemoveVideo")},
      {"ScanFolder", [](const Brivane& b) { return Show(b.ScanFolder("/d", {{"mp4"}})); }, "POST",
       "/media/folder/scan", R"({"directory":"/d","extensions":["mp4"]})",
       R"({"files":["/d/a.mp4"]})", R"({"files":["/d/a.mp4"]})", ExecFor("ScanFolder"),
       ApiFor("ScanFolder")},
      {"ScanFolder no extensions",
       [](const Brivane& b) { return Show(b.ScanFolder("/d", std::nullopt)); }, "POST",
       "/media/folder/scan", R"({"directory":"/d","extensions":null})", R"({"files":[]})",
       R"({"files":[]})", ExecFor("ScanFolder"), ApiFor("ScanFolder")},
      {"MountBucket", [](const Brivane& b) { return Show(b.MountBucket("n", "/p", "k", "s")); },
       "POST", "/media/s3bucket/mount", R"({"name":"n","path":"/p","key":"k","secret":"s"})",
       R"({"extra":1})", "{}", ExecFor("MountBucket"), ApiFor("MountBucket")},
      {"UnmountBucket", [](const Brivane& b) { return Show(b.UnmountBucket("/p")); }, "POST",
       "/media/s3bucket/unmount", R"({"path":"/p"})", "null", "{}", ExecFor("UnmountBucket"),
       ApiFor("UnmountBucket")},
      {"GetMountedBuckets", [](const Brivane& b) { return Show(b.GetMountedBuckets()); }, "GET",
       "/media/s3bucket/list", "", R"({"data":[{"path":"/p","name":"n"}]})",
       R"({"data":[{"path":"/p","name":"n"}]})", ExecFor("GetMountedBuckets"),
       ApiFor("GetMountedBuckets")},

      // --- probes and stream control
      {"StartStream", [](const Brivane& b) { return Show(b.StartStream("{ \"id\":1 }")); }, "POST",
       "/media/stream/start", "{ \"id\":1 }", "{}", "{}", ExecFor("StartStream"),
       ApiFor("StartStream")},
      {"StopStream", [](const Brivane& b) { return Show(b.StopStream(kId, false)); }, "POST",
       "/media/stream/stop", R"({"id":"a/b?c","force":false})", "{}", "{}", ExecFor("StopStream"),
       ApiFor("StopStream")},
      {"CleanStream", [](const Brivane& b) { return Show(b.CleanStream("x")); }, "POST",
       "/media/stream/clean", "x", "{}", "{}", ExecFor("CleanStream"), ApiFor("CleanStream")},
      {"RestartStream", [](const Brivane& b) { return Show(b.RestartStream("s1")); }, "POST",
       "/media/stream/restart", R"({"id":"s1"})", "{}", "{}", ExecFor("RestartStream"),
       ApiFor("RestartStream")},
      {"ChangeInputSource", [](const Brivane& b) { return Show(b.ChangeInputSource("s1", 2)); },
       "POST", "/media/stream/change_source", R"({"id":"s1","channel_id":2})", "{}", "{}",
       ExecFor("ChangeInputSource"), ApiFor("ChangeInputSource")},
      {"StreamConfig", [](const Brivane& b) { return Show(b.StreamConfig(kId)); }, "GET",
       "/media/stream/" + id + "/config", "", R"({"config":{"id":"s1"}})",
       R"({"config":{"id":"s1"}})", ExecFor("StreamConfig"), ApiFor("StreamConfig")},
      {"StreamLogs elsewhere", [](const Brivane& b) { return Show(b.StreamLogs(kId)); }, "GET",
       "/media/stream/" + id + "/logs", "", R"({"logs":"x"})", R"({"config":null})",
       ExecFor("StreamLogs"), ApiFor("StreamLogs")},
      {"InjectMasterSourceStream",
       [](const Brivane& b) { return Show(b.InjectMasterSourceStream("s1", Input())); }, "POST",
       "/media/stream/inject_master_source",
       R"({"id":"s1","url":{"id":7,"uri":"udp://239.0.0.1:1234"}})", "{}", "{}",
       ExecFor("InjectMasterSourceStream"), ApiFor("InjectMasterSourceStream")},
      {"RemoveMasterSourceStream",
       [](const Brivane& b) { return Show(b.RemoveMasterSourceStream("s1", Input())); }, "POST",
       "/media/stream/remove_master_source",
       R"({"id":"s1","url":{"id":7,"uri":"udp://239.0.0.1:1234"}})", "{}", "{}",
       ExecFor("RemoveMasterSourceStream"), ApiFor("RemoveMasterSourceStream")},
      {"AddOutputToStream",
       [](const Brivane& b) { return Show(b.AddOutputToStream("s1", Output())); }, "POST",
       "/media/stream/add_output", R"({"id":"s1","url":{"id":3,"uri":"http://cdn/out.m3u8"}})",
       R"({"output_id":18446744073709551615})", R"({"output_id":18446744073709551615})",
       ExecFor("AddOutputToStream"), ApiFor("AddOutputToStream")},
      {"RemoveOutputFromStream",
       [](const Brivane& b) { return Show(b.RemoveOutputFromStream("s1", 9)); }, "POST",
       "/media/stream/remove_output", R"({"id":"s1","output_id":9})", "{}", "{}",
       ExecFor("RemoveOutputFromStream"), ApiFor("RemoveOutputFromStream")},

      // --- statistics and balances
      {"GetMediaBalance", [](const Brivane& b) { return Show(b.GetMediaBalance()); }, "GET",
       "/media/balance", "", R"({"balance":1.5,"speed":2})", "", ExecFor("GetMediaBalance"),
       ApiFor("GetMediaBalance")},
      {"GetServerBalance", [](const Brivane& b) { return Show(b.GetServerBalance()); }, "GET",
       "/server/balance", "", R"({"balance":1.5,"speed":2})", "", ExecFor("GetServerBalance"),
       ApiFor("GetServerBalance")},
      {"GetStreamStats null", [](const Brivane& b) { return Show(b.GetStreamStats(kId)); }, "GET",
       "/media/stream/" + id + "/stats", "", R"({"statistic":null})", R"({"statistic":null})",
       ExecFor("GetStreamStats"), ApiFor("GetStreamStats")},
      {"GetStreamsStats", [](const Brivane& b) { return Show(b.GetStreamsStats()); }, "GET",
       "/media/streams_stats", "", R"({"statistics":[]})", R"({"statistics":[]})",
       ExecFor("GetStreamsStats"), ApiFor("GetStreamsStats")},

      // --- movie-database look-ups (named build text, path-named otherwise)
      {"SearchMovies",
       [](const Brivane& b) {
         return Show(b.SearchMovies({"Dune", "l", "b", "en"}));
       },
       "POST", "/server/tmdb/search/movies",
       R"({"text":"Dune","stream_logo_url":"l","background_url":"b","language":"en"})",
       R"({"movies":[{"id":1,"title":"Dune","vote_average":7.5,"popularity":1.25}]})", "",
       ExecTo("/server/tmdb/search/movies"), ApiFrom("/server/tmdb/search/movies")},
      {"GetMovieByID",
       [](const Brivane& b) {
         return Show(b.GetMovieByID(42, {"l", "b"}));
       },
       "POST", "/server/tmdb/search/movies/42", R"({"stream_logo_url":"l","background_url":"b"})",
       R"({"movie":{"id":42}})", "", ExecTo("/server/tmdb/search/movies/42"),
       ApiFrom("/server/tmdb/search/movies/42")},
      {"SearchSerials",
       [](const Brivane& b) {
         pub::SerialInfoRequest r;
         r.text = "Lights";
         return Show(b.SearchSerials(r));
       },
       "POST", "/server/tmdb/search/serials",
       R"({"text":"Lights","stream_logo_url":"","background_url":"","language":""})",
       R"({"serials":[{"id":5,"name":"Lights"}]})", "", ExecTo("/server/tmdb/search/serials"),
       ApiFrom("/server/tmdb/search/serials")},
      {"GetSerialByID", [](const Brivane& b) { return Show(b.GetSerialByID(42, {})); }, "POST",
       "/server/tmdb/search/serial/42", R"({"stream_logo_url":"","background_url":""})",
       R"({"serial":{"id":42}})", "", ExecTo("/server/tmdb/search/serial/42"),
       ApiFrom("/server/tmdb/search/serial/42")},
      {"SearchEpisodes under episodes", [](const Brivane& b) { return Show(b.SearchEpisodes({})); },
       "POST", "/server/tmdb/search/episodes",
       R"({"text":"","stream_logo_url":"","background_url":"","language":""})",
       R"({"episodes":[{"id":1}]})", "[]", ExecTo("/server/tmdb/search/episodes"),
       ApiFrom("/server/tmdb/search/episodes")},
      {"GetEpisodeByID", [](const Brivane& b) { return Show(b.GetEpisodeByID(7, {})); }, "POST",
       "/server/tmdb/search/episodes/7", R"({"stream_logo_url":"","background_url":""})",
       R"({"movie":{"id":7,"episode_number":2}})", "", ExecTo("/server/tmdb/search/episodes/7"),
       ApiFrom("/server/tmdb/search/episodes/7")},
  };
  AddPage(rows, "/server/db/lives", "Live", "streams", R"({"s" : 1})", true);
  AddPage(rows, "/server/db/vods", "Vod", "vods", R"({"v":1})", true);
  AddPage(rows, "/server/db/episodes", "Episode", "episodes", "{}", true);
  AddPage(rows, "/server/db/catchups", "Catchup", "catchups", f.catchup, true);
  AddPage(rows, "/server/db/seasons", "Season", "seasons", f.season, false);
  AddPage(rows, "/server/db/serials", "Serial", "serials", f.serial, true);
  return rows;
}

TEST_F(OpsTest, EachOperationSendsItsRequestAndReturnsItsData) {
  const Brivane b = Make();
  for (const Row& row : Rows()) {
    node_->ClearRequests();
    node_->Script("", Reply{.body = row.reply_data.empty() ? "{}" : Envelope(row.reply_data)});
    const std::string got = row.call(b);
    if (row.result.empty()) {
      EXPECT_FALSE(got.starts_with("error:")) << row.name << ": " << got;
    } else {
      EXPECT_EQ(got, row.result) << row.name;
    }
    const auto r = node_->LastRequest();
    ASSERT_TRUE(r) << row.name;
    EXPECT_EQ(r->method, row.method) << row.name;
    EXPECT_EQ(r->target, row.target) << row.name;
    EXPECT_EQ(r->body, row.body) << row.name;
    if (row.method == "POST" || row.method == "PUT") {
      EXPECT_EQ(r->Header("Content-Type"), "application/json") << row.name;
    }
  }
}

TEST_F(OpsTest, EachOperationNamesItselfInItsReplyAndExecuteTexts) {
  const Brivane b = Make();
  node_->Script("", Reply{.status = 404, .body = R"({"error":{"code":404,"message":"gone"}})"});
  for (const Row& row : Rows()) {
    EXPECT_EQ(row.call(b), "error: " + row.api_text + ": HTTP 404 Not Found: {404 gone}")
        << row.name;
  }
  // Nothing listens on a port the fake node held and gave up.
  int port = 0;
  {
    auto gone = FakeNode::Start();
    ASSERT_TRUE(gone);
    port = (*gone)->port();
  }
  const std::string endpoint = fmt::format("http://127.0.0.1:{}", port);
  const Brivane down = Make(endpoint);
  for (const Row& row : Rows()) {
    const std::string got = row.call(down);
    const std::string want = "error: " + fmt::format(fmt::runtime(row.exec_text), endpoint) + ": ";
    EXPECT_TRUE(got.starts_with(want)) << row.name << ": " << got;
  }
}

TEST_F(OpsTest, BuildFailuresInEachStyle) {
  const Brivane b = Make("http://bad host");
  const struct {
    const char* name;
    std::string got, want_prefix;
  } cases[] = {
      {"named", Show(b.GetContent()),
       "error: failed to create HTTP request for GetContent: failed to create HTTP GET request: "},
      {"named-bare", Show(b.ScanFolder("/d", std::nullopt)),
       "error: failed to create HTTP request for ScanFolder: failed to create HTTP POST "
       "request: "},
      {"content", Show(b.RemoveLive("x")),
       "error: failed to create HTTP request for RemoveLive: failed to create HTTP DELETE "
       "request: "},
      {"exchange", Show(b.StopStream("s", true)), "error: failed to create HTTP POST request: "},
      {"exchange get", Show(b.StreamLogs("s")), "error: failed to create HTTP GET request: "},
      {"path", Show(b.GetInfo()),
       "error: failed to create HTTP request for /server/info: failed to create HTTP GET "
       "request: "},
      {"search", Show(b.SearchMovies({})),
       "error: failed to create HTTP request for SearchMovies: failed to create HTTP POST "
       "request: "},
      {"look-up", Show(b.GetSerialByID(42, {})),
       "error: failed to create HTTP request for GetSerialByID: failed to create HTTP POST "
       "request: "},
  };
  for (const auto& c : cases)
    EXPECT_TRUE(c.got.starts_with(c.want_prefix)) << c.name << ": " << c.got;
}

TEST_F(OpsTest, PathStyleTextsCarryTheReplyStatus) {
  const Brivane b = Make();
  // A 2xx reply that does not decode reports its own 2xx status.
  node_->Script("", Reply{.status = 201, .body = R"({"data":{"hls_host":5,"movie":5}})"});
  EXPECT_TRUE(Show(b.GetInfo()).starts_with("error: API error from /server/info (status 201): "));
  EXPECT_TRUE(
      Show(b.GetMovieByID(3, {}))
          .starts_with("error: API error from /server/tmdb/search/movies/3 (status 201): "));
}

TEST_F(OpsTest, RawAndEmptyReplyEdges) {
  const Brivane b = Make();
  const struct {
    const char* name;
    std::string body;
    std::function<std::string()> call;
    std::string want;
  } cases[] = {
      {"remove without data", "{}", [&] { return Show(b.RemoveVod("v")); }, ""},
      {"get keeps member order and blanks", R"({"x":1,"data":{"b" :1,  "a":[ 1 ]}})",
       [&] { return Show(b.GetLiveAsJSON("l")); }, R"({"b" :1,  "a":[ 1 ]})"},
      {"start with text data", R"({"data":"no"})", [&] { return Show(b.StartLive("l")); },
       "error: StartLive API error: "},
      {"start with list data", R"({"data":[1]})", [&] { return Show(b.StartVod("v")); },
       "error: StartVod API error: "},
      {"start with number data", R"({"data":1})", [&] { return Show(b.RestartStream("s")); },
       "error: RestartStream API error: "},
      {"start without data", R"({})", [&] { return Show(b.StartCatchup("c")); }, "{}"},
      {"sync with any object", R"({"whatever":[1,2]})",
       [&] { return Show(b.SyncCatchupsAndPrograms({})); }, "ok"},
      {"sync with null", "null", [&] { return Show(b.SyncCatchupsAndPrograms({})); }, "ok"},
      {"sync with empty body", "", [&] { return Show(b.SyncCatchupsAndPrograms({})); },
       "error: SyncCatchupsAndPrograms API error: "},
      {"buckets under one data", R"({"data":[{"path":"/p","name":"n"}]})",
       [&] { return Show(b.GetMountedBuckets()); }, "error: GetMountedBuckets API error: "},
      {"page with a bad catch-up", R"({"data":{"catchups":[{"name":"no id"}]}})",
       [&] {
         return Show(b.PaginateCatchups({0, -1, {}, {}, {}}));
       },
       "error: PaginateCatchups API error: "},
  };
  for (const auto& c : cases) {
    node_->Script("", Reply{.body = c.body});
    const std::string got = c.call();
    if (c.want.starts_with("error: ")) {
      EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

// The fake node runs the node's own checks on command bodies: what the client sends with an
// empty required field comes back as the node's 400 inside the operation's reply text.
TEST_F(OpsTest, EmptyRequiredFieldsComeBackAsTheNodesError) {
  const Brivane b = Make();
  auto refused = [](std::string_view style_text, std::string_view check) {
    return fmt::format("error: {}: HTTP 400 Bad Request: {{400 {}}}", style_text, check);
  };
  const struct {
    const char* name;
    std::string got, want;
  } cases[] = {
      {"stop", Show(b.StopStream("", false)), refused("StopStream API error", "id can't be empty")},
      {"stop ok", Show(b.StopStream("s1", false)), "{}"},
      {"restart", Show(b.RestartStream("")),
       refused("RestartStream API error", "id can't be empty")},
      {"remove video", Show(b.RemoveVideo("")),
       refused("RemoveVideo API error", "path can't be empty")},
      {"unmount", Show(b.UnmountBucket("")),
       refused("UnmountBucket API error", "path can't be empty")},
      {"mount blank name", Show(b.MountBucket("  ", "/p", "k", "s")),
       refused("MountBucket API error", "name cannot be empty or whitespace only")},
      {"mount blank path passes", Show(b.MountBucket("n", "  ", "k", "s")), "{}"},
      {"mount no secret", Show(b.MountBucket("n", "/p", "k", "")),
       refused("MountBucket API error", "secret can't be empty")},
      {"scan no directory", Show(b.ScanFolder("", std::vector<std::string>{})),
       refused("ScanFolder API error", "directory can't be empty")},
      {"scan empty extension", Show(b.ScanFolder("/d", {{"mp4", ""}})),
       refused("ScanFolder API error", "extensions can't be empty")},
      {"scan extensions null", Show(b.ScanFolder("/d", std::nullopt)),
       refused("ScanFolder API error", "extensions field required")},
      {"change source", Show(b.ChangeInputSource("", 1)),
       refused("ChangeInputSource API error", "id can't be empty")},
      {"inject", Show(b.InjectMasterSourceStream("", Input())),
       refused("InjectMasterSourceStream API error", "id can't be empty")},
      {"search", Show(b.SearchMovies({"", "l", "b", "en"})),
       refused("API error from /server/tmdb/search/movies (status 400)", "invalid text")},
      {"search serials", Show(b.SearchSerials({})),
       refused("API error from /server/tmdb/search/serials (status 400)", "invalid text")},
      {"empty host passes", Show(b.GetNodeProject("")), R"({"project":"media-node"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

class TempFile {
 public:
  explicit TempFile(std::string_view content) {
    path_ = (std::filesystem::temp_directory_path() /
             fmt::format("upload-{}-{}.mp4", ::getpid(), counter_++))
                .string();
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~TempFile() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  std::string path_;
};

TEST_F(OpsTest, UploadFileSendsOneFilePart) {
  const Brivane b = Make();
  const std::string content("abc\0\r\n--def", 12);
  TempFile file(content);
  node_->Script("/server/video/upload",
                Reply{.body = R"({"data":{"info":{},"path":"/stored/a.mp4"}})"});
  auto r = b.UploadFile(file.path());
  const auto req = node_->LastRequest();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->method, "POST");
  EXPECT_EQ(req->target, "/server/video/upload");
  const std::string type = req->Header("Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=")) << type;
  const std::string boundary = type.substr(type.find('=') + 1);
  const std::string base = std::filesystem::path(file.path()).filename().string();
  EXPECT_EQ(req->body, "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + base +
                           "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content +
                           "\r\n--" + boundary + "--\r\n");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->path, "/stored/a.mp4");

  node_->Script("/server/video/upload", Reply{.status = 500, .body = "oops"});
  EXPECT_TRUE(Show(b.UploadFile(file.path()))
                  .starts_with("error: uploadFileFromReader API error: HTTP 500 Internal Server "
                               "Error (failed to decode error response: "));
}

TEST_F(OpsTest, UploadFileThatCannotBeReadSendsNothing) {
  const Brivane b = Make();
  node_->ClearRequests();
  EXPECT_EQ(Show(b.UploadFile("/no/such/file.mp4")),
            "error: failed to open file /no/such/file.mp4: No such file or directory");
  // A directory opens but cannot be read: a failed copy.
  const std::string dir = std::filesystem::temp_directory_path().string();
  EXPECT_EQ(Show(b.UploadFile(dir)), "error: failed to copy file " + dir + ": Is a directory");
  EXPECT_TRUE(node_->Requests().empty());
}

}  // namespace
}  // namespace brivkit_http
