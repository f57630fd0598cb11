// A player-app subscriber of realistic size for benchmarks that go through the client guard:
// an active account valid until 2100 in one package, three active devices with five logins
// each. Callers add the history lists they need.
#pragma once

#include "lib/brivkit_models/device.h"
#include "lib/brivkit_models/subscriber.h"
#include "lib/platform/base/object_id.h"
#include "lib/platform/record/date_time.h"

namespace benchsupport {

inline brivkit_models::DBSubscriberFields ViewerAccount(const platform::ObjectId& package) {
  using platform::record::DateTime;
  brivkit_models::DBSubscriberFields f;
  f.email = "viewer@example.com";
  f.first_name = "Firstname";
  f.last_name = "Lastname";
  f.password = "9f86d081884c7d659a2feaa0c55ad015";
  f.exp_date = DateTime::FromUnixMillis(4102444800000);
  f.status = brivkit_models::StatusSubscriber::kActive;
  f.country = "DE";
  f.language = "de";
  f.max_devices_count = 5;
  f.sid = "S123456";
  f.servers = {package};
  for (int d = 0; d < 3; ++d) {
    brivkit_models::DBDevice device = brivkit_models::NewNotActiveDevice("TV", DateTime::Now());
    device.status = brivkit_models::front::DeviceStatus::kActive;
    for (int l = 0; l < 5; ++l)
      device.logins.push_back({"203.0.113.7", DateTime::Now(), "52.5,13.4", "Berlin", "DE"});
    f.devices.push_back(std::move(device));
  }
  return f;
}

}  // namespace benchsupport
