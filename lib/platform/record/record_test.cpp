/*
 * Exercises the record codec on small hand-made records whose field tables combine embedding,
 * inheritance, optional values, lists, maps and per-format flags. Most tests build a value or a
 * literal input, push it through one format, and compare exact text, element types or error
 * messages, so the wording of errors is part of what is checked. Item, filled by Sample(), is the
 * common subject for JSON, BSON and YAML, while Machine and Holder cover decoders that validate.
 * Derived and Wider build on Base to check flattening and the reading of a record in parts. Two
 * lookup tests compare the key indexes with a plain scan and with one another. The tests share no
 * mutable objects, so they can run in any order.
 */
#include "lib/platform/record/record.h"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <array>
#include <cmath>
#include <limits>

namespace platform::record {
namespace {

// Travels as its number: kOn is 1 in JSON and an int32 element in BSON. A string in its place is
// refused with "expected a number, got string".
enum class Status : std::int32_t { kOff = 0, kOn = 1 };

// Nested record used inside Item. The unsigned ram_total gives two range cases: JSON input of -1
// is refused on reading, and a value above the int64 maximum is refused when BSON is written.
struct Os {
  std::string name;
  std::uint64_t ram_total = 0;
  static constexpr auto kFields =
      Fields(Field(&Os::name, "name"), Field(&Os::ram_total, "ram_total"));
};

// Reached in two ways: Item holds it as a member and Derived inherits from it. Both put its keys
// directly into the outer object, so its key names share one namespace with those of the outer
// record.
struct Base {
  std::string email;
  Status status = Status::kOff;
  std::optional<std::string> phone;
  static constexpr auto kFields =
      Fields(Field(&Base::email, "email"), Field(&Base::status, "status"),
             Field(&Base::phone, "phone", kOmitEmpty));
};

// Holds one member for each kind of value the tests need. servers and tags differ on purpose: a
// List remembers whether it was ever set and can be null, whereas a plain vector has no such state
// and comes out as an empty array.
struct Item {
  ObjectId id;
  Base base;
  std::int32_t small = 0;
  std::int64_t big = 0;
  std::uint16_t port = 0;
  double load = 0;
  bool flag = false;
  DateTime created;
  std::optional<DateTime> last_active;
  std::optional<Os> os;
  List<ObjectId> servers;
  std::vector<std::string> tags;
  List<Os> systems;
  Map<std::int64_t> counters;
  RawJson config;
  std::string secret;

  // The order here is the order of the JSON output, so moving an entry changes the text expected
  // below. Base's keys land right after id, where Embed stands. The flags act per format: secret
  // is left out of JSON yet stored in BSON, config is left out of YAML, and id is named "_id" in
  // BSON only.
  static constexpr auto kFields = Fields(
      Field(&Item::id, "id").Bson("_id"), Embed(&Item::base), Field(&Item::small, "small"),
      Field(&Item::big, "big"), Field(&Item::port, "port"), Field(&Item::load, "load"),
      Field(&Item::flag, "flag", kOmitEmptyJson), Field(&Item::created, "created"),
      Field(&Item::last_active, "last_active", kOmitEmpty), Field(&Item::os, "os", kOmitEmpty),
      Field(&Item::servers, "servers"), Field(&Item::tags, "tags"),
      Field(&Item::systems, "systems", kOmitEmpty), Field(&Item::counters, "counters"),
      Field(&Item::config, "config", kOmitEmpty | kNoYaml),
      Field(&Item::secret, "secret", kNoJson));
};

// A record that extends another through inheritance.
struct Derived : Base {
  std::string extra;
  // The base is a subobject rather than a member, so there is no member pointer to give and the
  // type alone names it. Its keys come before extra because it is listed first.
  static constexpr auto kFields = Fields(EmbedBase<Base>(), Field(&Derived::extra, "extra"));
};

// A validating decoder in the style of the system's records.
struct Machine {
  double cpu = 0;
  std::string load_average;
  std::uint64_t memory_total = 0;
  static constexpr auto kFields =
      Fields(Field(&Machine::cpu, "cpu"), Field(&Machine::load_average, "load_average"),
             Field(&Machine::memory_total, "memory_total"));
  // Goes in front of errors from parsing the text or reading the fields, as in "failed to
  // unmarshal Machine: cpu: expected a number, got string". The messages for missing fields made
  // in DecodeJson do not carry it.
  static constexpr std::string_view kJsonParsePrefix = "failed to unmarshal Machine";
  // Reads the fields through the table first, then uses the recorded presence to insist on all
  // three keys. Checking the values instead would not do, since a memory_total of 0 that was sent
  // looks the same as one that was never sent.
  static Result<Machine> DecodeJson(const boost::json::value& v) {
    auto d = DecodeFields<Machine>(v);
    // Leaves before the presence check, so {"cpu":"x"} reports the wrong type of cpu and not the
    // missing load_average.
    if (!d) return std::unexpected(d.error());
    // Has() is false for a null as well as for an absent key, so {"cpu":null,...} counts as
    // missing. The order of this list decides which key is named when several are missing:
    // {"cpu":1} reports load_average, not memory_total.
    for (auto key : {"cpu", "load_average", "memory_total"})
      if (!d->presence.Has(key)) return Fail(std::string(key) + " field required in Machine");
    // The value is a part of d and not a local variable itself, so a plain return would copy it;
    // std::move lets its string be moved out.
    return std::move(d->value);
  }
};

// Places Machine once as a required member and once as an optional, to show that its own decoder
// runs when nested and that a null spare leaves the optional unset instead of failing the presence
// check.
struct Holder {
  Machine runtime;
  std::optional<Machine> spare;
  static constexpr auto kFields =
      Fields(Field(&Holder::runtime, "runtime"), Field(&Holder::spare, "spare"));
};

// Fills Item with values that each show something in the output, and leaves phone, last_active and
// systems unset so that their omission can be seen. Changing a value here changes the exact JSON
// expected in the writer test and several values checked after the round trips.
Item Sample() {
  Item it;
  it.id = *ObjectId::FromHex("5f1b2c3d4e5f6a7b8c9d0e1f");
  it.base.email = "a@b.c";
  it.base.status = Status::kOn;
  it.small = -5;
  // 2^40 = 1099511627776 does not fit in 32 bits, so a narrowing anywhere on the way would show.
  it.big = 1LL << 40;
  it.port = 8080;
  it.load = 0.5;
  it.flag = true;
  // The trailing 123 milliseconds must survive: the JSON text is 2023-11-14T22:13:20.123Z.
  it.created = DateTime::FromUnixMillis(1700000000123);
  it.os = Os{"linux", 1024};
  it.servers = List<ObjectId>{*ObjectId::FromHex("000000000000000000000001")};
  it.tags = {"x", "y\"z"};
  // Given with "b" first, while the expected JSON has "a" first: the output follows key order, not
  // the order of insertion.
  it.counters = Map<std::int64_t>{{"b", 2}, {"a", 1}};
  // The space after the colon tells verbatim output from re-serialised output. ToJson copies these
  // bytes as they are, and a trip through FromJson turns them into {"k":[1,2]}.
  it.config.bytes = R"({"k": [1, 2]})";
  it.secret = "s3";
  return it;
}

TEST(RecordJson, WritesKeysInTableOrderWithEmbedsFlatAndOmissions) {
  auto json = ToJson(Sample());
  ASSERT_TRUE(json) << json.error().message();
  // Base's email and status follow id at the top level, with no "base" object around them. The
  // unset phone, last_active and systems leave no trace, nor does secret, although it has a value.
  EXPECT_EQ(*json, R"({"id":"5f1b2c3d4e5f6a7b8c9d0e1f","email":"a@b.c","status":1,"small":-5,)"
                   R"("big":1099511627776,"port":8080,"load":0.5,"flag":true,)"
                   R"("created":"2023-11-14T22:13:20.123Z","os":{"name":"linux","ram_total":1024},)"
                   R"("servers":["000000000000000000000001"],"tags":["x","y\"z"],)"
                   R"("counters":{"a":1,"b":2},"config":{"k": [1, 2]}})");
}

