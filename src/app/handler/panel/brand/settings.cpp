/*
 * Answers an admin's requests to read or save the brand settings and to upload an image. Each
 * operation checks the caller first, so a refused one touches neither the brand file nor the
 * static folder. A save runs in a fixed order: parse the form, restore hidden secrets from the
 * stored brand, prepare the payments, and only then hand the new brand to the editor. Both upload
 * operations share one path that differs only in the form field, and write to disk after the size
 * and name checks pass.
 */
#include "src/app/handler/panel/brand/settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "lib/platform/http/multipart.h"
#include "lib/platform/log/log.h"
#include "lib/platform/record/json.h"
#include "src/app/brand/brand.h"
#include "src/app/common/errors.h"
#include "src/app/common/reply.h"
#include "src/app/common/request.h"

namespace panel {

namespace http = platform::http;
namespace log = platform::log;
namespace rec = platform::record;
using platform::Fail;
using platform::Result;

namespace {

struct SettingsReply {
  brand::BrandFront settings;
  static constexpr auto kFields = std::make_tuple(rec::Field(&SettingsReply::settings, "settings"));
};

struct UploadResponse {
  std::string path;
  static constexpr auto kFields = std::make_tuple(rec::Field(&UploadResponse::path, "path"));
};

// Entries are lower case and keep their dot, because IsImageFileName compares them with a lowered
// extension that starts at the dot.
constexpr std::array<std::string_view, 6> kImageExtensions = {".png", ".jpg",  ".jpeg",
                                                              ".gif", ".webp", ".svg"};

Result<void> Admin(const brivkit_models::DBProvider& p) {
  if (p.IsAdmin()) return {};
  return Fail(common::Answer(403, common::MakeErrorJsonForbiddenAction("must be admin")));
}

// The detailed reason goes to the log alone; the client gets one fixed 400 text whatever failed.
platform::Error ParseFailure(std::string_view why) {
  log::Warning("parse error: {}", why);
  return common::Answer(400, common::MakeErrorJsonInvalidInput("Failed to parse request"));
}

// Writes the whole content to a new file at `path`; a failure removes what was written.
Result<void> WriteNewFile(const std::string& path, std::string_view content) {
  // O_NOFOLLOW makes the open fail if the last path component is a symbolic link, so the content
  // can't land in the link's target.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Fail(fmt::format("create {}: {}", path, std::strerror(errno)));
  std::size_t done = 0;
  while (done < content.size()) {
    // One write may take only part of the data, so the loop goes on from `done` until all of it is
    // out. Empty content skips the loop and leaves an empty file.
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Kept before close and unlink, which may overwrite errno and so lose the real cause.
      int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return Fail(fmt::format("write {}: {}", path, std::strerror(err)));
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so an error here also counts as a
  // failed upload and removes the file.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return Fail(fmt::format("close {}: {}", path, std::strerror(err)));
  }
  return {};
}

}  // namespace

// Only the part from the last dot counts: "a.png.sh" gives ".sh" and is refused, "a..png" gives
// ".png" and passes. A dot at position 0 is refused, so ".png" alone is not an image name.
bool IsImageFileName(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string ext(name.substr(dot));
  for (auto& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (ext.find('/') != std::string::npos) return false;
  for (auto allowed : kImageExtensions) {
    if (ext == allowed) return true;
  }
  return false;
}

// The checkpoint is left out of the list because it is optional; GetSettings tests it before the
// call.
Result<void> BrandSettings::CheckDeps(const Deps& d) {
  return common::CheckDeps("panel::BrandSettings", {{"brand", d.brand},
                                                    {"editor", d.editor},
                                                    {"payments", d.payments},
                                                    {"folder", d.folder}});
}

platform::Error BrandSettings::ProviderMissing() {
  log::Error("internal error: {}", "provider not in context");
  return common::Answer(500, common::MakeErrorJsonInternal("Internal server error"));
}

Result<common::Ok> BrandSettings::GetSettings(http::Request& r, const Caller& c) const {
  if (auto ok = Admin(c.provider); !ok) return Fail(std::move(ok.error()));
  if (d_.checkpoint) d_.checkpoint(r, c.provider);
  auto b = d_.brand->GetBrand();
  if (!b) return Fail(common::Answer(std::move(b.error()), 500, -5001));
  return common::Ok{SettingsReply{b->ToFront()}};
}

Result<common::Ok> BrandSettings::EditSettings(http::Request& r, const Caller& c) const {
  if (auto ok = Admin(c.provider); !ok) return Fail(std::move(ok.error()));
  auto form = rec::FromJson<brand::BrandFront>(r.body);
  if (!form) return Fail(ParseFailure(form.error().message()));
  // The masked or empty secrets of the form are the stored ones.
  auto stored = d_.brand->GetBrand();
  if (!stored) return Fail(common::Answer(std::move(stored.error()), 500, -5001));
  // Has to come before the payments are prepared: until this point the form may hold masks in
  // place of keys, and the payment provider would be called with those.
  brand::KeepStoredSecrets(*form, *stored);
  // Runs before anything is saved, so a key the payment provider refuses leaves the brand file as
  // it was. The webhook addresses are built from this request.
  auto payments = d_.payments->PreparePaymentsWithWebhooks(
      form->payments, common::MakeSelfUrl(r, "/webhooks/stripe"),
      common::MakeSelfUrl(r, "/webhooks/paypal"));
  if (!payments) {
    log::Error("external service error: {}", payments.error().message());
    return Fail(common::Answer(500, common::MakeErrorJsonInternal("External service unavailable")));
  }
  brand::Brand next;
  // Copies only the public base part of the form; the other sections are moved one by one below. A
  // new section outside PublicBrand needs its own line here, or each save would drop it.
  static_cast<brand::PublicBrand&>(next) = static_cast<const brand::PublicBrand&>(*form);
  next.payments = std::move(*payments);
  next.user_verification = std::move(form->user_verification);
  next.user_strategy = std::move(form->user_strategy);
  next.generator_sid = std::move(form->generator_sid);
  next.ad_service = std::move(form->ad_service);
  next.view_host = std::move(form->view_host);
  next.locator = std::move(form->locator);
  next.sso = std::move(form->sso);
  if (auto saved = d_.editor->UpdateBrandAndReload(next); !saved) {
    return Fail(common::Answer(std::move(saved.error()), 500, -5001));
  }
  return common::Ok{next.ToFront()};
}

Result<common::Ok> BrandSettings::UploadLogo(http::Request& r, const Caller& c) const {
  return Upload(r, c, "logo");
}

Result<common::Ok> BrandSettings::UploadBackgroundImage(http::Request& r, const Caller& c) const {
  return Upload(r, c, "background_image");
}

Result<common::Ok> BrandSettings::Upload(http::Request& r, const Caller& c,
                                         std::string_view field) const {
  if (auto ok = Admin(c.provider); !ok) return Fail(std::move(ok.error()));
  // The extra 64 KiB leaves room for part headers and boundaries: 8388608 + 65536 = 8454144 bytes
  // is the largest body that goes on to parsing.
  if (r.body.size() > kMaxUploadBytes + 64 * 1024) {
    return Fail(ParseFailure(fmt::format("upload of {} bytes is too large", r.body.size())));
  }
  http::MultipartOptions options;
  options.max_memory_bytes = kMaxUploadBytes;
  options.max_value_bytes = 64 * 1024;
  options.max_parts = 16;
  auto form = http::ParseMultipartForm(r, options);
  if (!form) return Fail(ParseFailure(form.error().message()));
  const http::FilePart* file = form->File(field);
  if (file == nullptr) return Fail(ParseFailure(fmt::format("no file in the field {}", field)));
  // The body limit alone would let a file exceed the maximum by almost 64 KiB, so the file's own
  // size is tested too.
  if (file->size > kMaxUploadBytes) {
    return Fail(ParseFailure(fmt::format("file of {} bytes is too large", file->size)));
  }
  if (!IsImageFileName(file->filename)) {
    return Fail(ParseFailure(fmt::format("not an image file name: {:?}", file->filename)));
  }
  // Failures from here on, in naming, reading or writing the file, are answered with 400 and code
  // -5000.
  auto shown = [](platform::Error e) { return common::Answer(std::move(e), 400, -5000); };
  auto where = d_.folder->GenerateUploadLogoPath(file->filename);
  if (!where) return Fail(shown(std::move(where.error())));
  auto content = file->Read();
  if (!content) return Fail(shown(std::move(content.error())));
  if (auto written = WriteNewFile(where->file_path, *content); !written) {
    return Fail(shown(std::move(written.error())));
  }
  return common::Ok{UploadResponse{where->url_path}};
}

}  // namespace panel
