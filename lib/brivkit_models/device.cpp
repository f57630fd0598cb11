/*
 * Converts the stored device record and its parts into the forms the API sends, and creates the
 * record of a new device. The device converters call those of the nested parts, turn ids into hex
 * and dates into Unix milliseconds, and leave an optional part unset when the record has none.
 */
#include "lib/brivkit_models/device.h"

namespace brivkit_models {

quenkit::OperationSystem DeviceOS::ToOperationSystem() const {
  quenkit::OperationSystem os;
  os.name = name;
  os.version = version;
  os.arch = arch;
  os.ram_total = ram_total;
  os.ram_free = ram_free;
  return os;
}

quenkit::ProjectInfo DeviceProject::ToProjectInfo() const {
  quenkit::ProjectInfo info;
  info.project.project = project;
  info.version = version;
  return info;
}

front::DeviceLoginInfoFront DBDeviceLoginInfo::ToFront() const {
  front::DeviceLoginInfoFront f;
  f.ip = ip;
  f.timestamp = timestamp.UnixMillis();
  f.loc = location;
  f.city = city;
  f.country = country;
  return f;
}

front::DeviceLoginFront DBDevice::ToFront(const platform::ObjectId& sid) const {
  front::DeviceLoginFront f;
  f.sid = sid.Hex();
  f.name = name;
  f.status = status;
  f.balance = balance;
  f.id = id.Hex();
  f.created_date = created_date.UnixMillis();
  if (os) f.os = os->ToOperationSystem();
  if (project) f.project = project->ToProjectInfo();
  f.cpu_brand = cpu_brand;
  f.active_duration = active_duration;
  // Always sent: 0 tells the panel the device has never been active.
  f.last_active = last_active ? last_active->UnixMillis() : 0;
  f.logins_count = LoginsCount();
  return f;
}

front::DeviceStatFront DBDevice::ToDeviceStatFront(const platform::ObjectId& sid) const {
  front::DeviceStatFront f;
  f.sid = sid.Hex();
  f.device_id = id.Hex();
  f.device_name = name;
  // The row has no optional OS field, so a device without one reports the unknown platform, while
  // ToFront leaves os out.
  f.device_os = os ? os->name : quenkit::PlatformType(quenkit::kPlatformUnknown);
  f.active_duration = active_duration;
  f.logins_count = LoginsCount();
  // Without logins the pointer is null and last_place stays unset, which drops its key from the
  // JSON.
  if (const auto* last = LastLocation()) f.last_place = last->ToFront();
  return f;
}

std::vector<front::DeviceLoginInfoFront> DBDevice::LoginsFront() const {
  std::vector<front::DeviceLoginInfoFront> out;
  out.reserve(logins.size());
  for (const auto& l : logins) out.push_back(l.ToFront());
  return out;
}

const DBDeviceLoginInfo* DBDevice::ActivationPlace() const {
  return logins.empty() ? nullptr : &logins.front();
}

// Logins are kept oldest first, so the back is the latest. The pointer refers into the list and
// must not be used after logins changes or the device is gone.
const DBDeviceLoginInfo* DBDevice::LastLocation() const {
  return logins.empty() ? nullptr : &logins.back();
}

DBDevice NewNotActiveDevice(std::string name, rec::DateTime created) {
  DBDevice d;
  d.id = platform::ObjectId::Generate();
  d.name = std::move(name);
  d.status = front::DeviceStatus::kNotActive;
  d.balance = 0;
  d.created_date = created;
  return d;
}

}  // namespace brivkit_models
