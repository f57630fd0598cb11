/*
 * Pins down how the stream forms decode from JSON and encode back: the exact error text for bad
 * bodies, the defaults of a sparse body and the key order of the output. The error tests reduce a
 * decode to one string through DecodeError, so a long chain of nested prefixes is compared by
 * plain equality. The round-trip tests decode a record, look at a few fields, then compare ToBytes
 * with the expected text, so a renamed, moved or dropped key makes them fail. The tests share no
 * mutable state and can run in any order.
 */
#include "lib/brivkit/front/stream.h"

#include <gtest/gtest.h>

#include "lib/platform/record/json.h"

namespace brivkit::front {
namespace {

namespace rec = platform::record;

// Success gives the fixed word "decoded" and failure gives the error message, so both outcomes fit
// the same column of a table. The decoded value is dropped; a test that needs its fields calls
// rec::FromJson directly. T cannot be deduced from the argument, so the caller has to name it.
template <class T>
std::string DecodeError(std::string_view body) {
  auto r = rec::FromJson<T>(body);
  if (r) return "decoded";
  return r.error().message();
}

// A message reads from the outermost form inwards, and the cause comes last. The expected texts
// are written out because the wrappers are not uniform: a missing id has no prefix at all, while a
// bad created_date is reported under "StreamFront fields".
TEST(StreamForms, DecodeErrorsThroughTheChain) {
  // Both texts come from StreamAddFront, the innermost form, which reports them without a prefix
  // of its own. Rows for larger forms put their wrappers in front.
  const std::string missing = "name is required";
  const std::string blank = "name cannot be empty or whitespace only";
  struct Case {
    const char* name;
    // Filled while the table is being built, so the decoding is over before the loop starts
    // comparing.
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {"add form without name", DecodeError<StreamAddFront>(R"({"type":1})"), missing},
      {"add form blank name", DecodeError<StreamAddFront>(R"({"name":" \n"})"), blank},
      {"stream blank name", DecodeError<StreamFront>(R"({"id":"s","name":"  "})"),
       "failed to unmarshal StreamAddFront in StreamFront: " + blank},
      {"stream empty id", DecodeError<StreamFront>(R"({"id":"","name":"n"})"), "id field required"},
      {"stream without id", DecodeError<StreamFront>(R"({"name":"n"})"), "id field required"},
      {"stream bad created_date",
       DecodeError<StreamFront>(R"({"id":"s","name":"n","created_date":true})"),
       "failed to unmarshal StreamFront fields: created_date: expected a number, got boolean"},
      {"catch-up without name", DecodeError<CatchupStreamFrontAdd>(R"({"start":1})"),
       "failed to unmarshal TimeshiftRecorderStreamAddFront in CatchupStreamFrontAdd: "
       "failed to unmarshal RelayStreamAddFront in TimeshiftRecorderStreamAddFront: "
       "failed to unmarshal RawHardwareStreamAddFront in HardwareStreamAddFront: "
       "failed to unmarshal StreamAddFront in RawHardwareStreamAddFront: " +
           missing},
      {"bad output",
       DecodeError<StreamFront>(R"({"id":"s","name":"n","output":[{"id":-1,"uri":"x"}]})"),
       "failed to unmarshal StreamAddFront in StreamFront: failed to unmarshal StreamAddFront: "
       "failed to unmarshal OutputUrl: invalid id"},
      {"bad location", DecodeError<StreamAddFront>(R"({"name":"n","location":{"lat":1}})"),
       "failed to unmarshal StreamAddFront: lng field required in Location"},
      {"bad price", DecodeError<StreamAddFront>(R"({"name":"n","prices":[{"currency":"xx"}]})"),
       "failed to unmarshal StreamAddFront: invalid currency: \"xx\" (supported: USD, EUR, RUB, "
       "BYN, AUD, GYD, TTD, PLN)"},
      {"bad input", DecodeError<HardwareStreamFront>(R"({"id":"s","name":"n","input":[{"id":0}]})"),
       "failed to unmarshal HardwareStreamAddFront in HardwareStreamFront: "
       "failed to unmarshal RawHardwareStreamAddFront in HardwareStreamAddFront: "
       "failed to unmarshal RawHardwareStreamAddFront: failed to unmarshal InputUrl: uri field "
       "required"},
      {"bad audio_select",
       DecodeError<RelayStreamFront>(R"({"id":"s","name":"n","audio_select":"1"})"),
       "failed to unmarshal RelayStreamAddFront in RelayStreamFront: "
       "failed to unmarshal HardwareStreamAddFront: audio_select: expected a number, got string"},
      {"bad timeshift",
       DecodeError<TimeshiftRecorderStreamFront>(R"({"id":"s","name":"n","timeshift_dir":1})"),
       "failed to unmarshal TimeshiftRecorderStreamAddFront in TimeshiftRecorderStreamFront: "
       "failed to unmarshal TimeshiftRecorderStreamAddFront: timeshift_dir: expected a string, "
       "got number"},
      {"bad stop", DecodeError<CatchupStreamFront>(R"({"id":"s","name":"n","stop":"x"})"),
       "failed to unmarshal CatchupStreamFrontAdd in CatchupStreamFront: "
       "failed to unmarshal CatchupStreamFrontAdd: stop: expected a number, got string"},
      {"catch-up without id", DecodeError<CatchupStreamFront>(R"({"name":"n"})"),
       "id field required"},
      {"bad notification",
       DecodeError<RawHardwareStreamAddFront>(
           R"({"name":"n","notification":[{"email":"a","type":5}]})"),
       "failed to unmarshal RawHardwareStreamAddFront: invalid input NotificationStreamType"},
      {"vod without name", DecodeError<VodStreamFront>(R"({"id":"v"})"),
       "failed to unmarshal StreamFront in VodStreamFront: failed to unmarshal StreamAddFront in "
       "StreamFront: " +
           missing},
      {"vod bad duration", DecodeError<VodStreamFront>(R"({"id":"v","name":"n","duration":"1"})"),
       "failed to unmarshal VodBasedStreamFront in VodStreamFront: duration: expected a number, "
       "got string"},
      // Several layers wrong at once: the error is the innermost layer's, whatever the key order.
      {"vod film and id keys wrong",
       DecodeError<VodStreamFront>(R"({"duration":"1","created_date":true,"id":"v","name":"n"})"),
       "failed to unmarshal StreamFront in VodStreamFront: "
       "failed to unmarshal StreamFront fields: created_date: expected a number, got boolean"},
      {"vod blank name before a bad id",
       DecodeError<VodStreamFront>(R"({"created_date":true,"id":"","name":" "})"),
       "failed to unmarshal StreamFront in VodStreamFront: failed to unmarshal StreamAddFront in "
       "StreamFront: " +
           blank},
      {"catch-up stop and timeshift wrong",
       DecodeError<CatchupStreamFront>(R"({"stop":"x","timeshift_dir":1,"id":"c","name":"n"})"),
       "failed to unmarshal CatchupStreamFrontAdd in CatchupStreamFront: "
       "failed to unmarshal TimeshiftRecorderStreamAddFront in CatchupStreamFrontAdd: "
       "failed to unmarshal TimeshiftRecorderStreamAddFront: timeshift_dir: expected a string, "
       "got number"},
      {"catch-up bad stop before a missing id",
       DecodeError<CatchupStreamFront>(R"({"stop":"x","name":"n"})"),
       "failed to unmarshal CatchupStreamFrontAdd in CatchupStreamFront: "
       "failed to unmarshal CatchupStreamFrontAdd: stop: expected a number, got string"},
      {"hardware bad input and audio",
       DecodeError<HardwareStreamFront>(
           R"({"audio_select":"1","input":[{"id":0}],"id":"s","name":"n"})"),
       "failed to unmarshal HardwareStreamAddFront in HardwareStreamFront: "
       "failed to unmarshal RawHardwareStreamAddFront in HardwareStreamAddFront: "
       "failed to unmarshal RawHardwareStreamAddFront: failed to unmarshal InputUrl: uri field "
       "required"},
      {"not an object", DecodeError<CatchupStreamFront>("[1]"),
       "failed to unmarshal CatchupStreamFrontAdd in CatchupStreamFront: "
       "failed to unmarshal TimeshiftRecorderStreamAddFront in CatchupStreamFrontAdd: "
       "failed to unmarshal RelayStreamAddFront in TimeshiftRecorderStreamAddFront: "
       "failed to unmarshal RawHardwareStreamAddFront in HardwareStreamAddFront: "
       "failed to unmarshal StreamAddFront in RawHardwareStreamAddFront: "
       "failed to unmarshal StreamAddFront: expected an object, got array"},
      // A runtime block is never read, however malformed.
      {"runtime ignored",
       DecodeError<HardwareStreamFront>(R"({"id":"s","name":"n","runtime":"not a record"})"),
       "decoded"},
  };
  for (const auto& c : cases) {
    // The loop compares on a single source line, so without the trace a failure would not tell
    // which row it belongs to.
    SCOPED_TRACE(c.name);
    // A non-fatal check lets the remaining rows run after a mismatch.
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(StreamForms, MalformedTextCarriesTheChain) {
  // Text that does not parse reports the same prefixes as a type error inside the body.
  const auto text = DecodeError<CatchupStreamFront>("{");
  // A name of the wrong type fails in StreamAddFront's own fields, the deepest layer of a catch-up
  // form, so this message contains the complete chain.
  const auto typed = DecodeError<CatchupStreamFront>(R"({"name":5})");
  // Keeps typed up to and including the last "failed to unmarshal StreamAddFront: " and drops the
  // detail about the wrong type. The colon matters in the search: the earlier link "StreamAddFront
  // in RawHardwareStreamAddFront" has no colon there and does not match.
  const auto prefix =
      typed.substr(0, typed.rfind("failed to unmarshal StreamAddFront: ") +
                          std::string_view("failed to unmarshal StreamAddFront: ").size());
  // Searching backwards from position 0 can match only at the very start, so this is a starts-with
  // check. What the parser says after the prefix is left open, and both messages are printed on
  // failure.
  EXPECT_EQ(text.rfind(prefix, 0), 0u) << text << "\n" << typed;
}

// Tries the type at both ends of its range: 4 is accepted, while 5 and -1 are refused. The message
// is bare here; inside a stream form it gets that form's prefix, as the "bad notification" row
// shows.
TEST(NotificationStreamContact, Types) {
  EXPECT_EQ(DecodeError<NotificationStreamContact>(R"({"type":4})"), "decoded");
  // Leaving out the type is not an error.
  EXPECT_EQ(DecodeError<NotificationStreamContact>(R"({"email":"x"})"), "decoded");
  EXPECT_EQ(DecodeError<NotificationStreamContact>(R"({"type":5})"),
            "invalid input NotificationStreamType");
  EXPECT_EQ(DecodeError<NotificationStreamContact>(R"({"type":-1})"),
            "invalid input NotificationStreamType");
}

TEST(StreamFront, DefaultsAndRoundTrip) {
  // The id and the name are the only keys this form needs in order to decode.
  auto bare = rec::FromJson<StreamFront>(R"({"id":"s","name":"n"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->created_date, 0);
  // With parts never given the lookup must answer false, not fail.
  EXPECT_FALSE(bare->ContainsPart("x"));
  // Lists that were not given are written as null rather than [], whereas prices and location are
  // left out of the text completely.
  EXPECT_EQ(*bare->ToBytes(),
            R"({"id":"s","name":"n","visible":false,"iarc":0,"type":0,"output":null,)"
            R"("description":"","tvg_logo":"","tvg_id":"","tvg_name":"","archive":false,)"
            R"("groups":null,"meta":null,"parts":null,"subtitles":null,"created_date":0})");

  // The keys stand in the order in which the form writes them, because the comparison below is
  // byte for byte. Numbers count too: lat 1.5 keeps its fraction and lng -2 must come back without
  // one.
  const std::string full =
      R"({"id":"s","name":"n","prices":[{"amount":1,"type":0,"currency":"USD","provider":1}],)"
      R"("visible":true,"iarc":12,"type":14,"output":[{"id":0,"uri":"http://h/a"}],)"
      R"("description":"d","tvg_logo":"l","tvg_id":"t","tvg_name":"tn","archive":true,)"
      R"("groups":["g"],"meta":[{"name":"m","url":"u"}],"parts":["p1"],)"
      R"("subtitles":[{"url":"s","language":"en"}],"location":{"lat":1.5,"lng":-2},)"
      R"("created_date":3})";
  auto f = rec::FromJson<StreamFront>(full);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(*f->ToBytes(), full);
  // The type of 14 given above is one that counts as VOD.
  EXPECT_TRUE(f->IsVod());
  EXPECT_TRUE(f->ContainsPart("p1"));
  // Part names are matched with regard to case.
  EXPECT_FALSE(f->ContainsPart("P1"));
}

// Written exactly as ToBytes gives it: no blanks, keys in output order, created_date last. The
// lists are [] here, so the round trip also shows that an empty list does not turn into null. The
// runtime key has to be present as null, since an unset runtime is still written.
constexpr const char* kCatchup =
    R"({"id":"c","name":"n","visible":false,"iarc":0,"type":4,"output":[],"description":"",)"
    R"("tvg_logo":"","tvg_id":"","tvg_name":"","archive":false,"groups":[],"meta":[],"parts":[],)"
    R"("subtitles":[],"runtime":null,"feedback_directory":"/fb","log_level":6,)"
    R"("input":[{"id":0,"uri":"udp://x","user_agent":1}],"loop":true,"selected_input":0,)"
    R"("restart_attempts":10,"auto_start":true,"auto_exit_time":{"ttl":60,"phoenix":true},)"
    R"("extra_config":{"a":[1,{"b":null}]},"env":{"K":"V"},)"
    R"("notification":[{"email":"e@x","type":2}],"have_video":true,"have_audio":false,)"
    R"("audio_tracks_count":2,"audio_select":1,"timeshift_chunk_duration":5,)"
    R"("timeshift_chunk_life_time":3600,"timeshift_dir":"/ts","start":100,"stop":200,)"
    R"("created_date":7})";

TEST(CatchupStreamFront, RoundTripAndNarrowing) {
  auto c = rec::FromJson<CatchupStreamFront>(kCatchup);
  ASSERT_TRUE(c) << c.error().message();
  // The left side is a std::string, so this compares the characters and not the pointers.
  EXPECT_EQ(*c->ToBytes(), kCatchup);
  EXPECT_EQ(c->start, 100);
  EXPECT_EQ(c->stop, 200);

  // Narrows one layer at a time, from catch-up through timeshift, relay and hardware to the plain
  // stream. The checks on the way look at a value that belongs to the layer just reached, such as
  // audio_select 1 on the relay form.
  const auto ts = c->ToTimeshiftRecorderStreamFront();
  EXPECT_EQ(ts.id, "c");
  EXPECT_EQ(ts.created_date, 7);
  EXPECT_EQ(ts.timeshift_dir, "/ts");
  const auto relay = ts.ToRelayStreamFront();
  EXPECT_EQ(relay.audio_select, 1);
  const auto hw = relay.ToHardwareStreamFront();
  const auto stream = hw.ToStreamFront();
  // The plain stream keeps the shared keys and created_date. The input, timeshift, start and stop
  // keys must be gone, and so must runtime.
  EXPECT_EQ(*stream.ToBytes(),
            R"({"id":"c","name":"n","visible":false,"iarc":0,"type":4,"output":[],)"
            R"("description":"","tvg_logo":"","tvg_id":"","tvg_name":"","archive":false,)"
            R"("groups":[],"meta":[],"parts":[],"subtitles":[],"created_date":7})");
  // The direct conversion has to agree with the four single steps.
  EXPECT_EQ(*c->ToStreamFront().ToBytes(), *stream.ToBytes());
}

TEST(HardwareStreamFront, RuntimeIsWrittenNotRead) {
  // This runtime block is a well-formed object, so the unset field below shows that reading is
  // skipped by rule and not because the block failed to decode.
  auto h = rec::FromJson<HardwareStreamFront>(
      R"({"id":"s","name":"n","runtime":{"id":"s","start_time":0,"timestamp":10,"idle_time":5}})");
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->runtime);
  // The block has to be created by hand before it can be written, because decoding leaves it
  // unset.
  h->runtime.emplace();
  h->runtime->id = "s";
  auto text = h->ToBytes();
  ASSERT_TRUE(text);
  // Only the opening of the block is compared, so the test does not depend on the keys that follow
  // id.
  EXPECT_NE(text->find(R"("runtime":{"id":"s",)"), std::string::npos) << *text;
}

TEST(VodStreamFront, OptionalListsStayUnset) {
  auto v = rec::FromJson<VodStreamFront>(R"({"id":"v","name":"Film","type":1,"user_score":8.5})");
  ASSERT_TRUE(v) << v.error().message();
  // A list that was never given is null, which the output below shows as null and not as [].
  EXPECT_TRUE(v->genres.IsNull());
  EXPECT_EQ(v->duration, 0);
  // The stream keys come first, closed by created_date, and the film keys follow. Only user_score,
  // 8.5, differs from its default among the film keys.
  EXPECT_EQ(*v->ToBytes(),
            R"({"id":"v","name":"Film","visible":false,"iarc":0,"type":1,"output":null,)"
            R"("description":"","tvg_logo":"","tvg_id":"","tvg_name":"","archive":false,)"
            R"("groups":null,"meta":null,"parts":null,"subtitles":null,"created_date":0,)"
            R"("trailer_url":"","background_url":"","user_score":8.5,"prime_date":0,)"
            R"("country":"","genres":null,"directors":null,"cast":null,"production":null,)"
            R"("duration":0})");
  // Going through the base reference picks the base's own ToBytes, which writes the film keys
  // alone and so starts at trailer_url instead of id.
  EXPECT_EQ(*static_cast<const VodBasedStreamFront&>(*v).ToBytes(),
            R"({"trailer_url":"","background_url":"","user_score":8.5,"prime_date":0,)"
            R"("country":"","genres":null,"directors":null,"cast":null,"production":null,)"
            R"("duration":0})");
}

}  // namespace
}  // namespace brivkit::front