TEST(RecordJson, NeverSetListsAreNullAndSetEmptyListsAreArrays) {
  Item it;
  auto json = ToJson(it);
  ASSERT_TRUE(json);
  EXPECT_NE(json->find(R"("servers":null)"), std::string::npos);
  EXPECT_NE(json->find(R"("tags":[])"), std::string::npos);  // plain vectors are always arrays
  EXPECT_NE(json->find(R"("counters":null)"), std::string::npos);
  EXPECT_EQ(json->find("systems"), std::string::npos);  // omitted when empty
  EXPECT_EQ(json->find("flag"), std::string::npos);
  EXPECT_EQ(json->find("phone"), std::string::npos);
  // From here both containers are set but hold nothing, which must read differently from never
  // set: servers turns from null into [] and counters from null into {}.
  it.servers.SetEmpty();
  it.counters = Map<std::int64_t>::Empty();
  json = ToJson(it);
  EXPECT_NE(json->find(R"("servers":[])"), std::string::npos);
  EXPECT_NE(json->find(R"("counters":{})"), std::string::npos);
}

TEST(RecordJson, DoublesUseShortestFormAndNonFiniteFails) {
  // The cases sit on both sides of the switch to exponent form: 1e20 is written out in full
  // digits, 1e21 becomes 1e+21, and 1e-7 has no padding zero in its exponent. A whole number gets
  // no ".0", and negative zero keeps its sign.
  struct Case {
    double v;
    const char* text;
  } cases[] = {{0.1, "0.1"},
               {100, "100"},
               {-0.0, "-0"},
               {1e21, "1e+21"},
               {1e-7, "1e-7"},
               {123456789.25, "123456789.25"},
               {1e20, "100000000000000000000"}};
  for (const auto& c : cases) {
    std::string out;
    JsonWriter w(out);
    ASSERT_TRUE(w.Double(c.v));
    EXPECT_EQ(out, c.text);
  }
  // JSON has no notation for NaN or the infinities, so the whole write must fail, with the
  // offending key in the message, rather than emit text that no parser accepts.
  for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    Item it;
    it.load = bad;
    auto json = ToJson(it);
    ASSERT_FALSE(json);
    EXPECT_NE(json.error().message().find("load: unsupported value"), std::string::npos);
  }
}

