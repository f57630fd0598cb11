// Arbitrary bytes as a programme guide: the XMLTV loader answers with the channels' programmes
// or an error, never a crash, a hang or unbounded memory. The first byte picks the input kind:
//   0: the rest as a plain .xml file;
//   1: the rest gzip-compressed by this harness (so the fuzzer's XML reaches the gzip path);
//   2: the rest as the bytes of a .gz file (broken streams).
// Small limits, so that the text, token and document bounds are reached by small inputs.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/app/program_info/xmltv.h"
#include "tests/fuzz/input_file.h"

namespace {

std::string Gzip(std::string_view in) {
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::string out(deflateBound(&z, in.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  program_info::XmltvLimits limits;
  limits.max_document_bytes = 1 << 20;
  limits.max_text_bytes = 4096;
  limits.max_token_bytes = 4096;
  std::string path;
  program_info::XmltvInput input = program_info::XmltvInput::kGzip;
  switch (data[0] % 3) {
    case 0:
      path = fuzz::WriteInputFile(rest, ".xml");
      input = program_info::XmltvInput::kPlain;
      break;
    case 1:
      path = fuzz::WriteInputFile(Gzip(rest), ".xml.gz");
      break;
    default:
      path = fuzz::WriteInputFile(rest, ".xml.gz");
      break;
  }
  auto programs = program_info::ParseXmltvFile(path, input, limits);
  if (programs) {
    for (const auto& [channel, list] : *programs)
      if (list.empty()) std::abort();  // channels without programmes are left out
  }
  (void)program_info::SniffsAsXml(rest.substr(0, 512));
  return 0;
}
