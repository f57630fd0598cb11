/*
 * Checks the statistics records against one complete set of machine keys. Tests wrap that text in
 * braces, cut keys out with Without() or append an "http" part, then compare either the re-encoded
 * JSON or the exact error message. The last test covers the conversion that drops the http
 * counters.
 */
#include "lib/quenkit/machine.h"

#include <gtest/gtest.h>

#include "lib/platform/record/json.h"

namespace quenkit {
namespace {

namespace rec = platform::record;

// The keys stand in kFields order with no blanks between them, because the round-trip tests
// compare this text with the output of ToJson() byte for byte. The braces are left out so that
// tests can add more keys.
constexpr const char* kMachineKeys =
    R"("cpu":1.5,"gpu":0,"load_average":"0.10 0.20 0.30","memory_total":16,"memory_free":8,)"
    R"("hdd_total":100,"hdd_free":50,"bandwidth_in":10,"bandwidth_out":20,"uptime":3600,)"
    R"("timestamp":1700000000000,"total_bytes_in":1000,"total_bytes_out":2000,"cost":0.25)";

// Removes keys with their values from a brace-less list. Each key must be present: otherwise `at`
// is npos and erase() throws std::out_of_range.
std::string Without(std::string body, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    const std::string needle = std::string("\"") + k + "\":";
    size_t at = body.find(needle);
    // The next key begins at a comma followed by a quote. Dropping "gpu" thus erases from its
    // opening quote through the comma after 0, leaving the next key in place.
    size_t end = body.find(",\"", at + 1);
    body.erase(at, end == std::string::npos ? std::string::npos : end - at + 1);
    // When the last key is cut, such as "cost", the comma before it is left over and would make
    // the JSON invalid.
    if (!body.empty() && body.back() == ',') body.pop_back();
  }
  return body;
}

TEST(Machine, RoundTripAndKeyOrder) {
  auto m = rec::FromJson<Machine>(std::string("{") + kMachineKeys + "}");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->memory_total_bytes, 16u);
  EXPECT_EQ(*rec::ToJson(*m), std::string("{") + kMachineKeys + "}");
}

TEST(Machine, FirstMissingKeyInTableOrder) {
  struct Case {
    std::initializer_list<const char*> drop;
    const char* error;
  } cases[] = {{{"cost"}, "cost field required in Machine"},
               {{"cpu", "cost"}, "cpu field required in Machine"},
               {{"timestamp", "uptime"}, "uptime field required in Machine"},
               {{"total_bytes_out"}, "total_bytes_out field required in Machine"}};
  // The pair {"timestamp", "uptime"} is listed in reverse of the table, which shows that the table
  // and not the order of removal picks the reported key.
  for (const auto& c : cases) {
    auto r = rec::FromJson<Machine>("{" + Without(kMachineKeys, c.drop) + "}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  // The key comes back at the end with an empty value: neither its place in the input nor an empty
  // string is an error.
  auto empty_load = rec::FromJson<Machine>("{" + Without(kMachineKeys, {"load_average"}) +
                                           ",\"load_average\":\"\"}");
  EXPECT_TRUE(empty_load);
  EXPECT_EQ(rec::FromJson<Machine>("[]").error().message(),
            "failed to unmarshal Machine: expected an object, got array");
}

TEST(HttpMachine, Decoding) {
  const std::string http =
      R"("http":{"online_clients":1,"connections_count":2,"requests_count":3})";
  auto ok = rec::FromJson<HttpMachine>(std::string("{") + kMachineKeys + "," + http + "}");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->http.requests_count, 3u);
  EXPECT_EQ(ok->machine.cost, 0.25);
  // The embedded machine keys must be written at the top level, not under a "machine" key.
  EXPECT_EQ(*rec::ToJson(*ok), std::string("{") + kMachineKeys + "," + http + "}");

  struct Case {
    std::string body;
    const char* error;
  } cases[] = {
      {std::string("{") + kMachineKeys + R"(,"http":{"online_clients":1,"connections_count":2}})",
       "failed to unmarshal http field in HttpMachine: requests_count field required in "
       "ConnectionsStats"},
      {std::string("{") + kMachineKeys + "}", "http field required in HttpMachine"},
      {std::string("{") + kMachineKeys + R"(,"http":null})", "http field required in HttpMachine"},
      {"{" + Without(kMachineKeys, {"gpu"}) + "," + http + "}",
       "failed to unmarshal Machine in HttpMachine: gpu field required in Machine"},
  };
  // The first case fails inside the nested record, so its message carries the wrapper's text
  // before the original one.
  for (const auto& c : cases) {
    auto r = rec::FromJson<HttpMachine>(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(FullHttpMachineStat, ToFullMachineStat) {
  FullHttpMachineStat s;
  s.runtime.machine.cpu = 42;
  s.runtime.http.online_clients = 7;
  s.project = ProjectInfo{Project{"lomvirad"}, "1.28.0.68 Revision: 1a2b3c4d"};
  s.os.name = "linux";
  s.vsystem = "kvm";
  s.vrole = "guest";
  FullMachineStat f = s.ToFullMachineStat();
  EXPECT_EQ(f.runtime.cpu, 42);
  EXPECT_EQ(f.project.project.project, "lomvirad");
  EXPECT_EQ(f.os.name, "linux");
  EXPECT_EQ(f.vsystem, "kvm");
  EXPECT_EQ(f.vrole, "guest");
  auto json = rec::ToJson(f);
  ASSERT_TRUE(json);
  // The counters set above must not reach the output, not even as an empty "http" key.
  EXPECT_EQ(json->find("http"), std::string::npos);
  // Nested records go through their own decoders.
  auto bad = rec::FromJson<FullHttpMachineStat>(R"({"os":{"name":"linux"}})");
  ASSERT_FALSE(bad);
  // "name" is valid here, so "version" is the first missing key. The message has no prefix from
  // the outer record.
  EXPECT_EQ(bad.error().message(), "version field required in OperationSystem");
}

}  // namespace
}  // namespace quenkit