TEST(RecordJson, StringEscapes) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {{"a\"b\\c", R"("a\"b\\c")"},
               {std::string("\x01\n\t", 3), R"("\u0001\n\t")"},
               {"é€😀", "\"é€😀\""},
               {"bad\xff\xc3(", R"("bad\ufffd\ufffd(")"},
               {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"}};  // a surrogate is no UTF-8
  for (const auto& c : cases) {
    std::string out;
    JsonWriter w(out);
    w.String(c.in);
    EXPECT_EQ(out, c.out);
    // An independent parser has to accept the result, so the expected text is also checked to be a
    // valid JSON string.
    EXPECT_TRUE(boost::json::parse(out).is_string());
  }
}

TEST(RecordJson, RoundTripKeepsEveryValue) {
  Item in = Sample();
  auto json = ToJson(in);
  ASSERT_TRUE(json);
  auto out = FromJson<Item>(*json);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->id, in.id);
  EXPECT_EQ(out->base.email, "a@b.c");
  EXPECT_EQ(out->base.status, Status::kOn);
  EXPECT_EQ(out->big, in.big);
  EXPECT_EQ(out->created, in.created);
  ASSERT_TRUE(out->os);
  EXPECT_EQ(out->os->ram_total, 1024u);
  EXPECT_EQ(out->servers, in.servers);
  EXPECT_EQ(out->counters.at("b"), 2);
  EXPECT_EQ(out->config.bytes, R"({"k":[1,2]})");  // compact re-serialisation
  EXPECT_EQ(out->secret, "");                      // kNoJson
  auto again = ToJson(*out);
  ASSERT_TRUE(again);
  // The second output is compared with a copy of the input whose config is already compact, since
  // that text is the one visible difference a round trip makes. The lost secret does not disturb
  // the comparison because JSON never shows it.
  EXPECT_EQ(*again, *ToJson([&] {
    Item c = in;
    c.config.bytes = R"({"k":[1,2]})";
    return c;
  }()));
}

TEST(RecordJson, ReadingRules) {
  // Case-insensitive fallback, exact key wins, unknown keys ignored, null as absent.
  auto r = FromJson<Item>(
      R"({"EMAIL":"upper","Small":3,"small":4,"unknown":{"a":1},"os":null,"big":null,)"
      R"("servers":null,"tags":null})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->base.email, "upper");
  EXPECT_EQ(r->small, 4);
  EXPECT_FALSE(r->os);
  EXPECT_TRUE(r->servers.IsNull());
  EXPECT_TRUE(r->tags.empty());
  // An array with no elements marks the list as set, so writing it back gives [] where an
  // untouched Item gives null. That is why the two texts compared below must differ.
  auto empty = FromJson<Item>(R"({"servers":[]})");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->servers.IsNull());
  EXPECT_EQ(*ToJson(*empty) == *ToJson(Item{}), false);
}

TEST(RecordJson, TypeAndRangeErrors) {
  // The limits are tested one step outside the range: 2147483648 is the int32 maximum plus one,
  // 65536 the uint16 maximum plus one. Nested errors gather their path from the outside in, giving
  // "os: ram_total: ..." for a member and "servers: [1]: ..." for a list element, whose index
  // counts from 0.
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {R"({"small":2147483648})", "small: number 2147483648 out of range"},
      {R"({"small":1.5})", "small: number 1.5E0 is not an integer"},
      {R"({"port":65536})", "port: number 65536 out of range"},
      {R"({"port":-1})", "port: number -1 out of range"},
      {R"({"big":18446744073709551615})", "big: number 18446744073709551615 out of range"},
      {R"({"flag":"yes"})", "flag: expected a boolean, got string"},
      {R"({"email":5})", "email: expected a string, got number"},
      {R"({"id":"123"})", "id: the provided hex string is not a valid ObjectID"},
      {R"({"os":{"ram_total":-1}})", "os: ram_total: number -1 out of range"},
      {R"({"servers":["000000000000000000000001", 7]})",
       "servers: [1]: expected an ObjectID, got number"},
      {R"({"created":"yesterday"})",
       "created: cannot parse \"yesterday\" as an RFC 3339 date-time"},
      {R"([1])", "expected an object, got array"},
      {R"({"load":1e999})", "load: number out of range"},
      {R"({"config":[-1e400]})", "config: number out of range"},
  };
  for (const auto& c : cases) {
    auto r = FromJson<Item>(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().message(), c.error) << c.body;
  }
  EXPECT_FALSE(FromJson<Item>("{\"small\":"));
  EXPECT_FALSE(FromJson<Item>(""));
  // The accepted edge: the smallest int64 must pass without overflow while its sign is applied,
  // and an integer literal is a valid input for a double.
  auto ok = FromJson<Item>(R"({"big":-9223372036854775808,"load":3,"id":""})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->big, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(ok->load, 3.0);
  EXPECT_TRUE(ok->id.IsZero());
}

TEST(RecordJson, ValidatingDecoderSeesPresenceAndNestedErrorsPassUnchanged) {
  // A body of null acts like an object without keys, so it gets past the field reading and fails
  // on the first required key, cpu. Truncated text fails earlier, in the parser, and there the
  // record's prefix is added.
  struct Case {
    const char* body;
    const char* error;  // nullptr: succeeds
  } cases[] = {
      {R"({"cpu":1,"load_average":"","memory_total":2})", nullptr},
      {R"({"load_average":"","memory_total":2})", "cpu field required in Machine"},
      {R"({"cpu":null,"load_average":"","memory_total":2})", "cpu field required in Machine"},
      {R"({"cpu":1,"load_average":""})", "memory_total field required in Machine"},
      {R"({"cpu":"x"})", "failed to unmarshal Machine: cpu: expected a number, got string"},
      {R"({"cpu":)", "failed to unmarshal Machine: incomplete JSON"},
      {R"(null)", "cpu field required in Machine"},
  };
  for (const auto& c : cases) {
    auto r = FromJson<Machine>(c.body);
    if (!c.error) {
      EXPECT_TRUE(r) << c.body;
      continue;
    }
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().message(), c.error) << c.body;
  }
  // Inside another record the nested decoder runs, and its text is not decorated.
  auto h = FromJson<Holder>(R"({"runtime":{"cpu":1}})");
  ASSERT_FALSE(h);
  // Other nested errors start with the key they occurred under, but this one has no "runtime: " in
  // front. Callers thus see the same text whether Machine is read alone or inside Holder.
  EXPECT_EQ(h.error().message(), "load_average field required in Machine");
  auto spare =
      FromJson<Holder>(R"({"runtime":{"cpu":1,"load_average":"a","memory_total":1},"spare":null})");
  ASSERT_TRUE(spare) << spare.error().message();
  EXPECT_FALSE(spare->spare);
}

