/*
 * Runs the panel's package operations on the dependencies in d_, the only state the methods share.
 * An operation checks the caller's role, then its input, and only then reaches the store, the
 * price service or the container engine. AddServer and EditServer write the record before they
 * deploy, because the container takes its name, port and credentials from that record, and they
 * put the store back when the deploy fails. DeleteServer clears the caller's subscribers first,
 * then the record, then the container. The small helpers at the top turn internal failures into
 * replies, and a stored package goes out through MaskedFront.
 */
#include "src/app/handler/panel/servers/servers.h"

#include <algorithm>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "lib/platform/log/log.h"
#include "lib/platform/record/json.h"
#include "lib/quenkit/client_ip.h"
#include "src/app/brand/brand.h"
#include "src/app/common/errors.h"
#include "src/app/common/reply.h"

namespace panel {

namespace http = platform::http;
namespace log = platform::log;
namespace rec = platform::record;
using brivkit_models::DBPackage;
using brivkit_models::DBPackageFields;
using brivkit_models::DBPriceEntry;
using brivkit_models::front::PackageAdd;
using brivkit_models::front::PackageFront;
using platform::Fail;
using platform::ObjectId;
using platform::Result;

namespace {

// An unset view_host leaves no key in the JSON, so the panel sees either a usable host or nothing.
struct ServersReply {
  std::vector<PackageFront> servers;
  std::optional<std::string> view_host;
  static constexpr auto kFields =
      std::make_tuple(rec::Field(&ServersReply::servers, "servers"),
                      rec::Field(&ServersReply::view_host, "view_host", rec::kOmitEmpty));
};

// The list starts with the default tag, which PackageVersions puts in before it asks the engine.
struct VersionsReply {
  std::vector<std::string> local;
  static constexpr auto kFields = std::make_tuple(rec::Field(&VersionsReply::local, "local"));
};

// Every operation calls this first, so a refused caller causes no store read and no engine call.
Result<void> AdminOrChannelAdmin(const brivkit_models::DBProvider& p) {
  if (p.IsAdmin() || p.IsChannelAdmin()) return {};
  return Fail(common::Answer(403, common::MakeErrorJsonForbiddenAction("must be admin or channel admin")));
}

// An absent id and a malformed one such as "xyz" both end as 400 before a lookup, with different
// texts.
Result<ObjectId> PathPid(const http::Request& r) {
  const std::string pid = r.PathParam("pid");
  if (pid.empty()) {
    return Fail(common::Answer(
        400, common::MakeErrorJsonInvalidQueryParams("bad query parameters pid not exists")));
  }
  auto id = ObjectId::FromHex(pid);
  if (!id) return Fail(common::Answer(400, common::MakeErrorJsonInvalidQueryParams("Validation failed")));
  return *id;
}

// The detail goes to the log only. CheckRemoteNodeURL failures pass through here too, so a bad
// scheme and broken JSON give the caller the same reply.
platform::Error ParseFailure(const platform::Error& e) {
  log::Warning("parse error: {}", e.message());
  return common::Answer(400, common::MakeErrorJsonInvalidInput("Failed to parse request"));
}

// 500, -5001 "Database operation failed"; the delete's lookup answers 400, -5008.
platform::Error DatabaseFailure(platform::Error e, bool bad_query = false) {
  log::Error("database error: {}", e.message());
  if (bad_query) {
    return common::Answer(std::move(e), 400,
                          common::MakeErrorJsonInvalidQueryParams("Database operation failed"));
  }
  return common::Answer(std::move(e), 500, common::MakeErrorJsonInternal("Database operation failed"));
}

// Covers both making and updating price ids; the caller learns that an outside service failed, not
// which one or why.
platform::Error PriceFailure(const platform::Error& e) {
  log::Error("external service error: {}", e.message());
  return common::Answer(500, common::MakeErrorJsonInternal("External service unavailable"));
}

// 500, -5001 with the caller-safe text.
platform::Error Shown(platform::Error e) { return common::Answer(std::move(e), 500, -5001); }

// Returned before anything is written whenever an add or edit needs a container manager and none
// is configured.
platform::Error NoContainers() {
  return common::Answer(500, common::MakeErrorJsonInternal("Internal server error"));
}

}  // namespace

Result<void> CheckRemoteNodeURL(const brivkit::front::WSServerFront& host) {
  // The absolute-URI grammar asks for a scheme and allows no fragment, so "h:80/x#y" style input
  // does not get as far as the port check.
  auto url = boost::urls::parse_absolute_uri(host.url);
  if (!url) return Fail(fmt::format("node url {:?}: not an absolute URL", host.url));
  if (url->scheme() != "http" && url->scheme() != "https") {
    return Fail(fmt::format("node url {:?}: scheme must be http or https", host.url));
  }
  // MaskedFront hides only the password field, so credentials inside the URL would be shown in
  // every reply and event.
  if (url->has_userinfo()) return Fail(fmt::format("node url {:?}: carries credentials", host.url));
  if (auto hp = host.GetHostAndPort(); !hp) return Fail(std::move(hp.error()));
  return {};
}

namespace {

// The body's password unless it is empty or the mask: then the stored one.
std::optional<std::string> KeptPassword(const std::optional<std::string>& sent,
                                        const std::optional<std::string>& stored) {
  // The panel receives the mask in place of the password, so a form saved unchanged sends the mask
  // back. Storing it would overwrite the real password. With nothing stored, the result is unset.
  if (!sent || sent->empty() || *sent == brand::kSecretMask) return stored;
  return sent;
}

// An empty string means the query had no version; AddServer then hands Deploy no tag.
bool IsVersionQueryValid(const std::string& version) {
  return version.empty() || IsValidImageTag(version);
}

}  // namespace

PackageFront MaskedFront(const DBPackage& package) {
  PackageFront f = package.ToFront();
  // An unset or empty password stays as it is, so the panel can tell a node without a password
  // from one with a hidden password.
  if (f.host.password && !f.host.password->empty()) f.host.password = std::string(brand::kSecretMask);
  return f;
}

// Names the pointers the methods use without a test. The container manager, broadcast and
// checkpoint are optional and are tested before use.
Result<void> Servers::CheckDeps(const Deps& d) {
  return common::CheckDeps("panel::Servers", {{"packages", d.packages},
                                              {"subscribers", d.subscribers},
                                              {"subscriptions", d.subscriptions},
                                              {"prices", d.prices},
                                              {"nodes", d.nodes}});
}

platform::Error Servers::ProviderMissing() {
  log::Error("internal error: {}", "provider not in context");
  return common::Answer(500, common::MakeErrorJsonInternal("Internal server error"));
}

// Takes the stored package and masks it here, so a caller cannot broadcast the real password by
// mistake.
void Servers::Send(std::string_view type, const DBPackage& package) const {
  if (d_.broadcast) d_.broadcast(type, MaskedFront(package));
}

Result<common::Ok> Servers::ServersList(http::Request& r, const Caller& c) const {
  if (auto ok = AdminOrChannelAdmin(c.provider); !ok) return Fail(std::move(ok.error()));
  auto all = d_.packages->List(common::StoreCtx());
  if (!all) return Fail(DatabaseFailure(std::move(all.error())));
  ServersReply reply;
  reply.servers.reserve(all->size());
  for (const auto& p : *all) reply.servers.push_back(MaskedFront(p));
  reply.view_host = d_.prices->GetViewHost();
  // An empty host counts as none, which drops the key from the reply.
  if (reply.view_host && reply.view_host->empty()) reply.view_host.reset();
  // Reached only after the list was read, so a refused or failed request records no check point.
  if (d_.checkpoint) d_.checkpoint(r, c.provider);
  return common::Ok{std::move(reply)};
}

Result<common::Ok> Servers::PackageVersions(http::Request&, const Caller& c) const {
  if (auto ok = AdminOrChannelAdmin(c.provider); !ok) return Fail(std::move(ok.error()));
  if (!d_.containers) return Fail(NoContainers());
  // The default tag is put in first, so it leads the list and is there even when the engine cannot
  // be asked.
  VersionsReply reply{{std::string(kDefaultImageTag)}};
  auto images = d_.containers->AvailableLocalVersions({});
  // An engine failure is no error for the caller: the reply is then just the default tag.
  if (!images) {
    log::Warning("failed to list local node images: {}", images.error().message());
    return common::Ok{std::move(reply)};
  }
  for (const auto& image : *images) {
    for (auto& tag : docker::HumanReadableVersions(image)) {
      // Images tagged [latest] and [1.2, latest] give ["latest", "1.2"]: the default tag is
      // already in, and other tags are added once, in the order the engine lists them.
      if (tag == kDefaultImageTag) continue;
      if (std::find(reply.local.begin(), reply.local.end(), tag) == reply.local.end()) {
        reply.local.push_back(std::move(tag));
      }
    }
  }
  return common::Ok{std::move(reply)};
}

Result<std::string> Servers::MakeWSUrl(const http::Request& r) const {
  std::vector<DBPackage> all;
  // The stored packages matter only for a configured port list, where they show which ports are
  // taken; without one the read is saved. With 9000 and 9001 configured, two local packages use
  // both and a third add fails at ChooseLocalPort.
  if (!d_.free_ports.empty()) {
    auto listed = d_.packages->List(common::StoreCtx());
    if (!listed) return Fail(std::move(listed.error()));
    all = std::move(*listed);
  }
  auto port = ChooseLocalPort(d_.free_ports, all);
  if (!port) return Fail(std::move(port.error()));
  auto host = NodePublicHost(r);
  if (!host) return Fail(std::move(host.error()));
  return MakeNodeURL(*host, *port, d_.https);
}

Result<std::string> Servers::MakeLocal(const http::Request& r,
                                       brivkit::front::WSServerFront& host) const {
  // The URL the caller sent is replaced, which is why local packages skip CheckRemoteNodeURL.
  // Errors from here on are already in reply form, so AddServer and EditServer return them
  // unchanged.
  auto url = MakeWSUrl(r);
  if (!url) return Fail(Shown(std::move(url.error())));
  host.url = std::move(*url);
  // Must happen before the record is built: Deploy later reads the login and password from the
  // stored package.
  auto creds = docker::CompleteNodeCredentials(host.login, host.password);
  if (!creds) return Fail(Shown(std::move(creds.error())));
  host.login = std::move(creds->login);
  host.password = std::move(creds->password);
  auto alias = NodePublicHost(r);
  if (!alias) return Fail(Shown(std::move(alias.error())));
  return std::move(*alias);
}

// The caller must have checked d_.containers. An unset tag leaves the choice of image version to
// the container manager.
Result<void> Servers::Deploy(const DBPackage& package, std::optional<std::string> tag,
                             std::string alias) const {
  auto hp = package.host.GetHostAndPort();
  if (!hp) return Fail(std::move(hp.error()));
  NodeDeploy deploy;
  // The package id is the container's name; EditServer and DeleteServer find the container again
  // by the same hex string.
  deploy.name = package.id.Hex();
  deploy.tag = std::move(tag);
  deploy.port = hp->port;
  deploy.login = package.host.login.value_or("");
  deploy.password = package.host.password.value_or("");
  deploy.alias = std::move(alias);
  deploy.tls = d_.https;
  auto ran = d_.containers->MakeContainerAndRun({}, deploy);
  if (!ran) {
    // Two nodes given the same port, or a port another program holds: the caller is told.
    const std::string& text = ran.error().message();
    if (text.find("port is already allocated") != std::string::npos ||
        text.find("address already in use") != std::string::npos) {
      log::Error("deploy of {} failed: {}", deploy.name, text);
      return Fail(common::BusinessError(fmt::format("port {} is already in use", deploy.port)));
    }
  }
  // Other failures go back as they came, and the callers' Shown turns them into a 500.
  return ran;
}

Result<common::Ok> Servers::AddServer(http::Request& r, const Caller& c) const {
  if (auto ok = AdminOrChannelAdmin(c.provider); !ok) return Fail(std::move(ok.error()));
  const std::string version = r.QueryParam("version");
  // Checked before the body is read, and for remote packages as well, although only a local deploy
  // uses it.
  if (!IsVersionQueryValid(version)) {
    return Fail(common::Answer(400, common::MakeErrorJsonInvalidInput("invalid version")));
  }
  auto form = rec::FromJson<PackageAdd>(r.body);
  if (!form) return Fail(ParseFailure(form.error()));
  if (!form->local) {
    if (auto checked = CheckRemoteNodeURL(form->host); !checked) return Fail(ParseFailure(checked.error()));
  }
  std::vector<DBPriceEntry> prices;
  // The ids are stored inside the record, so they must exist before Create; a failure here leaves
  // the store untouched.
  if (!form->prices.empty()) {
    auto made = d_.prices->GenNewPackageIDs(form->name, form->description, form->prices);
    if (!made) return Fail(PriceFailure(made.error()));
    prices = std::move(*made);
  }
  std::string alias;
  if (form->local) {
    if (!d_.containers) return Fail(NoContainers());
    auto local = MakeLocal(r, form->host);
    if (!local) return Fail(std::move(local.error()));
    alias = std::move(*local);
  }
  DBPackageFields fields =
      brivkit_models::MakePackageFromAddFront(*form, rec::DateTime::Now(), std::move(prices));
  // Create comes before the deploy because the container is named after the id the store gives.
  auto stored = d_.packages->Create(common::StoreCtx(), fields);
  if (!stored) return Fail(DatabaseFailure(std::move(stored.error())));
  if (form->local) {
    auto deployed = Deploy(*stored, version.empty() ? std::nullopt : std::optional(version), alias);
    if (!deployed) {
      // A failed deploy takes the new record out again. If that fails too, it is only logged and
      // the caller still gets the deploy error.
      if (auto undone = d_.packages->Delete(common::StoreCtx(), stored->id); !undone) {
        log::Error("failed to rollback package {}: {}", stored->id.Hex(), undone.error().message());
      }
      return Fail(Shown(std::move(deployed.error())));
    }
  }
  Send("server_added", *stored);
  return common::Ok{MaskedFront(*stored)};
}

Result<common::Ok> Servers::EditServer(http::Request& r, const Caller& c) const {
  if (auto ok = AdminOrChannelAdmin(c.provider); !ok) return Fail(std::move(ok.error()));
  auto pid = PathPid(r);
  if (!pid) return Fail(std::move(pid.error()));
  auto form = rec::FromJson<PackageFront>(r.body);
  if (!form) return Fail(ParseFailure(form.error()));
  if (!form->local) {
    if (auto checked = CheckRemoteNodeURL(form->host); !checked) return Fail(ParseFailure(checked.error()));
  }
  auto old = d_.packages->FindByID(common::StoreCtx(), *pid);
  if (!old) return Fail(DatabaseFailure(std::move(old.error())));
  // Needs the stored record, hence after the lookup. For a package that stays local the next step
  // replaces the whole host anyway.
  form->host.password = KeptPassword(form->host.password, old->host.password);
  if (old->local && form->local) {
    // The node is not touched, so the record keeps what it runs with.
    form->host = old->host.ToFront();
  }
  std::vector<DBPriceEntry> prices;
  // An edit without prices clears them. Otherwise the stored entries go along, so that unchanged
  // prices can keep their ids.
  if (!form->prices.empty()) {
    auto made = d_.prices->UpdateOrCreatePackageIDs(form->name, form->description, old->prices,
                                                    form->prices);
    if (!made) return Fail(PriceFailure(made.error()));
    prices = std::move(*made);
  }
  // Tested before Update, so a move that cannot be carried out does not change the record.
  if (old->local != form->local && !d_.containers) return Fail(NoContainers());
  std::string alias;
  // The password may by now be the remote node's stored one; MakeLocal generates one only where
  // none is set, so it carries over to the new local node.
  if (!old->local && form->local) {
    auto local = MakeLocal(r, form->host);
    if (!local) return Fail(std::move(local.error()));
    alias = std::move(*local);
  }
  DBPackageFields fields =
      brivkit_models::MakePackageFromFront(*form, old->created_date, std::move(prices));
  auto written = d_.packages->Update(common::StoreCtx(), *pid, fields);
  if (!written) return Fail(DatabaseFailure(std::move(written.error())));
  DBPackage now = *written;
  // The event and the reply show the original creation date, whatever Update returned.
  now.created_date = old->created_date;
  // Writes the whole old record back, so name, prices and host return together with the local
  // flag.
  auto rollback = [&](platform::Error cause) {
    if (auto undone = d_.packages->Update(common::StoreCtx(), *pid, *old); !undone) {
      log::Error("failed to rollback package {}: {}", pid->Hex(), undone.error().message());
    }
    return Fail(Shown(std::move(cause)));
  };
  // Only a changed local flag touches the engine. A container that is already gone is what the
  // move wants, so it counts as success.
  if (old->local && !now.local) {
    auto removed = d_.containers->RemoveContainer({}, pid->Hex());
    if (!removed && !docker::IsNotFoundContainer(removed.error())) {
      return rollback(std::move(removed.error()));
    }
  } else if (!old->local && now.local) {
    // An edit takes no version, so the node starts from the default tag.
    if (auto deployed = Deploy(now, std::string(kDefaultImageTag), alias); !deployed) {
      return rollback(std::move(deployed.error()));
    }
  }
  Send("server_updated", now);
  return common::Ok{MaskedFront(now)};
}

Result<common::Ok> Servers::DeleteServer(http::Request& r, const Caller& c) const {
  if (auto ok = AdminOrChannelAdmin(c.provider); !ok) return Fail(std::move(ok.error()));
  auto pid = PathPid(r);
  if (!pid) return Fail(std::move(pid.error()));
  auto old = d_.packages->FindByID(common::StoreCtx(), *pid);
  // With bad_query set, an unknown package answers 400 here, where the other operations answer
  // 500.
  if (!old) return Fail(DatabaseFailure(std::move(old.error()), true));
  const auto& own = c.provider.subscribers;
  // Limited to the caller's own subscribers; those of other providers keep their entries.
  if (auto r1 = d_.subscribers->RemoveServerFromSubscribers(common::StoreCtx(), own, *pid); !r1) {
    return Fail(DatabaseFailure(std::move(r1.error())));
  }
  auto subs = d_.subscribers->ListProviderSubscribers(common::StoreCtx(), own);
  if (!subs) return Fail(DatabaseFailure(std::move(subs.error())));
  for (const auto& s : *subs) {
    // Subscribers hold subscription ids, so the one that points at this package has to be found
    // before it can be removed. Without a match the subscriber is passed over.
    auto found = d_.subscriptions->FindSubscription(common::StoreCtx(), s.subscriptions, *pid);
    if (!found) continue;
    if (auto r2 = d_.subscribers->RemoveSubscription(common::StoreCtx(), s.id, found->id); !r2) {
      return Fail(DatabaseFailure(std::move(r2.error())));
    }
  }
  if (auto r3 = d_.packages->Delete(common::StoreCtx(), *pid); !r3) {
    return Fail(DatabaseFailure(std::move(r3.error())));
  }
  // The record is already gone, so a failed removal no longer fails the request. A local package
  // can be deleted without a container manager.
  if (old->local && d_.containers) {
    auto removed = d_.containers->RemoveContainer({}, pid->Hex());
    if (!removed) {
      if (docker::IsNotFoundContainer(removed.error())) {
        log::Error("container not found, id: {}", pid->Hex());
      } else {
        (void)common::SanitizeInternalError(removed.error());
      }
    }
  }
  // Uses the copy read at the start, since the store no longer has the package.
  Send("server_removed", *old);
  return common::Ok{};
}

Result<common::Ok> Servers::ServerVersion(http::Request& r, const Caller& c) const {
  if (auto ok = AdminOrChannelAdmin(c.provider); !ok) return Fail(std::move(ok.error()));
  auto pid = PathPid(r);
  if (!pid) return Fail(std::move(pid.error()));
  auto p = d_.packages->FindByID(common::StoreCtx(), *pid);
  if (!p) return Fail(DatabaseFailure(std::move(p.error())));
  std::optional<std::string> ip;
  // The client's address is optional; without one the node client is built with none.
  if (auto addr = quenkit::GetIPFromRequest(&r)) ip = addr->ip;
  // Uses the stored credentials, not the masked form that replies carry.
  auto node = d_.nodes->NewBrivaneNodeWithDevice(p->host.url, p->host.login, p->host.password,
                                                 p->local, ip, std::nullopt);
  auto stats = node->GetServerStats();
  if (!stats) return Fail(Shown(std::move(stats.error())));
  return common::Ok{std::move(stats->project)};
}

}  // namespace panel
