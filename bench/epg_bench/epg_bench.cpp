// The programme-guide loader's XMLTV parse against a bare expat pass over the same bytes.
//
// A ~200 MB XMLTV guide (and its gzip) is generated once into a temporary folder (or
// $EPG_BENCH_DIR). Each pair of benchmarks reads the same file the same way (64 KiB reads,
// inflate for gzip); the bare pass only counts start elements, the loader builds every
// programme entry and groups them by channel. After the run a summary prints the loader's
// throughput as a share of the bare pass's, and the loader's peak memory against the size of
// the programme entries it keeps.
#include <benchmark/benchmark.h>
#include <expat.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <fmt/format.h>

#include "src/app/program_info/xmltv.h"

namespace {

namespace fs = std::filesystem;
using program_info::ChannelPrograms;
using program_info::ParseXmltvFile;
using program_info::XmltvInput;

// Generate writes one synthetic guide both plain and gzipped and leaves paths and sizes in
// g_files, which the benchmarks read. The timed ones pass each run's seconds to Record, which
// keeps the best per name in g_best; the memory ones store their figures in g_memory. After the
// run, main joins the two maps into the printed ratios. Generate must therefore run before the
// benchmarks, and the names given to Record must match the keys main puts together.
constexpr std::size_t kTargetBytes = 200ull * 1024 * 1024;
constexpr int kChannels = 400;
constexpr std::size_t kChunk = 64 * 1024;

// plain_bytes is the uncompressed size and serves as the amount of work for the gzip runs too.
// own_dir is true only for a folder created here, and main deletes the folder only then.
struct Files {
  fs::path dir;
  std::string plain;
  std::string gzip;
  std::size_t plain_bytes = 0;
  std::size_t gzip_bytes = 0;
  bool own_dir = false;
};
Files g_files;

// Best seconds per benchmark name, for the summary.
std::map<std::string, double> g_best;

// Keeps the smallest time, since disturbances from the rest of the system make a run slower, not
// faster. emplace leaves an existing entry alone, so the minimum is taken separately.
void Record(const std::string& name, double seconds) {
  auto [it, inserted] = g_best.emplace(name, seconds);
  if (!inserted) it->second = std::min(it->second, seconds);
}

// XMLTV times are digits of fixed width, so 7 must be written as 07.
std::string Two(int v) { return fmt::format("{:02d}", v); }

// A guide shaped like real ones: channel list first, then a day of programmes per channel in
// half-hour slots, each with title, sub-title, two categories, a description, an episode number
// and an icon, repeated over as many days as it takes to reach the target size.
void Generate() {
  const char* env = std::getenv("EPG_BENCH_DIR");
  // An empty variable counts as unset. A folder given this way must already exist, and the
  // generated files stay there after the run.
  if (env != nullptr && *env != '\0') {
    g_files.dir = env;
  } else {
    std::string t = (fs::temp_directory_path() / "epg-bench-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable string, and t holds the
    // real name only afterwards.
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    g_files.dir = t;
    g_files.own_dir = true;
  }
  g_files.plain = (g_files.dir / "guide.xml").string();
  g_files.gzip = (g_files.dir / "guide.xml.gz").string();

  std::FILE* out = std::fopen(g_files.plain.c_str(), "wb");
  gzFile gz = gzopen(g_files.gzip.c_str(), "wb6");
  if (out == nullptr || gz == nullptr) std::abort();
  std::size_t written = 0;
  // Sends the same bytes to both files, so the gzip inflates to exactly the plain guide. written
  // counts uncompressed bytes and decides when the guide is large enough.
  auto put = [&](const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), out);
    gzwrite(gz, s.data(), static_cast<unsigned>(s.size()));
    written += s.size();
  };
  put("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE tv SYSTEM \"xmltv.dtd\">\n"
      "<tv source-info-name=\"bench\" generator-info-name=\"epg_bench\">\n");
  for (int c = 0; c < kChannels; ++c) {
    put(
        fmt::format("  <channel id=\"channel{}.bench.test\">\n"
                    "    <display-name lang=\"en\">Channel {}</display-name>\n"
                    "    <icon src=\"http://img.bench.test/ch/{}.png\"/>\n"
                    "    <url>http://www.bench.test/{}</url>\n  </channel>\n",
                    c, c, c, c));
  }
  std::string buf;
  for (int day = 0; written < kTargetBytes; ++day) {
    // Months are treated as 28 days long, so no invalid date can arise: day 30 becomes month 2,
    // day 3.
    const int month = 1 + (day / 28) % 12;
    const int mday = 1 + day % 28;
    // The size is checked before each channel's day, so the guide passes the target by less than
    // one such block plus the closing tag.
    for (int c = 0; c < kChannels && written < kTargetBytes; ++c) {
      buf.clear();
      for (int slot = 0; slot < 48; ++slot) {
        // Slot 3 starts at 01:30 and stops at 02:00, the start of slot 4.
        const int h = slot / 2, m = (slot % 2) * 30;
        const int h2 = (slot + 1) / 2 % 24, m2 = ((slot + 1) % 2) * 30;
        buf += fmt::format(
            "  <programme start=\"2026{}{}{}{}00 +0100\" stop=\"2026{}{}{}{}00 +0100\" "
            "channel=\"channel{}.bench.test\">\n"
            "    <title lang=\"en\">Programme {} of day {} &amp; more</title>\n"
            "    <sub-title lang=\"en\">Episode {}</sub-title>\n"
            "    <desc lang=\"en\">A description of programme {} on channel {}, long enough to "
            "look like a real synopsis of a film or a show with its guests.</desc>\n"
            "    <category lang=\"en\">Series</category><category lang=\"en\">Drama</category>\n"
            "    <episode-num system=\"xmltv_ns\">{}.{}.</episode-num>\n"
            "    <icon src=\"http://img.bench.test/p/{}-{}.jpg\"/>\n"
            "  </programme>\n",
            Two(month), Two(mday), Two(h), Two(m), Two(month), Two(mday), Two(h2), Two(m2), c, slot,
            day, slot, slot, c, day, slot, c, slot);
      }
      put(buf);
    }
  }
  put("</tv>\n");
  std::fclose(out);
  gzclose(gz);
  // Sizes are read only after both files are closed, because buffered data reaches them no later
  // than that.
  g_files.plain_bytes = fs::file_size(g_files.plain);
  g_files.gzip_bytes = fs::file_size(g_files.gzip);
}