TEST(RecordJson, PresenceTellsAbsentNullAndPresentApart) {
  // Each queried key is in one of three states: with a value, null, or absent. Seen() covers the
  // first two and Has() only the first, so for the null phone Seen() is true and Has() is false.
  auto d = DecodeFields<Item>(R"({"email":"x","phone":null,"servers":[]})");
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->presence.Has("email"));  // embedded keys are tracked too
  EXPECT_TRUE(d->presence.IsNull("phone"));
  EXPECT_FALSE(d->presence.Has("phone"));
  EXPECT_TRUE(d->presence.Seen("phone"));
  EXPECT_TRUE(d->presence.IsAbsent("small"));
  EXPECT_TRUE(d->presence.Has("servers"));
}

TEST(RecordJson, InheritedBaseIsFlattened) {
  Derived d;
  d.email = "e";
  d.extra = "x";
  auto json = ToJson(d);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, R"({"email":"e","status":0,"extra":"x"})");
  // status comes after extra here, unlike in the table, to show that reading does not depend on
  // the order of the keys.
  auto back = FromJson<Derived>(R"({"email":"f","extra":"y","status":1})");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->email, "f");
  EXPECT_EQ(back->status, Status::kOn);
  EXPECT_EQ(back->extra, "y");
}

// Two levels above Base, as the panel forms extend their sign-up part.
struct Wider : Derived {
  std::int64_t count = 0;
  bool paid = false;
  // Embedding Derived brings in what Derived itself embeds, so the full table holds email, status,
  // phone, extra, count and paid, in that order.
  static constexpr auto kFields =
      Fields(EmbedBase<Derived>(), Field(&Wider::count, "count"), Field(&Wider::paid, "paid"));
};

TEST(RecordJson, DecodeOwnFieldsReadsOnlyWhatTheRecordAdds) {
  const auto v =
      boost::json::parse(R"({"email":7,"status":1,"extra":"x","count":3,"paid":true,"unknown":1})");
  // Base's keys are neither read (the malformed email is not seen) nor tracked.
  auto own = DecodeOwnFields<Wider, Base>(v, "");
  // Base is two levels up, so what remains is extra from Derived plus count and paid from Wider,
  // not merely the fields declared in Wider itself.
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_EQ(own->value.extra, "x");
  EXPECT_EQ(own->value.count, 3);
  EXPECT_TRUE(own->value.paid);
  // The input has status 1; kOff is the default, which proves that the key was passed over.
  EXPECT_EQ(own->value.status, Status::kOff);
  EXPECT_TRUE(own->presence.Has("count"));
  EXPECT_TRUE(own->presence.IsAbsent("status"));

  // Member pointers after the base name further fields to leave out. paid is true in the input but
  // stays false and is recorded as absent, just like a key of Base.
  auto skipped = DecodeOwnFields<Wider, Base, &Wider::paid>(v, "");
  ASSERT_TRUE(skipped);
  EXPECT_FALSE(skipped->value.paid);
  EXPECT_TRUE(skipped->presence.IsAbsent("paid"));

  // No base: the whole table but the skipped members.
  auto all = DecodeOwnFields<Wider, void, &Wider::count>(
      boost::json::parse(R"({"email":"e","count":"many"})"), "");
  // "many" would be a type error for count, so success here shows that a skipped member is not
  // even checked.
  ASSERT_TRUE(all);
  EXPECT_EQ(all->value.email, "e");
  EXPECT_EQ(all->value.count, 0);

  auto bad = DecodeOwnFields<Wider, Base>(boost::json::parse(R"({"count":"many"})"),
                                          "invalid Wider request JSON");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "invalid Wider request JSON: count: expected a number, got string");
  auto unprefixed = DecodeOwnFields<Wider, Base>(boost::json::parse("[]"), "");
  ASSERT_FALSE(unprefixed);
  EXPECT_EQ(unprefixed.error().message(), "expected an object, got array");
}

