// Feeds arbitrary bytes to devdb, on a fresh in-memory store that already holds a few
// subscriber-like documents and indexes (so filters, updates and expressions meet data). The
// first byte picks what the rest is:
//   0: the body of an OP_MSG (a header is put before it), through the parser and dispatcher;
//   1: a whole message with its own header;
//   2: a BSON document used as a find filter;
//   3: a BSON document used as an update of every document (operators or a replacement);
//   4: a BSON document whose values are an aggregation pipeline;
//   5: a BSON document whose values are an update pipeline.
// Inputs of any size are taken (the runner picks -max_len; regex and nesting limits need
// large ones).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "tools/devdb/commands.h"
#include "tools/devdb/storage.h"
#include "tools/devdb/value.h"
#include "tools/devdb/wire.h"

namespace {

constexpr char kDb[] = "f";

devdb::Value Json(const char* json) {
  bson_error_t err;
  bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(json), -1, &err);
  devdb::Value v =
      b ? devdb::DecodeDocument(b).value_or(devdb::Value::Document()) : devdb::Value::Document();
  if (b) bson_destroy(b);
  return v;
}

void Seed(devdb::Dispatcher& d) {
  d.Run(kDb, Json(R"({"createIndexes": "c", "indexes": [
      {"key": {"email": 1}, "name": "email_1", "unique": true},
      {"key": {"devices.id": 1}, "name": "devices.id_1"},
      {"key": {"created": -1, "n": 1}, "name": "created_-1_n_1"}]})"));
  d.Run(kDb, Json(R"({"insert": "c", "documents": [
      {"_id": 1, "email": "ann@example.com", "n": 5, "s": "aaaab", "created": {"$date": 1700000000000},
       "devices": [{"id": 10, "name": "tv"}, {"id": 11, "name": "phone"}], "max_devices_count": 3,
       "tags": ["a", "b"], "nested": {"a": {"b": [1, 2, {"c": null}]}}},
      {"_id": 2, "email": "bob@example.com", "n": {"$numberLong": "-9223372036854775808"},
       "d": 1e300, "devices": [], "tags": [], "s": ""},
      {"_id": {"$oid": "650000000000000000000001"}, "email": null, "n": 2.5,
       "devices": [{"id": 12}], "arr": [[1, 2], [3]], "bin": {"$binary": {"base64": "AAE=", "subType": "00"}}}
  ]})"));
}

// The values of a document, in order, as an array (a pipeline).
devdb::Value Values(const devdb::Value& doc) {
  devdb::Value a = devdb::Value::Array();
  for (const auto& f : doc.doc) a.arr.push_back(f.value);
  return a;
}

devdb::Value Cmd(std::initializer_list<std::pair<const char*, devdb::Value>> fields) {
  devdb::Value v = devdb::Value::Document();
  for (const auto& [k, val] : fields) v.doc.push_back(devdb::Field{k, val});
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  devdb::Storage storage("");
  devdb::Dispatcher dispatcher(storage);
  Seed(dispatcher);
  int mode = data[0] % 6;
  const uint8_t* rest = data + 1;
  size_t len = size - 1;
  if (mode >= 2) {
    auto doc = devdb::DecodeDocument(rest, len);
    if (!doc) return 0;
    using devdb::Value;
    switch (mode) {
      case 2:
        dispatcher.Run(kDb, Cmd({{"find", Value::String("c")}, {"filter", *doc}}));
        break;
      case 3: {
        Value u = Cmd({{"q", Value::Document()}, {"u", *doc}, {"multi", Value::Bool(true)}});
        dispatcher.Run(kDb, Cmd({{"update", Value::String("c")}, {"updates", Value::Array({u})}}));
        break;
      }
      case 4:
        dispatcher.Run(kDb, Cmd({{"aggregate", Value::String("c")},
                                 {"pipeline", Values(*doc)},
                                 {"cursor", Value::Document()}}));
        break;
      default: {
        Value u =
            Cmd({{"q", Value::Document()}, {"u", Values(*doc)}, {"multi", Value::Bool(true)}});
        dispatcher.Run(kDb, Cmd({{"update", Value::String("c")}, {"updates", Value::Array({u})}}));
        break;
      }
    }
    return 0;
  }
  std::string msg;
  if (mode == 0) {
    int32_t total = static_cast<int32_t>(devdb::kHeaderSize + len);
    int32_t zero = 0, opcode = devdb::kOpMsg;
    msg.append(reinterpret_cast<const char*>(&total), 4);
    msg.append(reinterpret_cast<const char*>(&zero), 4);
    msg.append(reinterpret_cast<const char*>(&zero), 4);
    msg.append(reinterpret_cast<const char*>(&opcode), 4);
    msg.append(reinterpret_cast<const char*>(rest), len);
  } else {
    msg.assign(reinterpret_cast<const char*>(rest), len);
  }
  bool close = false;
  devdb::HandleMessage(dispatcher, reinterpret_cast<const uint8_t*>(msg.data()), msg.size(),
                       &close);
  return 0;
}
