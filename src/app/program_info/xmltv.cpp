#include "src/app/program_info/xmltv.h"

#include <expat.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

namespace program_info {
namespace {

using platform::Error;
using platform::Fail;
using platform::Result;

// Read and inflate in chunks of this size: large enough that expat's per-call cost vanishes,
// small enough that a guide of hundreds of MB never sits in memory.
constexpr std::size_t kChunk = 64 * 1024;

bool IsDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int Num(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Length of the valid UTF-8 character at the start of `s` (shortest form, no surrogates, at
// most U+10FFFF); 0 when the first byte begins none; -1 when `s` ends inside a character that
// may still turn out valid.
int Utf8CharLen(const unsigned char* s, std::size_t n) {
  const unsigned char c = s[0];
  if (c < 0x80) return 1;
  int len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (int i = 1; i < len; ++i) {
    if (static_cast<std::size_t>(i) >= n) return -1;
    const unsigned char b = s[i];
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
  }
  return len;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

Result<std::size_t> ReadSome(int fd, char* buf, std::size_t n) {
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno != EINTR) return Fail(fmt::format("read: {}", std::strerror(errno)));
  }
}

// Turns expat's events into programme entries grouped by channel.
class XmltvParser {
 public:
  explicit XmltvParser(const XmltvLimits& limits)
      : limits_(limits), parser_(XML_ParserCreate("UTF-8")) {
    if (parser_ == nullptr) return;
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &OnStart, &OnEnd);
    XML_SetXmlDeclHandler(parser_, &OnXmlDecl);
  }
  ~XmltvParser() {
    if (parser_ != nullptr) XML_ParserFree(parser_);
  }
  XmltvParser(const XmltvParser&) = delete;
  XmltvParser& operator=(const XmltvParser&) = delete;

  // Expat's own input buffer of `size` bytes: filling it saves a copy of every byte.
  char* Buffer(std::size_t size) {
    if (parser_ == nullptr) return nullptr;
    return static_cast<char*>(XML_GetBuffer(parser_, static_cast<int>(size)));
  }

  // Parses the first `len` bytes placed in Buffer().
  Result<void> ParseBuffer(std::size_t len, bool final) {
    if (parser_ == nullptr) return Fail("xml: out of memory");
    if (auto r = BeforeChunk(len); !r) return r;
    if (XML_ParseBuffer(parser_, static_cast<int>(len), final ? 1 : 0) != XML_STATUS_OK) {
      return ParseError();
    }
    return AfterChunk();
  }

  Result<void> Feed(std::string_view data, bool final) {
    if (parser_ == nullptr) return Fail("xml: out of memory");
    if (auto r = BeforeChunk(data.size()); !r) return r;
    if (XML_Parse(parser_, data.data(), static_cast<int>(data.size()), final ? 1 : 0) !=
        XML_STATUS_OK) {
      return ParseError();
    }
    return AfterChunk();
  }

  Result<void> ParseError() const {
    if (!stop_reason_.empty()) return Fail(stop_reason_);
    return Fail(fmt::format("XML syntax error on line {}: {}", XML_GetCurrentLineNumber(parser_),
                            XML_ErrorString(XML_GetErrorCode(parser_))));
  }

  // Runs before each chunk is handed over: a stop request, then the document bound.
  Result<void> BeforeChunk(std::size_t len) {
    if (limits_.stopped && limits_.stopped()) return Fail(std::string(kXmltvStopped));
    fed_ += len;
    if (fed_ > limits_.max_document_bytes) {
      return Fail(
          fmt::format("xml: document exceeds the limit of {} bytes", limits_.max_document_bytes));
    }
    return platform::Ok();
  }

  // After a chunk the parser's position is the start of the token it could not finish yet;
  // everything after it waits to be scanned again with the next chunk.
  Result<void> AfterChunk() {
    const auto at = XML_GetCurrentByteIndex(parser_);
    if (at >= 0 && fed_ - static_cast<std::uint64_t>(at) > limits_.max_token_bytes) {
      return Fail(fmt::format("xml: a token on line {} exceeds the limit of {} bytes",
                              XML_GetCurrentLineNumber(parser_), limits_.max_token_bytes));
    }
    return platform::Ok();
  }

  ChannelPrograms TakeResult() {
    ChannelPrograms out;
    for (const std::string& id : channel_order_) {
      auto it = by_channel_.find(id);
      if (it == by_channel_.end()) continue;  // no programme, or a repeated channel element
      it->second.shrink_to_fit();
      out.emplace_back(id, std::move(it->second));
      by_channel_.erase(it);
    }
    by_channel_.clear();
    return out;
  }

 private:
  enum class Text { kNone, kTitle, kCategory, kDesc };

  static void OnXmlDecl(void* user, const XML_Char*, const XML_Char* encoding, int) {
    auto* self = static_cast<XmltvParser*>(user);
    if (encoding != nullptr && strcasecmp(encoding, "utf-8") != 0) {
      self->Stop(fmt::format("xml: encoding \"{}\" declared but not supported", encoding));
    }
  }

  static const XML_Char* Attr(const XML_Char** attrs, const char* name) {
    for (int i = 0; attrs[i] != nullptr; i += 2) {
      if (std::strcmp(attrs[i], name) == 0) return attrs[i + 1];
    }
    return nullptr;
  }

  static void OnStart(void* user, const XML_Char* name, const XML_Char** attrs) {
    auto* self = static_cast<XmltvParser*>(user);
    const int depth = ++self->depth_;
    if (depth == 1) {
      if (std::strcmp(name, "tv") != 0) {
        self->Stop(fmt::format("expected element type <tv> but have <{}>", name));
      }
      return;
    }
    if (depth == 2) {
      if (std::strcmp(name, "programme") == 0) {
        self->in_programme_ = true;
        // Cleared, not replaced: the buffers are reused for every programme.
        EpgProgram& p = self->program_;
        p.channel.clear();
        p.start.clear();
        p.stop.clear();
        p.title.clear();
        p.category.reset();
        p.desc.clear();
        p.icon.clear();
        if (const char* v = Attr(attrs, "channel")) p.channel = v;
        if (const char* v = Attr(attrs, "start")) p.start = v;
        if (const char* v = Attr(attrs, "stop")) p.stop = v;
      } else if (std::strcmp(name, "channel") == 0) {
        const char* id = Attr(attrs, "id");
        std::string key = id != nullptr ? id : "";
        if (self->channels_seen_.insert(key).second) self->channel_order_.push_back(key);
      }
      return;
    }
    if (depth == 3 && self->in_programme_) {
      EpgProgram& p = self->program_;
      if (std::strcmp(name, "title") == 0) {
        p.title.clear();
        self->CollectText(Text::kTitle);
      } else if (std::strcmp(name, "desc") == 0) {
        p.desc.clear();
        self->CollectText(Text::kDesc);
      } else if (std::strcmp(name, "category") == 0) {
        if (!p.category) {
          p.category.emplace();
          self->CollectText(Text::kCategory);
        }
      } else if (std::strcmp(name, "icon") == 0) {
        const char* src = Attr(attrs, "src");
        p.icon = src != nullptr ? src : "";
      }
    }
  }

  static void OnEnd(void* user, const XML_Char*) {
    auto* self = static_cast<XmltvParser*>(user);
    const int depth = self->depth_--;
    if (depth == 3) {
      if (self->text_ != Text::kNone) self->CollectText(Text::kNone);
    } else if (depth == 2 && self->in_programme_) {
      self->in_programme_ = false;
      self->AddProgram();
    }
  }

  static void OnText(void* user, const XML_Char* s, int len) {
    auto* self = static_cast<XmltvParser*>(user);
    // Only the element's own text counts, not that of elements nested in it.
    if (self->text_ == Text::kNone || self->depth_ != 3) return;
    EpgProgram& p = self->program_;
    std::string* target = self->text_ == Text::kTitle  ? &p.title
                          : self->text_ == Text::kDesc ? &p.desc
                                                       : &*p.category;
    if (target->size() + static_cast<std::size_t>(len) > self->limits_.max_text_bytes) {
      const char* name = self->text_ == Text::kTitle  ? "title"
                         : self->text_ == Text::kDesc ? "desc"
                                                      : "category";
      self->Stop(fmt::format("xml: text of <{}> exceeds the limit of {} bytes", name,
                             self->limits_.max_text_bytes));
      return;
    }
    target->append(s, static_cast<std::size_t>(len));
  }

  // Text is only wanted inside a few elements; without a handler expat skips the calls for
  // all the rest (mostly the whitespace between elements).
  void CollectText(Text what) {
    text_ = what;
    XML_SetCharacterDataHandler(parser_, what == Text::kNone ? nullptr : &OnText);
  }

  void AddProgram() {
    auto entry = GetProgramInfo(program_);
    if (!entry) return;  // a single bad programme is skipped without a report
    // Guides list a channel's programmes together: skip the hash look-up while it repeats.
    if (last_list_ == nullptr || last_channel_ != entry->channel) {
      last_channel_ = entry->channel;
      last_list_ = &by_channel_[last_channel_];
    }
    last_list_->push_back(std::move(*entry));
  }

  void Stop(std::string reason) {
    if (stop_reason_.empty()) stop_reason_ = std::move(reason);
    XML_StopParser(parser_, XML_FALSE);
  }

  const XmltvLimits& limits_;
  XML_Parser parser_;
  std::uint64_t fed_ = 0;  // bytes handed to expat so far
  std::string stop_reason_;
  int depth_ = 0;
  bool in_programme_ = false;
  Text text_ = Text::kNone;
  EpgProgram program_;
  std::vector<std::string> channel_order_;
  std::unordered_set<std::string> channels_seen_;
  // Lists large enough to matter live in their own mappings, so the memory a growing list
  // leaves behind goes straight back to the system and the peak stays near the size kept.
  std::unordered_map<std::string, Programs> by_channel_;
  std::string last_channel_;
  Programs* last_list_ = nullptr;  // by_channel_[last_channel_]; node-based map: stays valid
};

Result<ChannelPrograms> ParsePlain(int fd, const XmltvLimits& limits) {
  XmltvParser parser(limits);
  ValidUTF8Reader utf8;
  std::string in(kChunk, '\0');
  for (;;) {
    auto n = ReadSome(fd, in.data(), in.size());
    if (!n) return platform::Fail(n.error());
    const bool final = *n == 0;
    // At most the chunk plus the up to 3 bytes held back from the previous one.
    char* buf = parser.Buffer(*n + 4);
    if (buf == nullptr) return Fail("xml: out of memory");
    const std::size_t len = utf8.FilterInto(std::string_view(in.data(), *n), final, buf);
    if (auto r = parser.ParseBuffer(len, final); !r) return platform::Fail(r.error());
    if (final) break;
  }
  return parser.TakeResult();
}

Result<ChannelPrograms> ParseGzip(int fd, const XmltvLimits& limits) {
  z_stream z{};
  // 16 + MAX_WBITS: a gzip header and trailer (CRC and length checked), not raw zlib.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return Fail("gzip: cannot start the inflater");
  struct Guard {
    z_stream* z;
    ~Guard() { inflateEnd(z); }
  } guard{&z};

  XmltvParser parser(limits);
  std::string in(kChunk, '\0');
  bool member_done = false;  // the last gzip member ended; more input would be a new member
  bool any_input = false;
  for (;;) {
    auto n = ReadSome(fd, in.data(), in.size());
    if (!n) return platform::Fail(n.error());
    if (*n == 0) {
      if (!any_input) return Fail("gzip: empty input");
      if (!member_done) return Fail("gzip: unexpected EOF");
      break;
    }
    any_input = true;
    z.next_in = reinterpret_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(*n);
    do {
      if (member_done) {
        // Concatenated gzip members form one stream.
        inflateReset(&z);
        member_done = false;
      }
      char* out = parser.Buffer(kChunk);
      if (out == nullptr) return Fail("xml: out of memory");
      z.next_out = reinterpret_cast<Bytef*>(out);
      z.avail_out = static_cast<uInt>(kChunk);
      const int rc = inflate(&z, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        return Fail(fmt::format("gzip: {}", z.msg != nullptr ? z.msg : "invalid data"));
      }
      const std::size_t produced = kChunk - z.avail_out;
      if (produced > 0) {
        if (auto r = parser.ParseBuffer(produced, false); !r) return platform::Fail(r.error());
      }
      if (rc == Z_STREAM_END) {
        member_done = true;
        if (z.avail_in == 0) break;
        continue;
      }
      if (rc == Z_BUF_ERROR && produced == 0) break;  // needs more input
      // A full output buffer may leave inflated bytes inside zlib: go round again.
    } while (z.avail_in > 0 || z.avail_out == 0);
  }
  if (auto r = parser.Feed({}, true); !r) return platform::Fail(r.error());
  return parser.TakeResult();
}

}  // namespace

Result<std::int64_t> ParseXmltvTime(std::string_view text) {
  // YYYYMMDDhhmmss ±hhmm
  auto bad = [&] { return Fail(fmt::format("cannot parse \"{}\" as an XMLTV time", text)); };
  if (text.size() != 20 || text[14] != ' ' || (text[15] != '+' && text[15] != '-')) return bad();
  const std::string_view digits = text.substr(0, 14);
  const std::string_view offset = text.substr(16, 4);
  if (!IsDigits(digits) || !IsDigits(offset)) return bad();
  const int year = Num(digits.substr(0, 4));
  const int month = Num(digits.substr(4, 2));
  const int day = Num(digits.substr(6, 2));
  const int hour = Num(digits.substr(8, 2));
  const int minute = Num(digits.substr(10, 2));
  const int second = Num(digits.substr(12, 2));
  const int off_hours = Num(offset.substr(0, 2));
  const int off_minutes = Num(offset.substr(2, 2));
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59 || off_hours > 24 || off_minutes > 59) {
    return bad();
  }
  const std::int64_t local_seconds =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second;
  const std::int64_t offset_seconds =
      (off_hours * 3600 + off_minutes * 60) * (text[15] == '-' ? -1 : 1);
  return (local_seconds - offset_seconds) * 1000;
}

