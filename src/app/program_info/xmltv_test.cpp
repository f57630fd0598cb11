/*
 * Exercises the XMLTV reader from its small helpers up to whole files. The early tests feed
 * ParseXmltvTime, GetProgramInfo, ValidUTF8Reader, SniffsAsXml and InputForName with tables of
 * accepted and refused input. The later ones write a document into a ScratchDir, run
 * ParseXmltvFile on it as plain text or gzip, and compare the resulting guide or error message.
 * Guides are compared as text through Dump, which keeps the order of channels and entries, so a
 * change of order fails as well as a wrong field.
 */
#include "src/app/program_info/xmltv.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "lib/platform/record/json.h"
#include "src/app/program_info/test_util.h"

namespace program_info {

namespace {

// Builds an expected entry. Times are milliseconds since the Unix epoch in UTC, and std::nullopt
// stands for an element that is absent or empty in the XML.
ProgramEntry Entry(std::string channel, std::int64_t start, std::int64_t stop, std::string title,
                   std::optional<std::string> category, std::optional<std::string> desc,
                   std::optional<std::string> icon) {
  ProgramEntry e;
  e.channel = std::move(channel);
  e.start = start;
  e.stop = stop;
  e.title = std::move(title);
  e.category = std::move(category);
  e.desc = std::move(desc);
  e.icon = std::move(icon);
  return e;
}

// Entries compared through their JSON form: every field, and readable when they differ.
std::string Json(const ProgramEntry& e) {
  // A failed conversion gives its error message in place of the JSON, so the reason shows up in
  // the test output instead of ending the run.
  auto j = platform::record::ToJson(e);
  return j ? *j : j.error().message();
}
std::string Dump(const ChannelPrograms& guide) {
  std::string out;
  // Channels and their entries are written in stored order, one entry per line, so a mismatch
  // points at the channel and programme that differ.
  for (const auto& [id, list] : guide) {
    out += id + ":\n";
    for (const auto& e : list) out += "  " + Json(e) + "\n";
  }
  return out;
}

using testing::Gzip;
using ::testing::HasSubstr;
using testing::ScratchDir;

// The accepted form is fourteen digits, one space, then a sign and four digits of offset. The
// offset is subtracted to reach UTC: 00:30 at -0600 is 06:30 UTC, and 00:15 on 1 March 2024 at
// +0300 is 21:15 on 29 February. A time before 1970 is valid and negative: 01:00 at +0100 on the
// first day is 23:00 UTC... minus nothing but the hour, hence -3600000 for midnight.
TEST(ParseXmltvTimeTest, Forms) {
  struct Case {
    const char* text;
    bool ok;
    std::int64_t ms;
  };
  const Case cases[] = {
      {"20080715003000 -0600", true, 1216103400000},
      {"20240301001500 +0300", true, 1709241300000},  // local date after the UTC one
      {"19700101000000 +0100", true, -3600000},
      {"20260101000000 +0000", true, 1767225600000},
      {"20080715003000", false, 0},         // no offset
      {"20080715003000 Z", false, 0},       // offset as a letter
      {"20080715003000 -06", false, 0},     // short offset
      {"20080715003000  -0600", false, 0},  // two spaces
      {"2008-07-15 00:30:00 -0600", false, 0},
      {"20081315003000 +0000", false, 0},  // month 13
      {"20230229003000 +0000", false, 0},  // no 29 February in 2023
      {"20080715243000 +0000", false, 0},  // hour 24
      {"", false, 0},
  };
  for (const Case& c : cases) {
    auto r = ParseXmltvTime(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    // The value is compared only when success was both expected and obtained; for refused forms ms
    // is not read.
    if (r && c.ok) {
      EXPECT_EQ(*r, c.ms) << c.text;
    }
  }
}

// Covers the step from raw strings to an entry: times become milliseconds, and an optional part
// that is present but empty is treated like a missing one.
TEST(GetProgramInfoTest, TakesTheUsedParts) {
  EpgProgram p{.channel = "ch1",
               .start = "20260101000000 +0000",
               .stop = "20260101010000 +0000",
               .title = "News",
               .category = "Info",
               .desc = "",
               .icon = "http://img/1.png"};
  auto e = GetProgramInfo(p);
  ASSERT_TRUE(e) << e.error().message();
  // The stop time is one hour, 3600000 ms, after the start. The empty desc is expected as
  // std::nullopt.
  EXPECT_EQ(Json(*e), Json(Entry("ch1", 1767225600000, 1767229200000, "News", "Info", std::nullopt,
                                 "http://img/1.png")));

  // The same program is reused with the optional parts swapped: category is now missing, desc
  // filled and icon empty, so each state is tried on another field.
  p.category.reset();
  p.desc = "d";
  p.icon = "";
  e = GetProgramInfo(p);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->category, std::nullopt);
  EXPECT_EQ(e->desc, "d");
  EXPECT_EQ(e->icon, std::nullopt);

  // Only the stop time loses its offset while start stays valid, which shows that one bad time is
  // enough to refuse the whole programme.
  p.stop = "20260101010000";
  EXPECT_FALSE(GetProgramInfo(p));
}

TEST(ValidUTF8ReaderTest, DropsBytesThatBeginNoCharacter) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Some literals are split in two because a hex escape takes as many hex digits as follow:
  // written in one piece, the "b" after \xff would become part of the escape.
  const Case cases[] = {
      {"plain", "plain"},
      {"a\xff"
       "b",
       "ab"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},            // an encoded U+FFFD is a character
      {"x\xc0\x80y", "xy"},                        // overlong
      {"x\xed\xa0\x80y", "xy"},                    // surrogate
      {"x\xf4\x90\x80\x80y", "xy"},                // above U+10FFFF
      {"\xf0\x9f\x98\x80!", "\xf0\x9f\x98\x80!"},  // four bytes
      {"a\xe2\x82"
       "b",
       "ab"},                  // cut-off character inside the text
      {"end\xe2\x82", "end"},  // cut off by the end of input
  };
  for (const Case& c : cases) {
    // A new reader for each case, since a reader carries an unfinished character from one call to
    // the next.
    ValidUTF8Reader r;
    std::string out;
    // The flag marks the end of input. With it set, an unfinished tail such as \xe2\x82 is dropped
    // instead of being held for a later call.
    r.Filter(c.in, true, out);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(ValidUTF8ReaderTest, KeepsACharacterSplitAcrossCalls) {
  ValidUTF8Reader r;
  std::string out;
  // The first two bytes of the three-byte euro sign end this chunk. As more input is announced,
  // they are held back and only "ab" comes out.
  r.Filter("ab\xe2\x82", false, out);
  EXPECT_EQ(out, "ab");
  // The byte \xac completes the held character, which is then written whole before "cd". Output is
  // appended, so out still begins with the "ab" of the first call.
  r.Filter(
      "\xac"
      "cd",
      false, out);
  // The closing call brings no bytes and nothing is pending, so it must add nothing.
  r.Filter("", true, out);
  EXPECT_EQ(out,
            "ab\xe2\x82\xac"
            "cd");
}

TEST(SniffsAsXmlTest, OnlyAnXmlDeclarationAfterWhitespace) {
  EXPECT_TRUE(SniffsAsXml("<?xml version=\"1.0\"?><tv/>"));
  // Space, tab, carriage return, line feed and form feed are all skipped before the declaration.
  EXPECT_TRUE(SniffsAsXml(" \t\r\n\x0c<?xml version=\"1.0\"?>"));
  EXPECT_FALSE(SniffsAsXml("<tv></tv>"));
  EXPECT_FALSE(SniffsAsXml("<?XML version=\"1.0\"?>"));
  EXPECT_FALSE(SniffsAsXml("\xef\xbb\xbf<?xml version=\"1.0\"?>"));  // BOM: plain text
  EXPECT_FALSE(SniffsAsXml(Gzip("<?xml version=\"1.0\"?><tv/>")));
  // The 600 spaces fill the 512 bytes that are looked at, so the declaration behind them is not
  // seen.
  EXPECT_FALSE(SniffsAsXml(std::string(600, ' ') + "<?xml"));  // past the 512-byte window
  EXPECT_FALSE(SniffsAsXml(""));
}

// The choice rests on the end of the name alone and is case-sensitive. Whatever does not end in
// ".xml" counts as gzip, including a name without an extension, a ".xml" in a directory name and a
// query string after the extension.
TEST(InputForNameTest, OnlyExactXmlExtensionIsPlain) {
  EXPECT_EQ(InputForName("/a/guide.xml"), XmltvInput::kPlain);
  EXPECT_EQ(InputForName("guide.xml"), XmltvInput::kPlain);
  EXPECT_EQ(InputForName("/a/guide.xml.gz"), XmltvInput::kGzip);
  EXPECT_EQ(InputForName("/a/guide.XML"), XmltvInput::kGzip);
  EXPECT_EQ(InputForName("/a/guide"), XmltvInput::kGzip);
  EXPECT_EQ(InputForName("/a.xml/guide"), XmltvInput::kGzip);
  EXPECT_EQ(InputForName("/a/epg.xml?day=1"), XmltvInput::kGzip);
}

// Two channels with programmes, one without; a programme with a bad time; one whose channel
// has no channel element; text nested in a title; entities; elements the guide does not use.
const char kGuide[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE tv SYSTEM "xmltv.dtd">
<tv source-info-name="test" generator-info-name="gen">
  <channel id="one"><display-name>One</display-name><icon src="http://i/one.png"/></channel>
  <channel id="two"><display-name>Two</display-name></channel>
  <channel id="empty"><display-name>Nothing</display-name></channel>
  <programme start="20260101000000 +0000" stop="20260101010000 +0000" channel="one">
    <title lang="en">Morning &amp; News</title>
    <sub-title>Episode 1</sub-title>
    <category>News</category><category>Talk</category>
    <desc lang="en">About the day</desc>
    <episode-num system="xmltv_ns">0.1.</episode-num>
    <icon src="http://i/p1.png"/>
    <previously-shown/><live/>
  </programme>
  <programme start="20260101010000" stop="20260101020000 +0000" channel="one">
    <title>No offset</title>
  </programme>
  <programme start="20260101003000 +0100" stop="20260101013000 +0100" channel="two">
    <title>Film <b>ignored</b>night</title>
    <desc></desc>
  </programme>
  <programme start="20260101010000 +0000" stop="20260101020000 +0000" channel="one">
    <title><![CDATA[Late <show>]]></title>
  </programme>
  <programme start="20260101010000 +0000" stop="20260101020000 +0000" channel="orphan">
    <title>Orphan</title>
  </programme>
</tv>
)";

// What kGuide must yield. Of two categories the first is kept, text inside the nested <b> is left
// out of the title, and the empty desc is absent. Channel "empty" has no programmes and does not
// appear; the programme without an offset and the one for "orphan" are dropped without failing the
// file. The film's 00:30 at +0100 is 23:30 UTC on the day before, 1767223800000.
ChannelPrograms ExpectedGuide() {
  return {
      {"one",
       {Entry("one", 1767225600000, 1767229200000, "Morning & News", "News", "About the day",
              "http://i/p1.png"),
        Entry("one", 1767229200000, 1767232800000, "Late <show>", std::nullopt, std::nullopt,
              std::nullopt)}},
      {"two",
       {Entry("two", 1767223800000, 1767227400000, "Film night", std::nullopt, std::nullopt,
              std::nullopt)}},
  };
}

TEST(ParseXmltvFileTest, PlainAndGzipGiveTheSameGuide) {
  ScratchDir dir;
  auto plain = ParseXmltvFile(dir.Write("g.xml", kGuide), XmltvInput::kPlain);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(Dump(*plain), Dump(ExpectedGuide()));

  auto gz = ParseXmltvFile(dir.Write("g.xml.gz", Gzip(kGuide)), XmltvInput::kGzip);
  ASSERT_TRUE(gz) << gz.error().message();
  EXPECT_EQ(Dump(*gz), Dump(ExpectedGuide()));

  // Concatenated gzip members are one stream.
  const std::string doc = kGuide;
  // The cut is made by byte count, with no regard to elements, so the XML parser must carry its
  // state over from one gzip member to the next.
  const std::size_t half = doc.size() / 2;
  auto two = ParseXmltvFile(dir.Write("two.gz", Gzip(doc.substr(0, half)) + Gzip(doc.substr(half))),
                            XmltvInput::kGzip);
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_EQ(Dump(*two), Dump(ExpectedGuide()));
}

// The byte \xff can begin no UTF-8 character. Plain input loses it before the XML is parsed and
// reads "Cafe"; the gzip path hands the same bytes on and the document is refused.
TEST(ParseXmltvFileTest, StrayByteIsDroppedInPlainInputButFailsGzip) {
  ScratchDir dir;
  const std::string doc =
      "<tv><channel id=\"c\"/><programme start=\"20260101000000 +0000\" "
      "stop=\"20260101010000 +0000\" channel=\"c\"><title>Ca\xff"
      "fe</title></programme></tv>";
  auto plain = ParseXmltvFile(dir.Write("s.xml", doc), XmltvInput::kPlain);
  ASSERT_TRUE(plain) << plain.error().message();
  // Asserted before the indexing below, which would read past the end of an empty guide.
  ASSERT_EQ(plain->size(), 1u);
  EXPECT_EQ((*plain)[0].second[0].title, "Cafe");

  auto gz = ParseXmltvFile(dir.Write("s.gz", Gzip(doc)), XmltvInput::kGzip);
  ASSERT_FALSE(gz);
  EXPECT_THAT(gz.error().message(), HasSubstr("XML syntax error"));
}

TEST(ParseXmltvFileTest, BadInputFails) {
  ScratchDir dir;
  const std::string doc = kGuide;
  const std::string gz = Gzip(doc);
  struct Case {
    const char* name;
    std::string content;
    XmltvInput input;
    const char* error;
  };
  // The gzip cases cut into the eight-byte trailer, which holds the checksum and the length.
  // Taking off 20 bytes removes it together with the last 12 bytes before it, giving an unexpected
  // end. Replacing just those 8 bytes leaves the compressed data whole, so the fault is found only
  // at the final checksum.
  const Case cases[] = {
      {"broken.xml", doc.substr(0, doc.size() / 2), XmltvInput::kPlain, "XML syntax error"},
      {"mismatch.xml", "<tv><channel id=\"a\"></programme></tv>", XmltvInput::kPlain,
       "mismatched tag"},
      {"root.xml", "<guide><channel id=\"a\"/></guide>", XmltvInput::kPlain,
       "expected element type <tv> but have <guide>"},
      {"latin.xml", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><tv/>", XmltvInput::kPlain,
       "encoding \"ISO-8859-1\" declared"},
      {"empty.xml", "", XmltvInput::kPlain, "XML syntax error"},
      {"cut.gz", gz.substr(0, gz.size() - 20), XmltvInput::kGzip, "gzip: unexpected EOF"},
      {"notgz.gz", doc, XmltvInput::kGzip, "gzip: incorrect header check"},
      {"empty.gz", "", XmltvInput::kGzip, "gzip: empty input"},
      {"trailing.gz", gz + "junk-after-the-stream", XmltvInput::kGzip, "gzip: "},
      {"badcrc.gz", gz.substr(0, gz.size() - 8) + std::string(8, '\0'), XmltvInput::kGzip,
       "gzip: incorrect data check"},
  };
  for (const Case& c : cases) {
    auto r = ParseXmltvFile(dir.Write(c.name, c.content), c.input);
    ASSERT_FALSE(r) << c.name;
    // Only a part of the message is compared, so the cases do not depend on any text around it.
    EXPECT_THAT(r.error().message(), HasSubstr(c.error)) << c.name;
  }
  // This name is never written to the directory, so opening it fails with the system's own error
  // text.
  auto missing = ParseXmltvFile((dir.path() / "missing.xml").string(), XmltvInput::kPlain);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("No such file or directory"));
}

// Far more than one read chunk, with multi-byte characters everywhere, so characters and
// elements are cut at chunk and inflate boundaries.
TEST(ParseXmltvFileTest, LargeDocumentAcrossChunkBoundaries) {
  std::string doc = "<tv><channel id=\"c\xc3\xa9\"/>";
  constexpr int kCount = 5000;
  // Each programme takes about 130 bytes, so 5000 of them make roughly 650 KB. The number in each
  // title reveals an entry that is lost, repeated or out of order.
  for (int i = 0; i < kCount; ++i) {
    doc +=
        "<programme start=\"20260101000000 +0000\" stop=\"20260101010000 +0000\" "
        "channel=\"c\xc3\xa9\"><title>\xd0\x9d\xd0\xbe\xd0\xb2\xd0\xbe\xd1\x81\xd1\x82\xd0"
        "\xb8 \xe2\x82\xac" +
        std::to_string(i) + "</title></programme>";
  }
  doc += "</tv>";
  ScratchDir dir;
  for (auto [name, content, input] : {std::tuple{"big.xml", doc, XmltvInput::kPlain},
                                      std::tuple{"big.gz", Gzip(doc), XmltvInput::kGzip}}) {
    auto r = ParseXmltvFile(dir.Write(name, content), input);
    ASSERT_TRUE(r) << name << ": " << r.error().message();
    ASSERT_EQ(r->size(), 1u);
    const Programs& list = (*r)[0].second;
    // The count must hold before the loop indexes up to kCount - 1.
    ASSERT_EQ(list.size(), static_cast<size_t>(kCount)) << name;
    for (int i = 0; i < kCount; ++i) {
      ASSERT_EQ(list[i].title,
                "\xd0\x9d\xd0\xbe\xd0\xb2\xd0\xbe\xd1\x81\xd1\x82\xd0\xb8 \xe2\x82\xac" +
                    std::to_string(i))
          << name;
    }
  }
}

// One programme whose desc holds `desc`, with `extra` before the programme.
std::string WithDesc(const std::string& desc, const std::string& extra = "") {
  // With an empty desc this gives the fixed size of the wrapping, which the document-size cases
  // below subtract to reach an exact total.
  return "<tv><channel id=\"c\"/>" + extra +
         "<programme start=\"20260101000000 +0000\" stop=\"20260101010000 +0000\" "
         "channel=\"c\"><title>T</title><desc>" +
         desc + "</desc></programme></tv>";
}

// Each bound fails the document as soon as it is passed, plain or gzip; up to it all is read.
TEST(ParseXmltvFileTest, BoundsOnTextTokensAndTheDocument) {
  constexpr std::size_t kMiB = 1024 * 1024;
  const std::string text_error = "xml: text of <desc> exceeds the limit of 1048576 bytes";
  const std::string token_error = "xml: a token on line 1 exceeds the limit of 1048576 bytes";
  const XmltvLimits defaults;
  XmltvLimits small_document;
  small_document.max_document_bytes = 1000;
  XmltvLimits stopped;
  // A callback that answers true from the start, so even a tiny valid document must end with the
  // stop error.
  stopped.stopped = [] { return true; };
  struct Case {
    std::string name;
    std::string doc;
    XmltvLimits limits;
    std::string error;  // empty: parses
  };
  // The bound itself is allowed and one byte more is not. For the attribute case, kMiB - 64 leaves
  // room for the 16 other bytes of the channel tag. Its channel has no programmes and so adds
  // nothing to the guide.
  const Case cases[] = {
      {"desc at the bound", WithDesc(std::string(kMiB, 'd')), defaults, ""},
      {"desc over the bound", WithDesc(std::string(kMiB + 1, 'd')), defaults, text_error},
      // Text arriving in many pieces (entities split it) counts whole.
      {"desc in pieces", WithDesc([] {
         std::string d;  // "ab&" decoded per piece
         // Each round adds three decoded bytes. The last one starts at 1048575, so the text ends
         // at 1048578 bytes, two over the bound, though no single piece is long.
         for (std::size_t decoded = 0; decoded <= kMiB; decoded += 3) d += "ab&amp;";
         return d;
       }()),
       defaults, text_error},
      {"attribute below the bound",
       WithDesc("x", "<channel id=\"" + std::string(kMiB - 64, 'a') + "\"/>"), defaults, ""},
      {"attribute over the bound",
       WithDesc("x", "<channel id=\"" + std::string(2 * kMiB, 'a') + "\"/>"), defaults,
       token_error},
      // Never closed: fails at the bound, not at the end of the input.
      {"unclosed attribute", "<tv><channel id=\"" + std::string(8 * kMiB, 'a'), defaults,
       token_error},
      {"comment over the bound", "<tv>\n\n<!--" + std::string(2 * kMiB, 'c') + "-->\n</tv>",
       defaults, "xml: a token on line 3 exceeds the limit of 1048576 bytes"},
      {"document at the bound", WithDesc(std::string(1000 - WithDesc("").size(), 'd')),
       small_document, ""},
      {"document over the bound", WithDesc(std::string(1001 - WithDesc("").size(), 'd')),
       small_document, "xml: document exceeds the limit of 1000 bytes"},
      {"stopped", WithDesc("x"), stopped, "xml: parse stopped"},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    for (XmltvInput input : {XmltvInput::kPlain, XmltvInput::kGzip}) {
      const bool gzip = input == XmltvInput::kGzip;
      SCOPED_TRACE(c.name + (gzip ? " (gzip)" : " (plain)"));
      // The 1001-byte document is mostly one repeated letter and packs far below 1000 bytes, yet
      // must fail as gzip too: the document limit counts unpacked bytes.
      auto r = ParseXmltvFile(dir.Write("g", gzip ? Gzip(c.doc) : c.doc), input, c.limits);
      if (c.error.empty()) {
        ASSERT_TRUE(r) << r.error().message();
        ASSERT_EQ(r->size(), 1u);
        EXPECT_EQ((*r)[0].second.size(), 1u);
      } else {
        ASSERT_FALSE(r);
        // Here the whole message must match, including the limit and the line on which the token
        // starts.
        EXPECT_EQ(r.error().message(), c.error);
      }
    }
  }
}

}  // namespace
}  // namespace program_info
