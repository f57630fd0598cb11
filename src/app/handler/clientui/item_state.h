// The subscriber's saved state (favourite, recent time, resume position) copied onto the player
// records an app receives. An entry belongs to one (item id, package) pair; a record without a
// package id matches nothing, and without a subscriber (public routes) nothing changes.
#pragma once

#include "lib/brivkit_models/front/player/player.h"
#include "lib/brivkit_models/subscriber.h"

namespace clientui {

using brivkit_models::DBSubscriber;
namespace player = brivkit_models::front::player;

void AddUserStreamSettings(const DBSubscriber* subscriber, player::ChannelInfo& channel);
void AddUserVodsSettings(const DBSubscriber* subscriber, player::VodInfo& vod);
void AddUserEpisodesSettings(const DBSubscriber* subscriber, player::VodInfo& episode);
void AddUserSerialSettings(const DBSubscriber* subscriber, player::SerialInfo& serial);

// The step of a list's kind, for code written once over channels, films and series (a
// VodInfo here is a film).
inline void MergeSavedState(const DBSubscriber* s, player::ChannelInfo& c) {
  AddUserStreamSettings(s, c);
}
inline void MergeSavedState(const DBSubscriber* s, player::VodInfo& v) {
  AddUserVodsSettings(s, v);
}
inline void MergeSavedState(const DBSubscriber* s, player::SerialInfo& r) {
  AddUserSerialSettings(s, r);
}

}  // namespace clientui
