// For readers that take a path: the fuzz input written to a file of this process's own (on
// /dev/shm when there is one, so no disk is touched), rewritten for every input and removed when
// the process exits.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

inline std::vector<std::string>& InputFiles() {
  static std::vector<std::string> files;
  return files;
}

inline std::string WriteInputFile(std::string_view bytes, std::string_view suffix) {
  static const std::string dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string path = dir + "/lomvira-fuzz-" + std::to_string(getpid()) + std::string(suffix);
  if (std::find(InputFiles().begin(), InputFiles().end(), path) == InputFiles().end()) {
    if (InputFiles().empty())
      std::atexit([] {
        for (const auto& f : InputFiles()) unlink(f.c_str());
      });
    InputFiles().push_back(path);
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) std::abort();
  return path;
}

}  // namespace fuzz