Result<ProgramEntry> GetProgramInfo(const EpgProgram& program) {
  auto start = ParseXmltvTime(program.start);
  if (!start) return platform::Fail(start.error());
  auto stop = ParseXmltvTime(program.stop);
  if (!stop) return platform::Fail(stop.error());
  ProgramEntry e;
  e.channel = program.channel;
  e.start = *start;
  e.stop = *stop;
  e.title = program.title;
  e.category = program.category;
  if (!program.desc.empty()) e.desc = program.desc;
  if (!program.icon.empty()) e.icon = program.icon;
  return e;
}

XmltvInput InputForName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = base.rfind('.');
  if (dot != std::string_view::npos && base.substr(dot) == ".xml") return XmltvInput::kPlain;
  return XmltvInput::kGzip;
}

Result<ChannelPrograms> ParseXmltvFile(const std::string& path, XmltvInput input,
                                       const XmltvLimits& limits) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  return input == XmltvInput::kPlain ? ParsePlain(fd.get(), limits) : ParseGzip(fd.get(), limits);
}

void ValidUTF8Reader::Filter(std::string_view in, bool final, std::string& out) {
  const std::size_t at = out.size();
  out.resize(at + in.size() + pending_.size());
  out.resize(at + FilterInto(in, final, out.data() + at));
}

