// Helpers shared by this folder's tests: a scratch folder, files, gzip.
#pragma once

#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace program_info::testing {

inline std::string Gzip(const std::string& data) {
  z_stream z{};
  // Adding 16 to the window bits selects a gzip header and trailer, which ParseGzip's inflater
  // insists on.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // Sized for the worst case up front, because the single Z_FINISH call below must reach
  // Z_STREAM_END without more room.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp overwrites the six X's in place, so the real name is known only after the call.
    std::string t = (std::filesystem::temp_directory_path() / "epg-test-XXXXXX").string();
    if (::mkdtemp(t.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = t;
  }
  ~ScratchDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& content) const {
    const auto p = path_ / name;
    // The temporary stream closes at the end of this statement, flushing the content before a
    // caller opens the returned path.
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

 private:
  std::filesystem::path path_;
};

}  // namespace program_info::testing
