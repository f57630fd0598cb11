#include "lib/platform/tar/tar.h"

#include <array>
#include <cstring>

#include <fmt/format.h>

namespace platform::tar {
namespace {

constexpr std::size_t kBlock = 512;

// Writes `value` as zero-padded octal digits in a field of `width` bytes whose last byte is
// NUL, as ustar readers expect.
void PutOctal(char* field, std::size_t width, std::uint64_t value) {
  std::string digits = fmt::format("{:0{}o}", value, width - 1);
  std::memcpy(field, digits.data(), width - 1);
  field[width - 1] = '\0';
}

}  // namespace

Result<std::string> SingleFileArchive(std::string_view name, std::uint32_t mode,
                                      std::string_view contents, std::int64_t mtime_seconds) {
  if (name.empty() || name.size() > 100 || name.find('\0') != std::string_view::npos) {
    return Fail(fmt::format("tar: invalid entry name \"{}\"", name), ErrorKind::kInvalidInput);
  }
  if (contents.size() > 077777777777ULL) {
    return Fail("tar: entry too large", ErrorKind::kInvalidInput);
  }
  std::array<char, kBlock> header{};
  std::memcpy(header.data(), name.data(), name.size());    // name      [0, 100)
  PutOctal(header.data() + 100, 8, mode & 07777);           // mode      [100, 108)
  PutOctal(header.data() + 108, 8, 0);                      // uid       [108, 116)
  PutOctal(header.data() + 116, 8, 0);                      // gid       [116, 124)
  PutOctal(header.data() + 124, 12, contents.size());       // size      [124, 136)
  PutOctal(header.data() + 136, 12,
           static_cast<std::uint64_t>(mtime_seconds < 0 ? 0 : mtime_seconds));  // mtime
  std::memset(header.data() + 148, ' ', 8);                 // checksum, counted as blanks
  header[156] = '0';                                        // type flag: regular file
  std::memcpy(header.data() + 257, "ustar", 6);             // magic "ustar\0"
  std::memcpy(header.data() + 263, "00", 2);                // version
  unsigned sum = 0;
  for (char c : header) sum += static_cast<unsigned char>(c);
  // Six octal digits, NUL, space: the traditional layout every reader accepts.
  std::string check = fmt::format("{:06o}", sum);
  std::memcpy(header.data() + 148, check.data(), 6);
  header[154] = '\0';
  header[155] = ' ';

  std::size_t padded = (contents.size() + kBlock - 1) / kBlock * kBlock;
  std::string out;
  out.reserve(kBlock + padded + 2 * kBlock);
  out.append(header.data(), header.size());
  out.append(contents);
  out.append(padded - contents.size(), '\0');
  out.append(2 * kBlock, '\0');
  return out;
}

}  // namespace platform::tar