std::size_t ValidUTF8Reader::FilterInto(std::string_view in, bool final, char* out) {
  std::string_view data = in;
  std::string joined;
  if (!pending_.empty()) {
    joined = std::move(pending_);
    pending_.clear();
    joined.append(in);
    data = joined;
  }
  const auto* s = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t n = data.size();
  std::size_t i = 0;
  char* o = out;
  while (i < n) {
    // Fast path over plain ASCII, eight bytes at a time.
    std::size_t j = i;
    while (j + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, s + j, 8);
      if (word & 0x8080808080808080ull) break;
      j += 8;
    }
    while (j < n && s[j] < 0x80) ++j;
    if (j > i) {
      std::memcpy(o, s + i, j - i);
      o += j - i;
      i = j;
      continue;
    }
    const int len = Utf8CharLen(s + i, n - i);
    if (len > 0) {
      std::memcpy(o, s + i, static_cast<std::size_t>(len));
      o += len;
      i += static_cast<std::size_t>(len);
    } else if (len < 0 && !final) {
      pending_.assign(data.data() + i, n - i);
      break;
    } else {
      ++i;  // not the start of a valid character: dropped
    }
  }
  return static_cast<std::size_t>(o - out);
}

bool SniffsAsXml(std::string_view head) {
  if (head.size() > 512) head = head.substr(0, 512);
  std::size_t i = 0;
  while (i < head.size() && (head[i] == '\t' || head[i] == '\n' || head[i] == '\x0c' ||
                             head[i] == '\r' || head[i] == ' ')) {
    ++i;
  }
  return head.substr(i).starts_with("<?xml");
}

}  // namespace program_info
