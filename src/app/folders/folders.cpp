/*
 * Builds file paths and URL paths under two base folders by joining fixed sub-folder names to
 * `Path`, so the upload methods hand out a place to write without creating the file.
 * InitRuntimeFolder has to succeed before those places can be relied on, since it is what makes
 * the sub-folders. Uploads pass through UploadExtension and an allow-list, and the rest of the
 * client's name is dropped. On the share side, GetCountryList reads and parses its file once and
 * keeps the outcome in the object, while MissingTemplates looks at the disk on every call.
 */
#include "src/app/folders/folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "lib/platform/base/object_id.h"
#include "lib/platform/base/text.h"
#include "lib/platform/crypto/crypto.h"
#include "lib/platform/record/json.h"
#include "lib/quenkit/files.h"

namespace folders {

using platform::Fail;
using platform::Result;

namespace {

constexpr std::string_view kStaticDir = "static";
constexpr std::string_view kPlaylistsDir = "playlists";
constexpr std::string_view kEpgDir = "epg";
constexpr std::string_view kDockersDir = "dockers";
constexpr mode_t kFolderMode = 0700;

constexpr std::array<std::string_view, 6> kLogoExtensions = {".png", ".jpg",  ".jpeg",
                                                             ".gif", ".webp", ".svg"};
constexpr std::array<std::string_view, 2> kPlaylistExtensions = {".m3u", ".m3u8"};

std::string Join(std::string_view a, std::string_view b) {
  return quenkit::CleanPath(std::string(a) + "/" + std::string(b));
}

// The last element of a cleaned path ("/" for the root).
std::string LastElement(std::string_view path) {
  const std::string clean = quenkit::CleanPath(path);
  const size_t slash = clean.rfind('/');
  // Without the size check the root "/" would give an empty string, as nothing follows its only
  // slash. "/srv/rt" gives "rt", and a relative "rt" comes back whole.
  if (slash == std::string::npos || clean.size() == 1) return clean;
  return clean.substr(slash + 1);
}

// The uploaded name's extension when it is one of `allowed` (letter case kept), else nothing.
template <size_t N>
std::string AllowedExtension(std::string_view name,
                             const std::array<std::string_view, N>& allowed) {
  std::string ext = UploadExtension(name);
  // "Photo.JPG" matches ".jpg" and yields ".JPG". An extension off the list is no error:
  // "page.html" yields nothing, and the upload is stored without an extension.
  for (auto a : allowed)
    if (platform::EqualFold(ext, a)) return ext;
  return {};
}

// mkdir -p with kFolderMode for every folder it makes; existing folders keep their mode.
Result<void> MakeFolders(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a folder counts as a folder. Any stat failure, not
  // just a missing entry, falls through to mkdir, whose errno then explains the problem.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return platform::Ok();
    return Fail(fmt::format("mkdir {}: {}", path, std::strerror(ENOTDIR)));
  }
  const size_t slash = path.rfind('/');
  // Parents come first because mkdir makes one level only. With just "/a" present, "/a/b/c"
  // recurses to "/a/b", which recurses to "/a" and returns at once; then "b" and "c" are made in
  // turn. The recursion ends at a top-level path such as "/a" or a name without a slash.
  if (slash != std::string::npos && slash > 0) {
    if (auto r = MakeFolders(path.substr(0, slash)); !r) return r;
  }
  // The umask can take bits away from kFolderMode but never add any.
  if (::mkdir(path.c_str(), kFolderMode) != 0 && errno != EEXIST)
    return Fail(fmt::format("mkdir {}: {}", path, std::strerror(errno)));
  // Another process may have made it meanwhile; it must be a folder all the same.
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Fail(fmt::format("mkdir {}: {}", path, std::strerror(ENOTDIR)));
  return platform::Ok();
}

Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal that arrives before any data is not a failure, so the read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so it is saved before the descriptor is released.
      const int e = errno;
      ::close(fd);
      return Fail(fmt::format("read {}: {}", path, std::strerror(e)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

std::string UploadExtension(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  // The last dot must lie in the final path element: "a.b/c" has no extension, while "list.tar.gz"
  // gives ".gz" and "name." gives just ".".
  if (name.find('/', dot) != std::string_view::npos) return {};
  return std::string(name.substr(dot));
}

// ---------------------------------------------------------------------------------------------
// RuntimeFolder

std::string RuntimeFolder::GetStaticPath() const { return Join(Path, kStaticDir); }
std::string RuntimeFolder::GetPlaylistPath() const { return Join(Path, kPlaylistsDir); }
std::string RuntimeFolder::GetEpgsPath() const { return Join(Path, kEpgDir); }
std::string RuntimeFolder::GetDockersConfigsPath() const { return Join(Path, kDockersDir); }
std::string RuntimeFolder::GetBrandFilePath() const { return Join(Path, "brand.conf"); }

std::string RuntimeFolder::GetAbsStaticPath() const {
  return fmt::format("/{}/static", LastElement(Path));
}
std::string RuntimeFolder::GetAbsPlaylistPath() const {
  return fmt::format("/{}/playlists", LastElement(Path));
}

std::string RuntimeFolder::GenerateGoDockerConfigPath(std::string_view name) const {
  return Join(GetDockersConfigsPath(), name);
}

Result<UploadPath> RuntimeFolder::GenerateUploadLogoPath(std::string_view name) const {
  if (name.empty()) return Fail("invalid input (nil)", platform::ErrorKind::kInvalidInput);
  // One `file` string goes into both the disk path and the URL path, so the two cannot differ.
  // With Path "/srv/rt", a PNG gets "/srv/rt/static/<hex>.png" and "/rt/static/<hex>.png".
  const std::string file =
      platform::ObjectId::Generate().Hex() + AllowedExtension(name, kLogoExtensions);
  return UploadPath{Join(GetStaticPath(), file), fmt::format("{}/{}", GetAbsStaticPath(), file)};
}

Result<UploadPath> RuntimeFolder::GenerateUploadPlaylistPath(std::string_view name) const {
  if (name.empty()) return Fail("invalid input (nil)", platform::ErrorKind::kInvalidInput);
  // An ObjectID's shape, but from the secure source: the name is the file's only protection
  // (the folder is served), so it must not be guessable from the upload time.
  auto random = platform::crypto::RandomBytes(12);
  // A failed random source fails the upload; there is no fallback to a weaker name. The 12 bytes
  // become 24 hexadecimal characters.
  if (!random) return Fail(std::move(random.error()));
  const std::string file = fmt::format("playlist_{}{}", platform::crypto::HexEncode(*random),
                                       AllowedExtension(name, kPlaylistExtensions));
  return UploadPath{Join(GetPlaylistPath(), file),
                    fmt::format("{}/{}", GetAbsPlaylistPath(), file)};
}

Result<RuntimeFolder> InitRuntimeFolder(std::string_view path) {
  auto prepared = quenkit::PreparePath(path);
  if (!prepared) return platform::Fail(std::move(prepared.error()));
  RuntimeFolder folder(quenkit::CleanPath(*prepared));
  // The first failure ends the loop, and folders made before it stay on disk. Calling again is
  // harmless, as existing folders are accepted.
  for (const std::string& p : {folder.Path, folder.GetStaticPath(), folder.GetPlaylistPath(),
                               folder.GetEpgsPath(), folder.GetDockersConfigsPath()})
    if (auto r = MakeFolders(p); !r) return platform::Fail(std::move(r.error()));
  return folder;
}

// ---------------------------------------------------------------------------------------------
// ShareFolder

std::string ShareFolder::GetInstallPath() const { return Join(Path, "install"); }

std::string ShareFolder::GetAbsInstallPath() const {
  // Unlike the runtime folder's URL paths, this one ends in a slash, so a name can be appended
  // directly: "/usr/share/lomvirad" gives "/lomvirad/install/".
  return fmt::format("/{}/install/", LastElement(Path));
}

std::string ShareFolder::GetTemplatePath(std::string_view name) const {
  return Join(Join(Path, "install/template/"), name);
}

std::vector<std::string> ShareFolder::MissingTemplates() const {
  // Passing `ec` keeps the filesystem checks from throwing. A path that cannot be examined gives
  // false and is reported as missing.
  std::error_code ec;
  const std::string dir = Join(Path, "install/template");
  // A missing template folder is reported once here, instead of once per entry of kTemplates.
  if (!std::filesystem::is_directory(dir, ec)) {
    return {fmt::format("share folder {} has no templates ({}): pages and e-mails cannot be built",
                        Path, dir)};
  }
  std::vector<std::string> lines;
  for (const TemplateUse& t : kTemplates) {
    const std::string path = GetTemplatePath(t.name);
    if (!std::filesystem::is_regular_file(path, ec)) {
      lines.push_back(
          fmt::format("share folder {}: template {} is missing ({}): {} cannot be built", Path,
                      t.name, path, t.use));
    }
  }
  return lines;
}

std::string ShareFolder::GetCountriesPath() const { return Join(Path, "install/countries.json"); }

Result<CountryList> ParseCountryList(std::string_view text) {
  // std::map orders its keys by byte value, which is the order the list needs.
  auto names = platform::record::FromJson<std::map<std::string, std::string>>(text);
  if (!names) return platform::Fail(std::move(names.error()));
  CountryList out;
  out.reserve(names->size());
  // The JSON maps name to code, and the pair is turned round here: {"Austria": "AT"} becomes
  // {"AT", "Austria"}. The order stays by name, not by code.
  for (const auto& [name, code] : *names) out.push_back({code, name});
  return out;
}

Result<CountryList> ShareFolder::GetCountryList() const {
  // A read or parse error is stored as a value, so it counts as a finished run and is kept. Only
  // an exception leaving the lambda, such as a failed allocation, leaves the flag unset and lets
  // the next caller try again.
  std::call_once(once_, [this] {
    auto text = ReadFile(GetCountriesPath());
    if (!text)
      countries_.emplace(std::unexpected(std::move(text.error())));
    else
      countries_.emplace(ParseCountryList(*text));
  });
  // Needs no lock: call_once returns only after `countries_` is filled, and nothing here changes
  // it later. Each caller receives its own copy of the list.
  return *countries_;
}

}  // namespace folders
