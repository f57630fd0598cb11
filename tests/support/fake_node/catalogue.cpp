// The fixture catalogue of the fake media node: small, but with every relation the server
// reads (groups, hidden items, a channel's catch-ups, a serial's seasons, a season's episodes).
#include <fmt/format.h>
#include <boost/json.hpp>

#include "tests/support/fake_node/fake_node.h"

namespace fake_node {

namespace {

// Records refer to each other by id: a catch-up names its stream in "parent", a serial lists its
// seasons and a season its episodes, so renaming an id means changing both ends. The figures in
// "db_stats" are written by hand: each count equals the length of its array, hidden items
// included, and each version equals the newest created_date in it, for example 3 and 1700000002000
// for "vods". Adding a record means updating them too. The raw string ends at the first closing
// parenthesis followed by a quote, so no text value may end in a parenthesis.
constexpr const char* kCatalogue = R"({
  "streams": [
    {"id": "live-news", "name": "News 24", "type": 0, "visible": true, "iarc": 0,
     "groups": ["News"], "tvg_id": "news24", "tvg_name": "News 24", "tvg_logo":
     "http://cdn.example/logo/news.png", "archive": true, "description": "All day news",
     "output": [{"id": 1, "uri": "http://cdn.example/news/master.m3u8"}],
     "created_date": 1700000000000},
    {"id": "live-sport", "name": "Sport One", "type": 0, "visible": true, "iarc": 12,
     "groups": ["Sport"], "output": [{"id": 1, "uri": "http://cdn.example/sport/master.m3u8"}],
     "created_date": 1700000001000},
    {"id": "live-hidden", "name": "Backstage", "type": 0, "visible": false,
     "groups": ["Sport"], "output": [], "created_date": 1700000002000}
  ],
  "catchups": [
    {"id": "catchup-1", "parent": "live-news", "name": "Morning news", "type": 8,
     "visible": true, "start": 1700000000000, "stop": 1700003600000,
     "output": [{"id": 1, "uri": "http://cdn.example/news/catchup-1.m3u8"}],
     "created_date": 1700003600000},
    {"id": "catchup-2", "parent": "live-news", "name": "Evening news", "type": 8,
     "visible": true, "start": 1700040000000, "stop": 1700043600000, "output": [],
     "created_date": 1700043600000}
  ],
  "vods": [
    {"id": "film-drama", "name": "The Long Road", "type": 1, "visible": true,
     "groups": ["Drama"], "description": "Two brothers cross a continent.",
     "output": [{"id": 1, "uri": "http://cdn.example/vods/long-road.mp4"}],
     "trailer_url": "http://cdn.example/trailers/long-road.mp4",
     "background_url": "http://cdn.example/bg/long-road.jpg", "user_score": 7.5,
     "prime_date": 1500000000000, "country": "FR", "genres": ["drama"],
     "directors": ["A. Martin"], "cast": ["B. Roux", "C. Petit"], "production": ["Studio Nord"],
     "duration": 6840000, "created_date": 1700000000000},
    {"id": "film-comedy", "name": "Late Again", "type": 1, "visible": true,
     "groups": ["Comedy"], "output": [{"id": 1, "uri": "http://cdn.example/vods/late.mp4"}],
     "duration": 5400000, "created_date": 1700000001000},
    {"id": "film-hidden", "name": "Director's Cut", "type": 1, "visible": false,
     "groups": ["Drama"], "output": [], "duration": 1, "created_date": 1700000002000}
  ],
  "serials": [
    {"id": "serial-1", "name": "Harbour Lights", "visible": true, "groups": ["Drama"],
     "background_url": "http://cdn.example/bg/harbour.jpg", "trailer_url": "",
     "icon": "http://cdn.example/icons/harbour.png", "prime_date": 1600000000000, "iarc": 12,
     "description": "A port town.", "seasons": ["season-1", "season-2"],
     "genres": ["drama"], "created_date": 1700000000000},
    {"id": "serial-hidden", "name": "Pilot", "visible": false, "groups": [],
     "background_url": "", "trailer_url": "", "icon": "", "prime_date": 0, "iarc": 0,
     "seasons": [], "created_date": 1700000001000}
  ],
  "seasons": [
    {"id": "season-1", "name": "Season 1", "season": 1, "visible": true,
     "background_url": "http://cdn.example/bg/harbour-1.jpg", "trailer_url": "", "icon": "",
     "episodes": ["episode-1", "episode-2"], "created_date": 1700000000000},
    {"id": "season-2", "name": "Season 2", "season": 2, "visible": true,
     "background_url": "", "trailer_url": "", "icon": "",
     "episodes": ["episode-3"], "created_date": 1700000001000}
  ],
  "episodes": [
    {"id": "episode-1", "name": "Arrival", "type": 1, "visible": true,
     "output": [{"id": 1, "uri": "http://cdn.example/serials/1/1.mp4"}], "duration": 2700000,
     "created_date": 1700000000000},
    {"id": "episode-2", "name": "Storm", "type": 1, "visible": true,
     "output": [{"id": 1, "uri": "http://cdn.example/serials/1/2.mp4"}], "duration": 2700000,
     "created_date": 1700000001000},
    {"id": "episode-3", "name": "Return", "type": 1, "visible": true,
     "output": [{"id": 1, "uri": "http://cdn.example/serials/2/1.mp4"}], "duration": 2700000,
     "created_date": 1700000002000}
  ],
  "db_stats": {
    "streams": {"count": 3, "version": 1700000002000},
    "catchups": {"count": 2, "version": 1700043600000},
    "vods": {"count": 3, "version": 1700000002000},
    "episodes": {"count": 3, "version": 1700000002000},
    "seasons": {"count": 2, "version": 1700000001000},
    "serials": {"count": 2, "version": 1700000001000}
  },
  "server_stats": {
    "runtime": {"cpu": 12.5, "gpu": 0, "load_average": "0.50 0.40 0.30",
                "memory_total": 16000000000, "memory_free": 8000000000,
                "hdd_total": 500000000000, "hdd_free": 250000000000,
                "bandwidth_in": 1000, "bandwidth_out": 2000, "uptime": 3600,
                "timestamp": 1700000000000, "total_bytes_in": 100000, "total_bytes_out": 200000,
                "cost": 0.25,
                "http": {"online_clients": 3, "connections_count": 5, "requests_count": 42}},
    "project": {"project": "media-node", "version": "1.4.2"},
    "os": {"name": "linux", "version": "6.1", "arch": "x86_64",
           "ram_total": 16000000000, "ram_free": 8000000000},
    "vsystem": "", "vrole": "host"
  }
})";

}  // namespace

