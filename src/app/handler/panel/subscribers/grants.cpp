/*
 * Turns a provider's grant or revoke into changes of a subscriber's subscription list and of the
 * records behind it, and answers that list as package ids. Both handlers settle the ids and the
 * caller's right before they touch the store. The toggle then holds the subscriber's lock from
 * reading the list to the last write, so no other toggle through the same object changes the list
 * in between. The listing takes no lock and writes nothing.
 */
#include "src/app/handler/panel/subscribers/grants.h"

#include "lib/platform/record/json.h"
#include "src/app/common/errors.h"
#include "src/app/common/reply.h"
#include "src/app/handler/panel/subscribers/access.h"

namespace panel {

namespace http = platform::http;
namespace rec = platform::record;
using platform::Fail;
using platform::ObjectId;
using platform::Result;
using namespace panel::subscribers;

namespace {

constexpr std::string_view kMissingIds = "bad query parameters sid or pid not exists";
// The grant rows name the rule in their own words.
constexpr std::string_view kGrantNotOwner = "must be owner or admin";

// The optional keeps an absent member apart from false: {"grant":false} revokes, while {} is
// refused with 400 instead of being taken for a revoke.
struct toggleSubscriptionRequest {
  std::optional<bool> grant;  // a JSON null counts as absent
  static constexpr auto kFields =
      rec::Fields(rec::Field(&toggleSubscriptionRequest::grant, "grant"));
};

}  // namespace

// The handlers use these pointers without a null test, so this check has to pass before they serve
// requests.
Result<void> Grants::CheckDeps(const Deps& d) {
  return common::CheckDeps("panel::Grants", {{"subscribers", d.subscribers},
                                             {"packages", d.packages},
                                             {"subscriptions", d.subscriptions}});
}

Result<common::Ok> Grants::HandleToggleManualSubscription(http::Request& r, const Caller& c) const {
  // Both ids are tested for presence before either is parsed, so a missing pid is reported ahead
  // of a malformed sid.
  if (auto present = PathPresent(r, "sid", kMissingIds); !present) return Fail(present.error());
  if (auto present = PathPresent(r, "pid", kMissingIds); !present) return Fail(present.error());
  auto sid = PathId(r, "sid", kMissingIds);
  if (!sid) return Fail(std::move(sid.error()));
  auto pid = PathId(r, "pid", kMissingIds);
  if (!pid) return Fail(std::move(pid.error()));
  if (auto within = BodyWithinLimit(r); !within) return Fail(std::move(within.error()));
  auto form = rec::FromJson<toggleSubscriptionRequest>(r.body);
  if (!form) return Fail(ParseFailure(form.error().message()));
  if (!form->grant) {
    return Fail(common::Answer(400, common::MakeErrorJsonInvalidInput("grant field is required")));
  }
  if (!AdminOrOwner(c.provider, *sid)) return Fail(Forbidden(kGrantNotOwner));

  const auto ctx = common::StoreCtx();
  // The guard needs a name: a temporary would release the lock at the end of this statement
  // instead of on return.
  auto serialised = per_subscriber_.Lock(*sid);
  // Read under the lock: the subscription list reflects every earlier grant and revoke.
  auto subscriber = d_.subscribers->FindByID(ctx, *sid);
  if (!subscriber) return Fail(StoreFailure(subscriber.error(), 500, -5001));
  // Revokes pass through this lookup too, so either direction needs a package the store can find.
  if (auto package = d_.packages->FindByID(ctx, *pid); !package) {
    return Fail(StoreFailure(package.error(), 404, -5001));
  }
  auto found = d_.subscriptions->FindSubscription(ctx, subscriber->subscriptions, *pid);
  if (*form->grant) {
    if (found) return common::Ok{};
    // The record comes first because the subscriber's list stores its id.
    auto created = d_.subscriptions->Create(ctx, {*pid, ""});
    if (!created) return Fail(StoreFailure(created.error(), 500, -5001));
    if (auto added = d_.subscribers->AddSubscription(ctx, *sid, created->id); !added) {
      return Fail(StoreFailure(added.error(), 500, -5001));
    }
    return common::Ok{};
  }
  if (!found) return common::Ok{};
  // The list entry goes before the record, so the list never names a record this revoke has
  // already deleted.
  if (auto removed = d_.subscribers->RemoveSubscription(ctx, *sid, found->id); !removed) {
    return Fail(StoreFailure(removed.error(), 500, -5001));
  }
  if (auto deleted = d_.subscriptions->Delete(ctx, found->id); !deleted) {
    return Fail(StoreFailure(deleted.error(), 500, -5001));
  }
  return common::Ok{};
}

Result<common::Ok> Grants::HandleGetSubscriberSubscriptions(http::Request& r,
                                                            const Caller& c) const {
  auto sid = PathId(r, "sid", "bad query parameters sid not exists");
  if (!sid) return Fail(std::move(sid.error()));
  if (!AdminOrOwner(c.provider, *sid)) return Fail(Forbidden(kGrantNotOwner));
  const auto ctx = common::StoreCtx();
  auto subscriber = d_.subscribers->FindByID(ctx, *sid);
  if (!subscriber) return Fail(StoreFailure(subscriber.error(), 500, -5001));
  std::vector<std::string> packages;
  // An empty list skips the query and still answers an empty array.
  if (!subscriber->subscriptions.empty()) {
    auto found = d_.subscriptions->FindByIDs(ctx, subscriber->subscriptions);
    if (!found) return Fail(StoreFailure(found.error(), 500, -5001));
    for (const auto& s : *found) packages.push_back(s.package.Hex());
  }
  return common::Ok{std::move(packages)};
}

}  // namespace panel