// The lookup every reader makes for a received key, against the plain rule it replaces: exact
// first, then ASCII case-insensitively, the first leaf in table order either way.
TEST(RecordKeyIndex, FindsWhatAScanOfTheTableFinds) {
  // The first three names are equal when case is ignored, which makes table order matter, and the
  // tvg_ names share a long prefix, so an index that compared too little of a key would mix them
  // up.
  std::vector<std::string> names = {"ab", "Ab", "aB", "", "x", "tvg_id", "tvg_logo", "tvg_name"};
  // Adds forty names of varying length. The suffix has i % 7 letters: i = 3 gives "k3_zzz" and i =
  // 39 gives "k39_zzzz", which is why the probes below contain K3_ZZZ (found by folding), k39_zzzz
  // (exact) and k40 (not found).
  for (int i = 0; i < 40; ++i)
    names.push_back("k" + std::to_string(i) + "_" + std::string(i % 7, 'z'));
  std::vector<Leaf<int>> leaves;
  for (const auto& n : names) leaves.push_back(Leaf<int>{n, 0, 0, 0});
  const KeyIndex index(leaves);
  // The reference answer. It needs two full passes: a single loop that tested both conditions
  // would return "ab" at 0 for the key "aB", although the exact match stands at 2.
  const auto scan = [&](std::string_view key) {
    for (size_t i = 0; i < leaves.size(); ++i)
      if (leaves[i].key == key) return i;
    for (size_t i = 0; i < leaves.size(); ++i)
      if (EqualFold(leaves[i].key, key)) return i;
    return KeyIndex::kNone;
  };
  std::vector<std::string> probes = {"AB", "aB",     "ab",       "Ab",      "",
                                     "X",  "TVG_ID", "tvg_Logo", "tvg_nam", "tvg_namex",
                                     "y",  "K3_ZZZ", "k39_zzzz", "k40"};
  for (const auto& n : names) probes.push_back(n);
  for (const auto& p : probes) EXPECT_EQ(index.Find(p), scan(p)) << p;
  EXPECT_EQ(index.Find("AB"), 0u);  // no exact match: the first case-insensitive one
  EXPECT_EQ(index.Find("aB"), 2u);  // an exact match wins over an earlier folded one
  EXPECT_EQ(index.Find("y"), KeyIndex::kNone);
  EXPECT_EQ(KeyIndex().Find("ab"), KeyIndex::kNone);
}

TEST(RecordJson, PartsShareOneWalkAndKeepTheirOwnFirstError) {
  // The same expectations run with and without a shared index, since that index may speed up the
  // lookup but must not change any result.
  for (const bool indexed : {false, true}) {
    SCOPED_TRACE(indexed ? "with the shared index" : "each part's own index");
    // Base's part and what Wider adds, read into one object as a layered decoder does.
    const auto read = [indexed](std::string_view body, Wider& w) {
      // Both parts refer to the same w and fill different fields of it, so w must outlive the
      // reading. The returned array carries each part's error state and presence.
      std::array parts{PartOf<Base>(w), OwnPartOf<Wider, Base>(w)};
      // Built on the first call and reused by later ones, whose parts refer to other Wider
      // objects, even after the first of these is gone. This works only because the index is used
      // with the same tables in the same order each time.
      static const PartsIndex index(parts);
      if (indexed)
        ReadJsonParts(boost::json::parse(body), parts, index);
      else
        ReadJsonParts(boost::json::parse(body), parts);
      return parts;
    };
    Wider w;
    auto ok = read(R"({"COUNT":3,"email":"e","phone":null,"extra":"x","other":1})", w);
    EXPECT_FALSE(ok[0].failed);
    EXPECT_FALSE(ok[1].failed);
    EXPECT_EQ(w.email, "e");
    EXPECT_EQ(w.extra, "x");
    EXPECT_EQ(w.count, 3);
    EXPECT_TRUE(ok[0].presence.Has("email"));
    EXPECT_TRUE(ok[0].presence.IsNull("phone"));
    EXPECT_TRUE(ok[0].presence.IsAbsent("extra"));  // not in Base's table
    EXPECT_TRUE(ok[1].presence.Has("count"));
    EXPECT_TRUE(ok[1].presence.IsAbsent("email"));

    // A failed part stops at its first error; the other reads on.
    Wider bad;
    // Two bad keys belong to Base's part. status comes first, so its error is kept and the later
    // email is not reported. In the other part count fails first, so the valid paid after it is
    // not stored, as the checks on bad confirm.
    auto failed = read(R"({"status":"on","count":"many","email":5,"paid":true})", bad);
    ASSERT_TRUE(failed[0].failed);
    EXPECT_EQ(PartError<Base>(failed[0]).message(), "status: expected a number, got string");
    ASSERT_TRUE(failed[1].failed);
    EXPECT_EQ(failed[1].err.ToError().message(), "count: expected a number, got string");
    EXPECT_EQ(bad.email, "");
    EXPECT_FALSE(bad.paid);

    Wider none;
    // A body of the wrong kind concerns every part, so both fail with the same message. A null
    // body, by contrast, fails neither and leaves the keys absent.
    auto array = read("[]", none);
    for (const auto& p : array) {
      ASSERT_TRUE(p.failed);
      EXPECT_EQ(p.err.ToError().message(), "expected an object, got array");
    }
    auto null = read("null", none);
    EXPECT_FALSE(null[0].failed || null[1].failed);
    EXPECT_TRUE(null[0].presence.IsAbsent("email"));
  }
  // The error wears the record's parse prefix where it declares one.
  Machine m;
  std::array machine{PartOf<Machine>(m)};
  ReadJsonParts(boost::json::parse(R"({"cpu":"x"})"), machine);
  // PartError adds the prefix that Machine declares, whereas err.ToError() above gives the bare
  // message.
  EXPECT_EQ(PartError<Machine>(machine[0]).message(),
            "failed to unmarshal Machine: cpu: expected a number, got string");
}