// Parses the text again on each call and returns an independent copy, so a test can add, drop or
// replace records in its own catalogue without affecting another test. The arrays keep the order
// of the text, which is also the order in which the node lists and pages them.
Catalogue DefaultCatalogue() {
  // The document is held by value because as_object refers into the temporary that parse returns.
  // A syntax error in the text throws here, and a missing section throws from at() below, so a
  // broken fixture fails at once instead of serving an empty list.
  const auto doc = boost::json::parse(kCatalogue).as_object();
  Catalogue c;
  c.streams = doc.at("streams").as_array();
  c.catchups = doc.at("catchups").as_array();
  c.vods = doc.at("vods").as_array();
  c.serials = doc.at("serials").as_array();
  c.seasons = doc.at("seasons").as_array();
  c.episodes = doc.at("episodes").as_array();
  // Both statistics blocks are taken over as they stand and are not derived from the arrays. A
  // test that replaces the films with MakeFilms(100) still reads a count of 3 for "vods" from the
  // database statistics unless it changes that block as well.
  c.db_stats = doc.at("db_stats");
  c.server_stats = doc.at("server_stats");
  return c;
}

// Builds a list of any length for paging and load tests; a count of 0 gives an empty array. Every
// film is visible and in both groups, so those filters keep the whole list and only a name narrows
// it. The name filter matches substrings: with 12 films, "film 1" finds Film 1, 10, 11 and 12.
boost::json::array MakeFilms(std::size_t count) {
  boost::json::array films;
  // Room for the whole list is taken once, so large counts do not reallocate the array as it
  // grows.
  films.reserve(count);
  // Numbering starts at 1 while offsets start at 0, so a page requested with offset=20 begins with
  // film-21.
  for (std::size_t i = 1; i <= count; ++i) {
    // Only the id, the name and the URLs depend on i; the other fields are the same for each film,
    // which keeps the records alike in shape and nearly alike in size. Since created_date is
    // shared too, sorting by it cannot tell two films apart. The ids do not clash with those of
    // the fixture text, which have words after "film-".
    boost::json::object f{
        {"id", fmt::format("film-{}", i)},
        {"name", fmt::format("Film {}", i)},
        {"prices", boost::json::array{}},
        {"visible", true},
        {"iarc", 12},
        {"type", 1},
        {"output",
         boost::json::array{boost::json::object{
             {"id", 1}, {"uri", fmt::format("http://cdn.example/vods/{}/index.m3u8", i)}}}},
        {"description",
         "A film of the fixture catalogue, long enough to look like a synopsis "
         "that a player shows under the poster."},
        {"tvg_logo", fmt::format("http://cdn.example/posters/{}.jpg", i)},
        {"tvg_id", ""},
        {"tvg_name", ""},
        {"archive", false},
        {"groups", boost::json::array{"Drama", "New"}},
        {"meta", boost::json::array{}},
        {"parts", boost::json::array{}},
        {"subtitles", boost::json::array{}},
        {"trailer_url", fmt::format("http://cdn.example/trailers/{}.mp4", i)},
        {"background_url", fmt::format("http://cdn.example/backgrounds/{}.jpg", i)},
        {"user_score", 7.25},
        {"prime_date", 1500000000000},
        {"country", "FR"},
        {"genres", boost::json::array{"drama", "history"}},
        {"directors", boost::json::array{"A. Martin"}},
        {"cast", boost::json::array{"B. Roux", "C. Petit", "D. Laurent"}},
        {"production", boost::json::array{"Studio Nord"}},
        {"duration", 6840000},
        {"created_date", 1700000000000}};
    // Moving hands over the finished record's storage instead of copying its nested arrays; f is
    // rebuilt on the next pass.
    films.push_back(std::move(f));
  }
  return films;
}

}  // namespace fake_node
