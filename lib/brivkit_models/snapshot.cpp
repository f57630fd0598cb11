/*
 * Turns a stored snapshot into its API form: ids become hex text, the creation date Unix
 * milliseconds, and each device line goes through ToDeviceStatFront.
 */
#include "lib/brivkit_models/snapshot.h"

namespace brivkit_models {

front::DeviceStatFront DBSubDeviceLink::ToDeviceStatFront() const {
  front::DeviceStatFront f;
  f.sid = sid.Hex();
  f.device_id = did.Hex();
  f.device_name = device_name;
  f.device_os = device_os;
  f.active_duration = active_duration;
  f.logins_count = logins_count;
  // Without a stored last place the form's field keeps its default.
  if (last_place) f.last_place = last_place->ToFront();
  return f;
}

SnapshotFront SnapshotDB::ToFront() const {
  SnapshotFront f;
  f.allocated_users = allocated_users;
  f.active_users = active_users;
  f.allocated_devices = allocated_devices;
  f.devices_count = devices_count;
  // A list never set stays null in the form as well.
  const auto lines = [](const rec::List<DBSubDeviceLink>& in) {
    rec::List<front::DeviceStatFront> out;
    if (in.IsNull()) return out;
    // A fresh list is null, so without this call a list that was set but holds nothing would come
    // out as null.
    out.SetEmpty();
    for (const auto& l : in) out.push_back(l.ToDeviceStatFront());
    return out;
  };
  f.paid_devices = lines(paid_devices);
  f.free_devices = lines(free_devices);
  f.created_date = created_date.UnixMillis();
  f.machine = machine.ToFront();
  return f;
}

}  // namespace brivkit_models
