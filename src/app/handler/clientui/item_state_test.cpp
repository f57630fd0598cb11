/*
 * Tests how a subscriber's saved entries are merged into the items shown to the player. A merge
 * finds the entry by item id and package pid, then copies its favourite flag, recent time and, for
 * channels, films and episodes, interrupt time. The first test runs a table of records against one
 * channel list; the second stores the same id and pid in several lists and checks that each merge
 * reads only its own.
 */
#include "src/app/handler/clientui/item_state.h"

#include <gtest/gtest.h>

namespace clientui {
namespace {

using brivkit_models::UserSerial;
using brivkit_models::UserStream;
using platform::ObjectId;

struct StreamCase {
  const char* name;
  std::optional<std::string> record_pid;  // nullopt: a record without pid
  bool with_subscriber;
  bool favorite;
  std::int64_t recent;
  std::int64_t interrupt;
};

TEST(ItemState, StreamMergeMatchesIdAndPackage) {
  const ObjectId p1 = ObjectId::Generate();
  const ObjectId p2 = ObjectId::Generate();
  DBSubscriber sub;
  // The same item under another package first, then its entry, then a later duplicate that
  // must lose to the first match.
  sub.streams = {UserStream{"live-news", p2, true, 11, 12},
                 UserStream{"live-news", p1, true, 21, 22},
                 UserStream{"live-news", p1, false, 31, 32}};
  const StreamCase cases[] = {
      {"first match of id and package", p1.Hex(), true, true, 21, 22},
      {"other package", ObjectId::Generate().Hex(), true, false, 0, 0},
      {"no pid matches nothing", std::nullopt, true, false, 0, 0},
      {"upper-case pid text is not the entry's",
       [&] {
         auto s = p1.Hex();
         for (auto& c : s) c = static_cast<char>(std::toupper(c));
         return s;
       }(),
       true, false, 0, 0},
      {"no subscriber (public route)", p1.Hex(), false, false, 0, 0},
  };
  for (const auto& c : cases) {
    player::ChannelInfo ch;
    ch.id = "live-news";
    ch.pid = c.record_pid;
    // The channel is new in each case, so a case without a match must still show the defaults:
    // false, 0 and 0. A null subscriber has to be accepted and give the same result.
    AddUserStreamSettings(c.with_subscriber ? &sub : nullptr, ch);
    EXPECT_EQ(ch.favorite, c.favorite) << c.name;
    EXPECT_EQ(ch.recent, c.recent) << c.name;
    EXPECT_EQ(ch.interrupt_time, c.interrupt) << c.name;
  }
}

TEST(ItemState, EachKindReadsItsOwnList) {
  const ObjectId p = ObjectId::Generate();
  DBSubscriber sub;
  // The numbers differ from list to list (1 and 2, 3 and 4, then 5), so a merge that read the
  // wrong list would fail on a value.
  sub.vods = {UserStream{"x", p, true, 1, 2}};
  sub.episodes = {UserStream{"x", p, false, 3, 4}};
  sub.serials = {UserSerial{"x", p, true, 5}};
  player::VodInfo film, episode;
  film.id = episode.id = "x";
  film.pid = episode.pid = p.Hex();
  AddUserVodsSettings(&sub, film);
  AddUserEpisodesSettings(&sub, episode);
  EXPECT_TRUE(film.favorite);
  EXPECT_EQ(film.recent, 1);
  EXPECT_EQ(film.interrupt_time, 2);
  EXPECT_FALSE(episode.favorite);
  EXPECT_EQ(episode.recent, 3);
  EXPECT_EQ(episode.interrupt_time, 4);

  player::ChannelInfo channel;  // `streams` is empty: the film entry must not leak in
  channel.id = "x";
  channel.pid = p.Hex();
  AddUserStreamSettings(&sub, channel);
  EXPECT_FALSE(channel.favorite);

  player::SerialInfo serial;
  serial.id = "x";
  serial.pid = p.Hex();
  AddUserSerialSettings(&sub, serial);
  EXPECT_TRUE(serial.favorite);
  EXPECT_EQ(serial.recent, 5);
}

}  // namespace
}  // namespace clientui
