// The MongoDB wire protocol: OP_QUERY (the driver's first hello, answered with OP_REPLY) and
// OP_MSG with body and document-sequence sections. No compression.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/devdb/commands.h"
#include "tools/devdb/error.h"
#include "tools/devdb/value.h"

namespace devdb {

constexpr int32_t kOpReply = 1;
constexpr int32_t kOpQuery = 2004;
constexpr int32_t kOpMsg = 2013;
constexpr int32_t kHeaderSize = 16;

// OP_MSG flag bits.
constexpr uint32_t kChecksumPresent = 1u << 0;
constexpr uint32_t kMoreToCome = 1u << 1;
constexpr uint32_t kExhaustAllowed = 1u << 16;

// The command of an OP_MSG body (bytes after the header): the body section with each
// document sequence added as an array under its identifier.
Res<Value> ParseOpMsg(const uint8_t* body, size_t len, uint32_t* flags);

// Handles one whole message, header included. Returns the reply bytes, or nothing when no reply
// is due (moreToCome). Sets *close when the connection must be dropped: an opcode devdb does
// not speak or framing it cannot trust.
std::string HandleMessage(Dispatcher& dispatcher, const uint8_t* msg, size_t len, bool* close);

}  // namespace devdb
