// The server's two folders: the runtime folder, which it writes (uploads, playlists, guide
// downloads, media-node configuration files, the brand file), and the share folder, which it
// only reads (page and e-mail templates, the country list). Both turn names into paths and URL
// paths; the path operations are pure and safe on any thread.
//
// The runtime folder holds the brand file with its payment secrets, so the folders that
// InitRuntimeFolder creates are private to the running user (0700). Uploaded file names keep
// only an extension of their kind (images for logos, playlists for playlists): uploads are
// served from the API's own origin, where an ".html" or ".svg" upload would be stored script.
#pragma once

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/platform/base/result.h"
#include "src/app/handler/interfaces/folders.h"

namespace folders {

using interfaces::CountryList;
using interfaces::UploadPath;

// The runtime folder of the running user ("~" expanded by InitRuntimeFolder).
inline constexpr std::string_view kRuntimeFolderPath = "~/.lomvirad/runtime_folder";
// The share folder of an install with the prefix /usr; the daemon takes settings.share_folder.
inline constexpr std::string_view kShareFolderPath = "/usr/share/lomvirad";

// A page or e-mail template the server opens, by file name under install/template/, with what
// cannot be built without it.
struct TemplateUse {
  std::string_view name;
  std::string_view use;
};
// Every template the server opens. The shipped share/ holds exactly these (a test says so), and
// a start names each one its share folder lacks.
inline constexpr std::array<TemplateUse, 14> kTemplates = {{
    {"index.html", "the index page"},
    {"activate.html", "the sign-up confirmation e-mail"},
    {"success_activate.html", "the page of a confirmed sign-up"},
    {"error_activate.html", "the page of a confirmation link that fails"},
    {"activate_code.html", "the activation-code e-mail"},
    {"new_password.html", "the password-reset e-mail"},
    {"welcome_credentials.html", "the welcome e-mail with an account's credentials"},
    {"stripe/checkout.html", "the Stripe checkout page"},
    {"paypal/checkout_sub.html", "the PayPal subscription checkout page"},
    {"paypal/checkout_prod.html", "the PayPal one-time purchase checkout page"},
    {"helio/checkout.html", "the Helio checkout page"},
    {"success_subscribe.html", "the page of a completed payment"},
    {"cancel_subscribe.html", "the page of a cancelled payment"},
    {"error_subscribe.html", "the page of a failed payment"},
}};

class RuntimeFolder final : public interfaces::RuntimeFolder, public interfaces::PlaylistUploader {
 public:
  explicit RuntimeFolder(std::string path) : Path(std::move(path)) {}

  std::string GetStaticPath() const;          // Path/static: uploaded logos and images
  std::string GetPlaylistPath() const;        // Path/playlists: uploaded playlists
  std::string GetEpgsPath() const;            // Path/epg: guide downloads
  std::string GetDockersConfigsPath() const;  // Path/dockers: media-node container files
  std::string GetBrandFilePath() const;       // Path/brand.conf
  // "/<last element of Path>/static" and ".../playlists": where the server serves them.
  std::string GetAbsStaticPath() const;
  std::string GetAbsPlaylistPath() const;

  // Path/dockers/name.
  std::string GenerateGoDockerConfigPath(std::string_view name) const override;
  // A fresh name (24 hexadecimal characters of a new ObjectID, plus the uploaded name's
  // extension when it is .png, .jpg, .jpeg, .gif, .webp or .svg in any case) in `static`, with its URL
  // path. An empty name fails with "invalid input (nil)".
  platform::Result<UploadPath> GenerateUploadLogoPath(std::string_view name) const override;
  // The same with "playlist_" before the name, .m3u or .m3u8 kept, in `playlists`; the 24
  // hexadecimal characters come from the secure random source (not guessable from the time).
  platform::Result<UploadPath> GenerateUploadPlaylistPath(std::string_view name) const override;

  std::string Path;
};

// The folder at `path` ("~" expanded, see quenkit::PreparePath) with its four sub-folders,
// each created with mode 0700 when missing (missing parents too). A path that exists as
// something else than a folder fails with "mkdir <path>: Not a directory".
platform::Result<RuntimeFolder> InitRuntimeFolder(std::string_view path = kRuntimeFolderPath);

// The part of an uploaded file name from its last "." on, when no "/" follows that dot.
std::string UploadExtension(std::string_view name);

class ShareFolder final : public interfaces::ShareFolderProvider,
                          public interfaces::TemplatePathProvider {
 public:
  explicit ShareFolder(std::string path = std::string(kShareFolderPath)) : Path(std::move(path)) {}

  std::string GetInstallPath() const;  // Path/install
  // "/<last element of Path>/install/" (served over HTTP there).
  std::string GetAbsInstallPath() const;
  // Path/install/template/name.
  std::string GetTemplatePath(std::string_view name) const override;
  // Path/install/countries.json.
  std::string GetCountriesPath() const;
  // [code, name] for every entry of countries.json, by name in byte order. The first call reads
  // the file; every later call answers the same, a failure included, without reading it again.
  // Concurrent first callers wait for the one read.
  platform::Result<CountryList> GetCountryList() const override;
  // One line for each template of kTemplates this folder lacks, naming it and what it serves;
  // one line for the whole folder when install/template itself is missing. Empty when complete.
  std::vector<std::string> MissingTemplates() const;

  const std::string Path;

 private:
  mutable std::once_flag once_;
  mutable std::optional<platform::Result<CountryList>> countries_;
};

// The country list of a countries.json text: a JSON object of strings.
platform::Result<CountryList> ParseCountryList(std::string_view text);

}  // namespace folders
