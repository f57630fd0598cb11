// Fuzzes the static-file mount with any path below its prefix: the answer is a file inside the
// served folder, 304 or 404, never the secret beside the folder nor the one a link points to.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "lib/platform/http/router.h"
#include "lib/platform/http_message/testing.h"
#include "src/app/static_files.h"

namespace fs = std::filesystem;
namespace http = platform::http;

// The folder tree and router are made once, on the first input, and live until the process ends.
static http::Router& Table() {
  static http::Router* router = [] {
    // The process id keeps fuzzers running in parallel out of each other's files.
    fs::path base = fs::temp_directory_path() / ("static-mount-fuzz-" + std::to_string(::getpid()));
    // Must precede the writes below, since ofstream does not create missing folders.
    fs::create_directories(base / "runtime_folder" / "static" / "sub");
    // The marker goes only into files outside static, while those within say "inside", so finding
    // it in an answer proves an escape.
    std::ofstream(base / "runtime_folder" / "brand.conf") << "SECRET";
    std::ofstream(base / "outside.txt") << "SECRET";
    std::ofstream(base / "runtime_folder" / "static" / "x.png") << "inside";
    std::ofstream(base / "runtime_folder" / "static" / "sub" / "y.css") << "inside";
    std::error_code ec;
    fs::create_symlink(base / "runtime_folder" / "brand.conf",
                       base / "runtime_folder" / "static" / "link", ec);
    // If links were followed, "up/outside.txt" would reach the second secret.
    fs::create_symlink(base, base / "runtime_folder" / "static" / "up", ec);
    auto* r = new http::Router();
    (void)r->Mount("/runtime_folder/static",
                   app::ServeStaticFolder((base / "runtime_folder" / "static").string()));
    return r;
  }();
  return *router;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path(reinterpret_cast<const char*>(data), size);
  auto r = http::MakeRequest("GET", "/runtime_folder/static/" + path);
  http::RecordingWriter w;
  Table().Serve(r, w);
  // Checked before the status, so a leak counts whatever code came with it.
  if (w.body.find("SECRET") != std::string::npos) std::abort();
  if (w.Status() != 200 && w.Status() != 404 && w.Status() != 304) std::abort();
  return 0;
}