// Keys that differ only in case, within a part and across parts.
struct CaseA {
  // Both keys match "AB" when case is ignored. lower is listed first and gets it; swapping the
  // table entries would move the value to upper.
  int lower = 0, upper = 0;
  static constexpr auto kFields = Fields(Field(&CaseA::lower, "ab"), Field(&CaseA::upper, "Ab"));
};
struct CaseB {
  int mixed = 0, other = 0;
  static constexpr auto kFields =
      Fields(Field(&CaseB::mixed, "aB"), Field(&CaseB::other, "tvg_id"));
};

TEST(RecordJson, SharedPartsIndexFindsWhatEachPartFinds) {
  CaseA a;
  CaseB b;
  Wider w;
  // CaseA and CaseB have keys that clash across parts when case is ignored, so one received key
  // can belong to several parts at once: "AB" leads to lower in the first and to mixed in the
  // second.
  std::array parts{PartOf<CaseA>(a), PartOf<CaseB>(b), PartOf<Base>(w), OwnPartOf<Wider, Base>(w)};
  const PartsIndex index(parts);
  // Find() gives one result per part, so the array has room for the largest number of parts, while
  // the loop below reads just the slots in use.
  size_t found[PartsIndex::kMaxParts];
  for (std::string_view key : {"ab", "Ab", "aB", "AB", "TVG_ID", "tvg_id", "email", "EXTRA",
                               "status", "count", "paid", "phone", "x", ""}) {
    index.Find(key, found);
    // Each part's own index is the standard here: for every probe the shared index must give the
    // same position, or the same none, as that part would find alone.
    for (size_t p = 0; p < parts.size(); ++p)
      EXPECT_EQ(found[p], parts[p].table->index.Find(key)) << key << " in part " << p;
  }
  // Read through the shared index, each part gets its own match.
  ReadJsonParts(boost::json::parse(R"({"AB":1,"Ab":3,"TVG_ID":4})"), parts, index);
  EXPECT_EQ(a.lower, 1);  // "AB" folded: the first of its table; "Ab" is upper's exactly
  EXPECT_EQ(a.upper, 3);
  EXPECT_EQ(b.mixed, 3);  // both keys fold to "aB"; the later one stays
  EXPECT_EQ(b.other, 4);
}

// Carries free-form JSON in two ways, as AnyJson and as a plain Boost.JSON value, so that both can
// be checked for leftover ties to the parsed document.
struct Envelope {
  AnyJson data;
  boost::json::value extra;
  static constexpr auto kFields =
      Fields(Field(&Envelope::data, "data"), Field(&Envelope::extra, "extra"));
};

TEST(RecordJson, AnyJsonAndRawMember) {
  // Sample() returns a temporary that is gone after this statement, so the later Write() succeeds
  // only if the value does not point into it.
  AnyJson any = Sample().os;
  std::string out;
  JsonWriter w(out);
  ASSERT_TRUE(any.Write(w));
  EXPECT_EQ(out, R"({"name":"linux","ram_total":1024})");
  EXPECT_TRUE(AnyJson().IsNull());
  const Os os{"tv", 1};
  AnyJson ref = AnyJson::Ref(os);
  // w keeps appending to out, so the text of the first write has to be cleared before the second.
  out.clear();
  ASSERT_TRUE(ref.Write(w));
  EXPECT_EQ(out, R"({"name":"tv","ram_total":1})");

  // Read from text, the value outlives the document it came from (and its arena).
  auto env = FromJson<Envelope>(R"({"data":{"name":"a long enough name to leave the small buffer",)"
                                R"("list":[1,"two",[3]]},"extra":["x",{"y":null}]})");
  ASSERT_TRUE(env) << env.error().message();
  // A second parse is likely to reuse the memory of the first. If env still pointed there, the
  // comparison below would show foreign bytes.
  auto scribble = FromJson<Envelope>(R"({"data":{"other":"bytes over the same stack and arena"}})");
  ASSERT_TRUE(scribble);
  ASSERT_TRUE(env->data.Json());
  // A default storage_ptr stands for the default memory resource. Equality shows that the values
  // were moved off the parser's own storage, whose lifetime ends with the call.
  EXPECT_EQ(env->data.Json()->storage(), boost::json::storage_ptr());
  EXPECT_EQ(env->extra.storage(), boost::json::storage_ptr());
  EXPECT_EQ(
      *ToJson(*env),
      R"({"data":{"name":"a long enough name to leave the small buffer","list":[1,"two",[3]]},)"
      R"("extra":["x",{"y":null}]})");

  // The member comes back exactly as written, inner spaces included. The "]}" inside the string
  // must not be taken for the end of the array or object.
  auto raw = RawMember(R"({"a":1, "data" : { "x" : [1, "]}"] } ,"b":2})", "data");
  ASSERT_TRUE(raw);
  ASSERT_TRUE(*raw);
  EXPECT_EQ(**raw, R"({ "x" : [1, "]}"] })");
  // Two layers of result: a missing key is a success holding nothing, whereas text that is not an
  // object or is cut short is an error. Callers must test both before using the bytes.
  auto missing = RawMember(R"({"a":1})", "data");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_FALSE(RawMember("[1]", "data"));
  EXPECT_FALSE(RawMember("{", "data"));
}

