// Feeds arbitrary bytes to devdb as the body of an OP_MSG (first byte even) or as a whole
// message with its own header (first byte odd), through the parser and the dispatcher, on a
// fresh in-memory store each time.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "tools/devdb/commands.h"
#include "tools/devdb/storage.h"
#include "tools/devdb/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  devdb::Storage storage("");
  devdb::Dispatcher dispatcher(storage);
  std::string msg;
  if ((data[0] & 1) == 0) {
    int32_t len = static_cast<int32_t>(devdb::kHeaderSize + size - 1);
    int32_t zero = 0, opcode = devdb::kOpMsg;
    msg.append(reinterpret_cast<const char*>(&len), 4);
    msg.append(reinterpret_cast<const char*>(&zero), 4);
    msg.append(reinterpret_cast<const char*>(&zero), 4);
    msg.append(reinterpret_cast<const char*>(&opcode), 4);
    msg.append(reinterpret_cast<const char*>(data + 1), size - 1);
  } else {
    msg.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  }
  bool close = false;
  devdb::HandleMessage(dispatcher, reinterpret_cast<const uint8_t*>(msg.data()), msg.size(),
                       &close);
  return 0;
}