// ---- the bare pass ----------------------------------------------------------------------------

struct Counter {
  std::size_t elements = 0;
};

void OnStart(void* user, const XML_Char*, const XML_Char**) {
  ++static_cast<Counter*>(user)->elements;
}
// Does nothing, but registering it makes expat pay for a callback at each end tag as well.
void OnEnd(void*, const XML_Char*) {}

// Reads the file like the loader does (straight into expat's buffer) and counts start elements.
std::size_t BareExpat(const std::string& path, bool gzip) {
  XML_Parser p = XML_ParserCreate("UTF-8");
  Counter counter;
  XML_SetUserData(p, &counter);
  XML_SetElementHandler(p, &OnStart, &OnEnd);
  const int fd = ::open(path.c_str(), O_RDONLY);
  std::string in(kChunk, '\0');
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
  // format.
  if (gzip) inflateInit2(&z, 16 + MAX_WBITS);
  for (;;) {
    if (!gzip) {
      // Reading straight into expat's own buffer saves a copy; XML_ParseBuffer then parses the n
      // bytes placed there.
      void* buf = XML_GetBuffer(p, static_cast<int>(kChunk));
      const ssize_t n = ::read(fd, buf, kChunk);
      // Ends on a read error as well as at the end of the file. If nothing could be read at all,
      // the final XML_Parse finds no root element and aborts.
      if (n <= 0) break;
      if (XML_ParseBuffer(p, static_cast<int>(n), 0) != XML_STATUS_OK) std::abort();
      continue;
    }
    const ssize_t n = ::read(fd, in.data(), in.size());
    if (n <= 0) break;
    z.next_in = reinterpret_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(n);
    // One compressed chunk may inflate to many output chunks. The loop goes on while input remains
    // or the last output was filled to the brim, since zlib may then hold more.
    do {
      void* out = XML_GetBuffer(p, static_cast<int>(kChunk));
      z.next_out = static_cast<Bytef*>(out);
      z.avail_out = static_cast<uInt>(kChunk);
      const int rc = inflate(&z, Z_NO_FLUSH);
      const std::size_t produced = kChunk - z.avail_out;
      if (produced > 0 && XML_ParseBuffer(p, static_cast<int>(produced), 0) != XML_STATUS_OK) {
        std::abort();
      }
      // Z_BUF_ERROR with nothing produced only means that zlib needs more input, which happens
      // when the previous round filled the output exactly. The break leaves the inner loop, and
      // the next chunk is read.
      if (rc == Z_STREAM_END || (rc == Z_BUF_ERROR && produced == 0)) break;
      if (rc != Z_OK && rc != Z_BUF_ERROR) std::abort();
    } while (z.avail_in > 0 || z.avail_out == 0);
  }
  // The empty final call tells expat that the document is over, so a truncated guide fails here
  // instead of passing as a shorter one.
  if (XML_Parse(p, nullptr, 0, 1) != XML_STATUS_OK) std::abort();
  if (gzip) inflateEnd(&z);
  ::close(fd);
  XML_ParserFree(p);
  return counter.elements;
}

