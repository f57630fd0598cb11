/*
 * Answers the panel's device requests by checking the caller and the input, calling the subscriber
 * repository and turning the stored devices into their front form. The helpers in the unnamed
 * namespace read the path ids and test ownership, and handlers return their errors unchanged. The
 * order of the checks decides which refusal a request with several faults gets, and it differs
 * between handlers: adding tests the device limit before the body, editing reads the body before
 * the path. The handlers share no state but the repository pointer in d_.
 */
#include "src/app/handler/panel/subscribers/devices.h"

#include <unordered_map>

#include "lib/platform/record/json.h"
#include "src/app/common/errors.h"
#include "src/app/common/reply.h"
#include "src/app/handler/panel/subscribers/access.h"

namespace panel {

namespace http = platform::http;
namespace rec = platform::record;
namespace front = brivkit_models::front;
using brivkit_models::DBDevice;
using brivkit_models::DBSubscriber;
using platform::Fail;
using platform::ObjectId;
using platform::Result;
using namespace panel::subscribers;

namespace {


struct DevicesReply {
  std::vector<front::DeviceLoginFront> devices;
  static constexpr auto kFields = rec::Fields(rec::Field(&DevicesReply::devices, "devices"));
};

// Appends without clearing, so calls for several subscribers build one flat list; the subscriber's
// id is passed along so each entry can tell whose device it is.
void AppendDevices(const DBSubscriber& s, DevicesReply& out) {
  for (const DBDevice& d : s.devices) out.devices.push_back(d.ToFront(s.id));
}

// The subscriber of the path, which the caller must own unless it is an admin.
Result<ObjectId> OwnedSubscriber(const http::Request& r, const interfaces::ProviderInContext& c) {
  auto sid = PathId(r, "sid", kMissingSid);
  if (!sid) return Fail(std::move(sid.error()));
  // Ownership needs a parsed id, so a malformed sid gives 400 before the caller's rights are
  // looked at.
  if (!AdminOrOwner(c.provider, *sid)) return Fail(Forbidden(kNotOwner));
  return sid;
}

// Both path ids in the order their checks run: presence of each, then their form; then the
// ownership of the subscriber.
Result<std::pair<ObjectId, ObjectId>> OwnedSubscriberAndDevice(
    const http::Request& r, const interfaces::ProviderInContext& c) {
  // Both presence tests come before either parse: with a malformed sid and an empty did the answer
  // is the missing did, not "Validation failed".
  if (auto present = PathPresent(r, "sid", kMissingSid); !present) return Fail(present.error());
  if (auto present = PathPresent(r, "did", kMissingDid); !present) return Fail(present.error());
  auto sid = PathId(r, "sid", kMissingSid);
  if (!sid) return Fail(std::move(sid.error()));
  auto did = PathId(r, "did", kMissingDid);
  if (!did) return Fail(std::move(did.error()));
  if (!AdminOrOwner(c.provider, *sid)) return Fail(Forbidden(kNotOwner));
  return std::pair{*sid, *did};
}

}  // namespace

Result<void> Devices::CheckDeps(const Deps& d) {
  return common::CheckDeps("panel::Devices", {{"subscribers", d.subscribers}});
}

Result<common::Ok> Devices::HandleGetAllSubscribersDevices(http::Request&, const Caller& c) const {
  if (auto ok = AdminOrReseller(c.provider); !ok) return Fail(std::move(ok.error()));
  const auto ctx = common::StoreCtx();
  DevicesReply reply;
  // Only an admin gets the full list. A super reseller passes the role check above but goes on to
  // the branch for its own subscribers.
  if (c.provider.IsAdmin()) {
    auto all = d_.subscribers->List(ctx);
    if (!all) return Fail(StoreFailure(all.error(), 500, -5001));
    for (const auto& s : *all) AppendDevices(s, reply);
    return common::Ok{std::move(reply)};
  }
  // One read for the whole list, then the caller's list order; an id whose record is gone is
  // skipped, so one stale id does not break the list for good.
  auto own = d_.subscribers->ListProviderSubscribers(ctx, c.provider.subscribers);
  // The status and code differ from the admin branch: a failed read here gives 400 with -5006,
  // there 500 with -5001.
  if (!own) return Fail(StoreFailure(own.error(), 400, -5006));
  // The map holds pointers into *own, so own must stay alive and unchanged until the loop below
  // has finished.
  std::unordered_map<ObjectId, const DBSubscriber*> by_id;
  for (const auto& s : *own) by_id.emplace(s.id, &s);
  for (const ObjectId& id : c.provider.subscribers) {
    if (auto found = by_id.find(id); found != by_id.end()) AppendDevices(*found->second, reply);
  }
  return common::Ok{std::move(reply)};
}

Result<common::Ok> Devices::HandleGetSubscriberDevices(http::Request& r, const Caller& c) const {
  auto sid = OwnedSubscriber(r, c);
  if (!sid) return Fail(std::move(sid.error()));
  auto s = d_.subscribers->FindByID(common::StoreCtx(), *sid);
  if (!s) return Fail(StoreFailure(s.error(), 500, -5001));
  DevicesReply reply;
  AppendDevices(*s, reply);
  return common::Ok{std::move(reply)};
}

Result<common::Ok> Devices::HandleAddSubscriberDevice(http::Request& r, const Caller& c) const {
  auto sid = OwnedSubscriber(r, c);
  if (!sid) return Fail(std::move(sid.error()));
  const auto ctx = common::StoreCtx();
  auto s = d_.subscribers->FindByID(ctx, *sid);
  if (!s) return Fail(StoreFailure(s.error(), 400, -5006));
  // Shared by the early test and the conditional update below, so a caller gets the same answer
  // whichever of them finds the list full.
  const auto full = [] {
    return common::Answer(403, common::MakeErrorJsonForbiddenAction("max device count"));
  };
  // Runs before the body is read, so a full subscriber answers 403 even to broken JSON. A limit of
  // 0 refuses at once, as 0 >= 0. This is only an early answer from a record that may change
  // meanwhile; the update below decides.
  if (s->devices.size() >= s->max_devices_count) return Fail(full());
  if (auto within = BodyWithinLimit(r); !within) return Fail(std::move(within.error()));
  auto form = rec::FromJson<front::DeviceAddFront>(r.body);
  if (!form) return Fail(ParseFailure(form.error().message()));
  if (form->name.size() > kMaxTextBytes) return Fail(ParseFailure("device name is too long"));
  DBDevice device;
  // The id and the creation time are set here, not taken from the form. The same object is stored
  // and then returned, so the answer needs no second read.
  device.id = ObjectId::Generate();
  device.name = std::move(form->name);
  device.status = form->status;
  device.created_date = rec::DateTime::Now();
  auto added = d_.subscribers->AddDeviceToSubscriberWithinLimit(ctx, *sid, device);
  // The result has two layers: an error means the store failed, while a false value means the
  // update ran but found no free place.
  if (!added) return Fail(StoreFailure(added.error(), 500, -5001));
  // Another addition took the last place since the read above.
  if (!*added) return Fail(full());
  return common::Ok{device.ToFront(*sid)};
}

Result<common::Ok> Devices::HandleEditSubscriberDevice(http::Request& r, const Caller& c) const {
  // The body is checked before the path and the ownership, so a caller without rights who sends a
  // bad form gets 400, not 403.
  if (auto within = BodyWithinLimit(r); !within) return Fail(std::move(within.error()));
  auto form = rec::FromJson<front::DeviceEditFront>(r.body);
  if (!form) return Fail(ParseFailure(form.error().message()));
  if (form->name.size() > kMaxTextBytes) return Fail(ParseFailure("device name is too long"));
  auto sid = PathId(r, "sid", kMissingSid);
  if (!sid) return Fail(std::move(sid.error()));
  // The device id comes from the body here, not from the path, so a malformed one is refused as
  // invalid input and not through PathId's query parameter answer.
  auto did = ObjectId::FromHex(form->id);
  if (!did)
    return Fail(common::Answer(400, common::MakeErrorJsonInvalidInput("Validation failed")));
  if (!AdminOrOwner(c.provider, *sid)) return Fail(Forbidden(kNotOwner));
  auto edited = d_.subscribers->EditDeviceToSubscriber(common::StoreCtx(), *sid, *did, form->name,
                                                       form->status);
  // An unknown device also arrives here as an error of the update, so it is answered with 500 and
  // not as "not found".
  if (!edited) return Fail(StoreFailure(edited.error(), 500, -5001));
  return common::Ok{edited->ToFront(*sid)};
}

Result<common::Ok> Devices::HandleRemoveSubscriberDevice(http::Request& r, const Caller& c) const {
  auto ids = OwnedSubscriberAndDevice(r, c);
  if (!ids) return Fail(std::move(ids.error()));
  // Nothing is read beforehand to see whether the device exists; an unknown one comes back as an
  // error of the delete and gives 500.
  auto removed =
      d_.subscribers->DeleteDeviceFromSubscriber(common::StoreCtx(), ids->first, ids->second);
  if (!removed) return Fail(StoreFailure(removed.error(), 500, -5001));
  return common::Ok{};
}

Result<common::Ok> Devices::HandleGetSubscriberDeviceLogins(http::Request& r,
                                                            const Caller& c) const {
  auto ids = OwnedSubscriberAndDevice(r, c);
  if (!ids) return Fail(std::move(ids.error()));
  auto s = d_.subscribers->FindByID(common::StoreCtx(), ids->first);
  if (!s) return Fail(StoreFailure(s.error(), 500, -5001));
  auto device = s->GetDevice(ids->second);
  // The subscriber was read, so a missing device is told apart from a store failure and gets its
  // own 400 answer, unlike in edit and remove.
  if (!device) {
    return Fail(common::Answer(400, common::MakeErrorJsonNotFound("device not exists")));
  }
  return common::Ok{device->LoginsFront()};
}

}  // namespace panel
