// Streaming XMLTV reader: the document goes through expat chunk by chunk, straight from the
// file (plain) or from zlib's inflater (gzip), and only the converted programme entries are
// kept. Nothing is stored before the whole document has parsed: a broken or cut-short source
// gives an error and no lists, so the guide loaded earlier stays as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/platform/base/result.h"
#include "src/app/program_info/programme.h"

namespace program_info {

// A `programme` element as read: the parts that the guide uses.
struct EpgProgram {
  std::string channel;
  std::string start;
  std::string stop;
  std::string title;                    // text of the last `title`
  std::optional<std::string> category;  // text of the first `category`
  std::string desc;                     // text of the last `desc`
  std::string icon;                     // `src` of the last `icon`
};

// "20080715003000 -0600" (local time and its offset from UTC) to ms since the Unix epoch.
platform::Result<std::int64_t> ParseXmltvTime(std::string_view text);

// The guide entry of one programme; fails when `start` or `stop` is not an XMLTV time.
platform::Result<ProgramEntry> GetProgramInfo(const EpgProgram& program);

// Per channel, in the document order of the `channel` elements, the programmes that name it
// (document order, unconvertible ones skipped). Channels without any programme are left out;
// programmes whose channel has no `channel` element are dropped.
using ChannelPrograms = std::vector<std::pair<std::string, Programs>>;

enum class XmltvInput {
  kPlain,  // invalid UTF-8 bytes are dropped before parsing (ValidUTF8Reader)
  kGzip,   // gzip-compressed; invalid UTF-8 fails the document
};

// Plain when the last path element's extension (from its last ".") is exactly ".xml".
XmltvInput InputForName(std::string_view path);

// Bounds on one document, so a broken or hostile source fails early instead of taking memory
// or a core. Each is checked as the document streams in; passing one fails the document at once.
inline constexpr std::uint64_t kDefaultMaxXmltvBytes = std::uint64_t{4} * 1024 * 1024 * 1024;
inline constexpr std::size_t kMaxXmltvTextBytes = 1024 * 1024;
inline constexpr std::size_t kMaxXmltvTokenBytes = 1024 * 1024;

struct XmltvLimits {
  // Bytes handed to the XML parser: after inflation for gzip, as stored for plain input.
  // "xml: document exceeds the limit of N bytes".
  std::uint64_t max_document_bytes = kDefaultMaxXmltvBytes;
  // The text kept of one element (title, category, desc).
  // "xml: text of <desc> exceeds the limit of N bytes".
  std::size_t max_text_bytes = kMaxXmltvTextBytes;
  // One token still being read: a tag with its attributes, a comment, a processing instruction.
  // The parser would scan it again for every chunk that arrives.
  // "xml: a token on line L exceeds the limit of N bytes".
  std::size_t max_token_bytes = kMaxXmltvTokenBytes;
  // Asked before every chunk (many times per second); true ends the parse with kXmltvStopped.
  std::function<bool()> stopped{};
};

// The error text of a parse ended by XmltvLimits::stopped.
inline constexpr std::string_view kXmltvStopped = "xml: parse stopped";

platform::Result<ChannelPrograms> ParseXmltvFile(const std::string& path, XmltvInput input,
                                                 const XmltvLimits& limits = {});

// Copies whole, valid UTF-8 characters and silently drops every byte that does not begin one
// (an encoded U+FFFD passes). Bytes of a character split across two calls are held back until
// the next call; at the end of the input (`final`) a held-back partial character is dropped.
class ValidUTF8Reader {
 public:
  // Appends the valid characters of `in` to `out`.
  void Filter(std::string_view in, bool final, std::string& out);
  // The same into `out`, which has room for in.size() + 3 bytes; returns the bytes written.
  std::size_t FilterInto(std::string_view in, bool final, char* out);

 private:
  std::string pending_;
};

// The WHATWG content-type sniffing verdict that matters to the loader: true when the first
// bytes (at most 512) sniff as "text/xml; charset=utf-8", i.e. an XML declaration after
// optional leading whitespace.
bool SniffsAsXml(std::string_view head);

}  // namespace program_info