std::size_t Programmes(const ChannelPrograms& guide) {
  std::size_t n = 0;
  for (const auto& [id, list] : guide) n += list.size();
  return n;
}

void BM_BareExpat(benchmark::State& state, bool gzip) {
  const std::string& path = gzip ? g_files.gzip : g_files.plain;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(BareExpat(path, gzip));
    // Timed separately from the framework because the summary wants the best single run, whereas
    // the framework reports an average over the iterations.
    Record(gzip ? "bare_gzip" : "bare_plain",
           std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  // Counts the uncompressed size for gzip too, so the rates of both kinds refer to the same XML.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_files.plain_bytes));
}

void BM_LoaderParse(benchmark::State& state, bool gzip) {
  const std::string& path = gzip ? g_files.gzip : g_files.plain;
  std::size_t programmes = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto guide = ParseXmltvFile(path, gzip ? XmltvInput::kGzip : XmltvInput::kPlain);
    if (!guide) {
      state.SkipWithError(guide.error().message().c_str());
      return;
    }
    // Recorded before the programmes are counted and the guide is freed, so the summary covers
    // parsing alone; the framework's own time includes both.
    Record(gzip ? "loader_gzip" : "loader_plain",
           std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    programmes = Programmes(*guide);
    benchmark::DoNotOptimize(guide);
  }
  state.counters["programmes"] = static_cast<double>(programmes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_files.plain_bytes));
}

// ---- memory -----------------------------------------------------------------------------------

long StatusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
  }
  return -1;
}

std::size_t HeapBytes(const std::string& s) {
  // libstdc++ keeps up to 15 characters inside the string itself.
  return s.capacity() > 15 ? s.capacity() + 1 : 0;
}
std::size_t HeapBytes(const std::optional<std::string>& s) { return s ? HeapBytes(*s) : 0; }

// The size of what the loader keeps: each entry with its strings, each channel's list.
std::size_t KeptBytes(const ChannelPrograms& guide) {
  std::size_t total = 0;
  for (const auto& [id, list] : guide) {
    // Uses capacity, not size, because unused slots of the list take up memory as well. What the
    // map's own structure and the allocator add is left out.
    total += HeapBytes(id) + list.capacity() * sizeof(program_info::ProgramEntry);
    for (const auto& e : list) {
      total += HeapBytes(e.channel) + HeapBytes(e.title) + HeapBytes(e.category) +
               HeapBytes(e.desc) + HeapBytes(e.icon);
    }
  }
  return total;
}

