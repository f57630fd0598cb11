// The roles through which handlers reach the runtime and share folders.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/platform/base/result.h"

namespace interfaces {

// [code, name] pairs, ordered by name.
using CountryList = std::vector<std::vector<std::string>>;

// Where a new upload goes and the URL path under which it is served.
struct UploadPath {
  std::string file_path;
  std::string url_path;
};

// The path of a page or e-mail template by file name (the share folder).
class TemplatePathProvider {
 public:
  virtual ~TemplatePathProvider() = default;
  virtual std::string GetTemplatePath(std::string_view name) const = 0;
};

// The country list and the templates (the share folder, for the public handler).
class ShareFolderProvider {
 public:
  virtual ~ShareFolderProvider() = default;
  virtual platform::Result<CountryList> GetCountryList() const = 0;
  virtual std::string GetTemplatePath(std::string_view name) const = 0;
};

// Paths in the runtime folder for media-node configuration files and logo uploads.
class RuntimeFolder {
 public:
  virtual ~RuntimeFolder() = default;
  virtual std::string GenerateGoDockerConfigPath(std::string_view name) const = 0;
  virtual platform::Result<UploadPath> GenerateUploadLogoPath(std::string_view name) const = 0;
};

// Paths in the runtime folder for playlist uploads.
class PlaylistUploader {
 public:
  virtual ~PlaylistUploader() = default;
  virtual platform::Result<UploadPath> GenerateUploadPlaylistPath(std::string_view name) const = 0;
};

}  // namespace interfaces