TEST(RecordBson, RoundTripWithTypesAndKeys) {
  Item in = Sample();
  // Sample() leaves last_active unset, and it would then be omitted; setting it lets the round
  // trip cover an optional date.
  in.last_active = DateTime::FromUnixMillis(5);
  auto doc = ToBson(in);
  ASSERT_TRUE(doc) << doc.error().message();
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init_find(&it, doc->bson(), "_id"));
  EXPECT_EQ(bson_iter_type(&it), BSON_TYPE_OID);
  // The stored type follows the width of the member: port is an unsigned 16-bit value and fits
  // int32, while big is int64 whatever its value. Queries and other readers of the documents can
  // depend on these types.
  struct Want {
    const char* key;
    bson_type_t type;
  } wants[] = {
      {"status", BSON_TYPE_INT32}, {"small", BSON_TYPE_INT32},   {"big", BSON_TYPE_INT64},
      {"port", BSON_TYPE_INT32},   {"load", BSON_TYPE_DOUBLE},   {"created", BSON_TYPE_DATE_TIME},
      {"os", BSON_TYPE_DOCUMENT},  {"servers", BSON_TYPE_ARRAY}, {"counters", BSON_TYPE_DOCUMENT},
      {"secret", BSON_TYPE_UTF8},  {"flag", BSON_TYPE_BOOL}};
  for (const auto& w : wants) {
    ASSERT_TRUE(bson_iter_init_find(&it, doc->bson(), w.key)) << w.key;
    EXPECT_EQ(bson_iter_type(&it), w.type) << w.key;
  }
  EXPECT_FALSE(bson_iter_init_find(&it, doc->bson(), "id"));
  auto out = FromBson<Item>(doc->bson());
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->id, in.id);
  // kNoJson concerns JSON alone, so the secret that a JSON round trip drops is kept here.
  EXPECT_EQ(out->secret, "s3");
  EXPECT_EQ(out->last_active, in.last_active);
  EXPECT_EQ(out->created, in.created);
  EXPECT_EQ(out->servers, in.servers);
  EXPECT_EQ(out->os->name, "linux");
  EXPECT_EQ(out->counters.at("a"), 1);
}

TEST(RecordBson, NullListsAndEitherIntegerWidth) {
  Item in;
  auto doc = ToBson(in);
  ASSERT_TRUE(doc);
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init_find(&it, doc->bson(), "servers"));
  EXPECT_EQ(bson_iter_type(&it), BSON_TYPE_NULL);
  EXPECT_FALSE(bson_iter_init_find(&it, doc->bson(), "last_active"));

  // Numbers are accepted by value and not by stored type: an int64 of 7 fits the int32 small, the
  // double 80.0 is whole and fits port, and an int32 becomes a double for load. A null leaves tags
  // at its default.
  bson::Document d;
  BSON_APPEND_INT64(d.mutable_bson(), "small", 7);
  BSON_APPEND_INT32(d.mutable_bson(), "big", 9);
  BSON_APPEND_DOUBLE(d.mutable_bson(), "port", 80.0);
  BSON_APPEND_INT32(d.mutable_bson(), "load", 2);
  BSON_APPEND_NULL(d.mutable_bson(), "tags");
  auto out = FromBson<Item>(d.mutable_bson());
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->small, 7);
  EXPECT_EQ(out->big, 9);
  EXPECT_EQ(out->port, 80);
  EXPECT_EQ(out->load, 2.0);

  // The wider types do not weaken the range checks: 1LL << 33 = 8589934592 is a valid int64 but is
  // too large for small, and -1 is below the range of port. Neither is truncated.
  struct Case {
    const char* key;
    std::int64_t value;
    const char* error;
  } cases[] = {{"small", 1LL << 33, "bson: small: number 8589934592 out of range"},
               {"port", -1, "bson: port: number -1 out of range"}};
  for (const auto& c : cases) {
    bson::Document bad;
    // A key length of -1 tells libbson to measure the NUL-terminated key itself.
    bson_append_int64(bad.mutable_bson(), c.key, -1, c.value);
    auto r = FromBson<Item>(bad.mutable_bson());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  bson::Document frac;
  BSON_APPEND_DOUBLE(frac.mutable_bson(), "big", 1.5);
  EXPECT_FALSE(FromBson<Item>(frac.mutable_bson()));
  // The text is valid hex for an ObjectID, which the JSON reader would accept, but BSON has a type
  // of its own for it, so a string is refused. The message uses the BSON key _id.
  bson::Document wrong;
  BSON_APPEND_UTF8(wrong.mutable_bson(), "_id", "5f1b2c3d4e5f6a7b8c9d0e1f");
  auto r = FromBson<Item>(wrong.mutable_bson());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "bson: _id: expected an ObjectID, got string");
}

