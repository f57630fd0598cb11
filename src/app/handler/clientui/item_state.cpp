#include "src/app/handler/clientui/item_state.h"

#include <span>

namespace clientui {
namespace {

// The first entry with the record's id whose package, as 24 lower-case hex characters, is the
// record's pid text. The id is compared first so the hex form is made only for candidates.
template <class Entry>
const Entry* FindEntry(std::span<const Entry> entries, const std::string& id,
                       const std::optional<std::string>& pid) {
  if (!pid) return nullptr;
  for (const Entry& e : entries) {
    if (e.id == id && e.pid.Hex() == *pid) return &e;
  }
  return nullptr;
}

void MergeStream(std::span<const brivkit_models::UserStream> list, player::StreamBaseInfo& item) {
  if (const auto* e = FindEntry(list, item.id, item.pid)) {
    item.favorite = e->favorite;
    item.recent = e->recent;
    item.interrupt_time = e->interruption_time;
  }
}

}  // namespace

void AddUserStreamSettings(const DBSubscriber* subscriber, player::ChannelInfo& channel) {
  if (subscriber) MergeStream(subscriber->streams, channel);
}

void AddUserVodsSettings(const DBSubscriber* subscriber, player::VodInfo& vod) {
  if (subscriber) MergeStream(subscriber->vods, vod);
}

void AddUserEpisodesSettings(const DBSubscriber* subscriber, player::VodInfo& episode) {
  if (subscriber) MergeStream(subscriber->episodes, episode);
}

void AddUserSerialSettings(const DBSubscriber* subscriber, player::SerialInfo& serial) {
  if (!subscriber) return;
  if (const auto* e = FindEntry(std::span<const brivkit_models::UserSerial>(subscriber->serials),
                                serial.id, serial.pid)) {
    serial.favorite = e->favorite;
    serial.recent = e->recent;
  }
}

}  // namespace clientui