struct MemoryFigures {
  double peak_mib = 0;
  double kept_mib = 0;
};
std::map<std::string, MemoryFigures> g_memory;

void BM_LoaderPeakMemory(benchmark::State& state, bool gzip) {
  const std::string& path = gzip ? g_files.gzip : g_files.plain;
  for (auto _ : state) {
    // Hands freed heap pages back to the system first. Pages left over from earlier work would
    // otherwise be reused by the parse and hide part of its growth.
    malloc_trim(0);
    // Resets the peak resident size to the current one.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = StatusKiB("VmRSS:");
    auto guide = ParseXmltvFile(path, gzip ? XmltvInput::kGzip : XmltvInput::kPlain);
    // Read right after the parse, so that nothing done later can raise the peak. Only the growth
    // over before is counted, which leaves out what the process already held.
    const long peak = StatusKiB("VmHWM:");
    if (!guide) {
      state.SkipWithError(guide.error().message().c_str());
      return;
    }
    MemoryFigures f;
    f.peak_mib = static_cast<double>(peak - before) / 1024.0;
    f.kept_mib = static_cast<double>(KeptBytes(*guide)) / (1024.0 * 1024.0);
    g_memory[gzip ? "gzip" : "plain"] = f;
    state.counters["peak_MiB"] = f.peak_mib;
    state.counters["kept_MiB"] = f.kept_mib;
    // 150 MiB of peak for 100 MiB kept would give 1.5; the part above 1 is working memory and
    // overhead.
    state.counters["peak_per_kept"] = f.peak_mib / f.kept_mib;
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Generate();
  std::printf("guide: %s (%.1f MB plain, %.1f MB gzip)\n", g_files.dir.c_str(),
              static_cast<double>(g_files.plain_bytes) / 1e6,
              static_cast<double>(g_files.gzip_bytes) / 1e6);

  // Registered first, so the memory runs come before the timed parses have had a chance to grow
  // and fragment the heap. One iteration is enough, as each run resets the peak.
  for (bool gzip : {false, true}) {
    const std::string kind = gzip ? "gzip" : "plain";
    benchmark::RegisterBenchmark(("LoaderPeakMemory/" + kind).c_str(), BM_LoaderPeakMemory, gzip)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  for (bool gzip : {false, true}) {
    const std::string kind = gzip ? "gzip" : "plain";
    benchmark::RegisterBenchmark(("BareExpat/" + kind).c_str(), BM_BareExpat, gzip)
        ->Iterations(5)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("LoaderParse/" + kind).c_str(), BM_LoaderParse, gzip)
        ->Iterations(5)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  for (const char* kind : {"plain", "gzip"}) {
    const std::string k = kind;
    // A benchmark filter can leave out one side. Checking first also matters because operator[]
    // would add a missing entry as 0 seconds, and the division would follow.
    if (g_best.count("bare_" + k) && g_best.count("loader_" + k)) {
      const double mb = static_cast<double>(g_files.plain_bytes) / 1e6;
      // Megabytes of a million bytes per second: 210 MB in 0.5 s gives 420. Both rates use the
      // same size, so loader/bare is just the ratio of the two times.
      const double bare = mb / g_best["bare_" + k];
      const double loader = mb / g_best["loader_" + k];
      std::printf("%-5s throughput: bare expat %.0f MB/s, loader %.0f MB/s, loader/bare %.2f\n",
                  kind, bare, loader, loader / bare);
    }
    if (g_memory.count(k)) {
      const MemoryFigures& f = g_memory[k];
      std::printf("%-5s memory: peak %.1f MiB over %.1f MiB kept, peak/kept %.2f\n", kind,
                  f.peak_mib, f.kept_mib, f.peak_mib / f.kept_mib);
    }
  }
  if (g_files.own_dir) fs::remove_all(g_files.dir);
  return 0;
}