// The reader takes each element's type and key straight from the iterator; they must be what
// libbson itself says, for every type and key length (the empty key included).
TEST(RecordBson, InPlaceTypeAndKeyMatchLibbson) {
  bson::Document d;
  bson_t* b = d.mutable_bson();
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, "5f1b2c3d4e5f6a7b8c9d0e1f");
  BSON_APPEND_INT32(b, "", 1);
  BSON_APPEND_INT64(b, "a", 2);
  BSON_APPEND_DOUBLE(b, "double", 1.5);
  BSON_APPEND_UTF8(b, "a longer key than sixteen bytes", "text");
  BSON_APPEND_OID(b, "_id", &oid);
  BSON_APPEND_DATE_TIME(b, "when", 5);
  BSON_APPEND_BOOL(b, "flag", true);
  BSON_APPEND_NULL(b, "nothing");
  // Between begin and end the child writes into the parent's buffer, so each one must be closed
  // before anything else is appended to b.
  bson_t child;
  BSON_APPEND_DOCUMENT_BEGIN(b, "doc", &child);
  bson_append_document_end(b, &child);
  BSON_APPEND_ARRAY_BEGIN(b, "list", &child);
  bson_append_array_end(b, &child);
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init(&it, d.bson()));
  int n = 0;
  while (bson_iter_next(&it)) {
    ++n;
    EXPECT_EQ(detail::IterType(&it), bson_iter_type(&it)) << bson_iter_key(&it);
    EXPECT_EQ(detail::IterKey(&it), std::string_view(bson_iter_key(&it), bson_iter_key_len(&it)));
  }
  // Ten elements were appended above. Without this count the test would also pass if the iteration
  // stopped early and compared fewer of them.
  EXPECT_EQ(n, 10);
}

// Keys are found wherever they stand: the reader's guess that the next key follows the last
// one in table order must not lose keys that come otherwise.
TEST(RecordBson, KeysInAnyOrderCaseAndRepetition) {
  // keys is the order in which the elements are stored, and the three numbers are what must be
  // read. A 0 among them stands for a key that was not supplied, so the member keeps its default,
  // as port does in the repeated-key case.
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::int32_t>> keys;
    std::int32_t small, big, port;
  } cases[] = {
      {"table order", {{"small", 1}, {"big", 2}, {"port", 3}}, 1, 2, 3},
      {"reversed", {{"port", 3}, {"big", 2}, {"small", 1}}, 1, 2, 3},
      {"unknown keys between",
       {{"small", 1}, {"other", 9}, {"port", 3}, {"x", 0}, {"big", 2}},
       1,
       2,
       3},
      {"other case", {{"SMALL", 1}, {"Big", 2}, {"porT", 3}}, 1, 2, 3},
      {"a key twice: the last wins", {{"small", 1}, {"big", 2}, {"small", 7}}, 7, 2, 0},
      {"table keys around them", {{"load", 1}, {"small", 4}, {"created", 0}, {"port", 5}}, 4, 0, 5},
  };
  for (const auto& c : cases) {
    bson::Document d;
    for (const auto& [k, v] : c.keys) {
      // created holds a date, so it is appended as a BSON date-time, the type the writer uses for
      // it; the other keys are all numeric and go in as int32.
      if (std::string_view(k) == "created")
        bson_append_date_time(d.mutable_bson(), k, -1, v);
      else
        bson_append_int32(d.mutable_bson(), k, -1, v);
    }
    auto out = FromBson<Item>(d.mutable_bson());
    ASSERT_TRUE(out) << c.name << ": " << out.error().message();
    EXPECT_EQ(out->small, c.small) << c.name;
    EXPECT_EQ(out->big, c.big) << c.name;
    EXPECT_EQ(out->port, c.port) << c.name;
  }
}

TEST(RecordBson, UnsignedAboveInt64FailsToWrite) {
  // BSON integers are signed, so 2^64 - 1 has no int64 form. Writing must fail, because a plain
  // cast would store -1.
  Os os{"x", std::numeric_limits<std::uint64_t>::max()};
  auto doc = ToBson(os);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().message(), "bson: ram_total: 18446744073709551615 overflows int64");
}

TEST(RecordYaml, RoundTripWithQuotingAndNulls) {
  Item in = Sample();
  // Unquoted, true and 123 would be read by YAML as a boolean and a number. The writer has to
  // quote such strings so that they come back as strings, while "plain" needs no such care.
  in.base.email = "true";
  in.tags = {"123", "plain"};
  auto yaml = ToYaml(in, 4);
  ASSERT_TRUE(yaml) << yaml.error().message();
  EXPECT_NE(yaml->find("email: \"true\""), std::string::npos) << *yaml;
  EXPECT_NE(yaml->find("\"123\""), std::string::npos) << *yaml;
  EXPECT_EQ(yaml->find("config"), std::string::npos);  // kNoYaml
  EXPECT_NE(yaml->find("load: 0.5"), std::string::npos);
  auto out = FromYaml<Item>(*yaml);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->base.email, "true");
  EXPECT_EQ(out->tags, in.tags);
  EXPECT_EQ(out->id, in.id);
  EXPECT_EQ(out->created, in.created);
  EXPECT_EQ(out->os->ram_total, 1024u);
  EXPECT_EQ(out->servers, in.servers);

  // The distinction between null and empty holds in YAML as well: the never-set List is written as
  // null, the plain vector as [].
  auto empty = ToYaml(Item{});
  ASSERT_TRUE(empty);
  EXPECT_NE(empty->find("servers: null"), std::string::npos) << *empty;
  EXPECT_NE(empty->find("tags: []"), std::string::npos) << *empty;

  // The unclosed bracket is a syntax error, and it must come back as a failed result rather than
  // an exception that leaves FromYaml.
  auto bad = FromYaml<Item>("small: [1");
  ASSERT_FALSE(bad);
  auto range = FromYaml<Item>("port: 70000");
  ASSERT_FALSE(range);
  EXPECT_EQ(range.error().message(), "yaml: port: number 70000 out of range");
  // No validators on YAML.
  EXPECT_TRUE(FromYaml<Machine>("cpu: 1"));
}

}  // namespace
}  // namespace platform::record
