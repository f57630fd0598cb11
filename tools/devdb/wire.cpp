/*
 * Turns one framed message into a Dispatcher call and the result back into reply bytes.
 * HandleMessage checks the header and branches on the opcode: OP_MSG goes through ParseOpMsg,
 * which folds document sequences into the command, while OP_QUERY is unpacked in place and limited
 * to a short list of commands. Framing that cannot be followed sets *close and returns nothing; a
 * bad document or command inside a sound frame gets an error reply instead. The one piece of state
 * kept here between calls is the atomic counter for reply ids.
 */
#include "tools/devdb/wire.h"

#include <atomic>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace devdb {

namespace {

int32_t ReadI32(const uint8_t* p) {
  int32_t v;
  // Copied rather than cast because p can be unaligned inside a message. The caller must have
  // checked that four bytes are there.
  std::memcpy(&v, p, 4);
  return v;  // little-endian hosts only, as everywhere devdb runs
}

void PutI32(std::string& out, int32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }
void PutI64(std::string& out, int64_t v) { out.append(reinterpret_cast<const char*>(&v), 8); }

// The length of a BSON document starting at p within len bytes, or 0 when it cannot be one.
size_t DocLen(const uint8_t* p, size_t len) {
  if (len < 5) return 0;
  int32_t n = ReadI32(p);
  // The order of the tests matters: n must be known to be at least 5 and within len before p[n -
  // 1] is read, or a length of 0 would index p[-1].
  if (n < 5 || static_cast<size_t>(n) > len || p[n - 1] != 0) return 0;
  return static_cast<size_t>(n);
}

std::string Header(int32_t length, int32_t response_to, int32_t opcode) {
  static std::atomic<int32_t> next_id{1};
  std::string h;
  PutI32(h, length);
  // Atomic, so replies built on different threads still get distinct ids.
  PutI32(h, next_id++);
  PutI32(h, response_to);
  PutI32(h, opcode);
  return h;
}

// A reply's BSON: MongoDB's error instead of a reply larger than a command document may be
// (a $group that gathered too much, say), which no driver would accept.
std::string ReplyBson(const Value& doc) {
  std::string bson = EncodeToString(doc);
  size_t max = static_cast<size_t>(kMaxBsonObjectSize + kCommandSizeSlack);
  // The encoded size is what counts, so the check can only follow encoding; an oversized result is
  // dropped whole and replaced by the error.
  if (bson.size() <= max) return bson;
  return EncodeToString(Dispatcher::ErrorReply(MongoError{
      kBSONObjectTooLarge,
      fmt::format("BSONObj size: {} (0x{:X}) is invalid. Size must be between 0 and {}(16MB)",
                  bson.size(), bson.size(), max),
      Value::Document()}));
}

std::string OpMsgReply(int32_t response_to, const Value& doc) {
  std::string bson = ReplyBson(doc);
  std::string out =
      Header(static_cast<int32_t>(kHeaderSize + 4 + 1 + bson.size()), response_to, kOpMsg);
  PutI32(out, 0);
  out.push_back(0);
  out += bson;
  return out;
}

std::string OpReply(int32_t response_to, const Value& doc, int32_t flags = 0) {
  std::string bson = ReplyBson(doc);
  std::string out =
      Header(static_cast<int32_t>(kHeaderSize + 20 + bson.size()), response_to, kOpReply);
  PutI32(out, flags);
  PutI64(out, 0);
  PutI32(out, 0);
  PutI32(out, 1);
  out += bson;
  return out;
}

Value ErrorDoc(int code, const std::string& msg) {
  return Dispatcher::ErrorReply(MongoError{code, msg, Value::Document()});
}

// Fields of the command document that are protocol, not command, and are left as they are.
std::string DbOf(const Value& cmd) {
  const Value* db = cmd.Get("$db");
  // A missing, non-string or empty $db all give "", which HandleMessage reports as a missing
  // argument.
  return db && db->IsString() ? db->s : "";
}

}  // namespace

Res<Value> ParseOpMsg(const uint8_t* body, size_t len, uint32_t* flags_out) {
  if (len < 5) return Err(kInvalidBSON, "OP_MSG is too short");
  uint32_t flags;
  std::memcpy(&flags, body, 4);
  if (flags_out) *flags_out = flags;
  // Bits 0-15 must be understood; devdb knows checksumPresent and moreToCome.
  if (flags & 0xFFFCu) {
    return Err(kFailedToParse, fmt::format("Unrecognized flags in OP_MSG: {:#x}", flags));
  }
  size_t end = len;
  if (flags & kChecksumPresent) {
    // 9 is flags, one section byte and the checksum. The test also keeps end at 5 or more after
    // the subtraction.
    if (end < 9) return Err(kInvalidBSON, "OP_MSG checksum is missing");
    end -= 4;  // CRC-32C; loopback traffic needs no check
  }
  size_t off = 4;
  std::optional<Value> cmd;
  // Held back until all sections are read, since a sequence may arrive before the body it belongs
  // to.
  std::vector<std::pair<std::string, Value>> seqs;
  while (off < end) {
    uint8_t kind = body[off++];
    if (kind == 0) {
      // Bounded by end, not len, so a document cannot reach into the checksum.
      size_t n = DocLen(body + off, end - off);
      if (n == 0) return Err(kInvalidBSON, "OP_MSG body section is not a valid document");
      if (cmd) return Err(40430, "Multiple body sections in message");
      if (n > static_cast<size_t>(kMaxBsonObjectSize + kCommandSizeSlack)) {
        return Err(
            kBSONObjectTooLarge,
            fmt::format("BSONObj size: {} (0x{:X}) is invalid. Size must be between 0 and {}(16MB)",
                        n, n, kMaxBsonObjectSize + kCommandSizeSlack));
      }
      auto doc = DecodeDocument(body + off, n);
      if (!doc) return Err(kInvalidBSON, "OP_MSG body section is not valid BSON");
      cmd = std::move(*doc);
      off += n;
    } else if (kind == 1) {
      if (end - off < 4) return Err(kInvalidBSON, "OP_MSG document sequence is truncated");
      int32_t size = ReadI32(body + off);
      // The size counts its own four bytes, so 5 is the least possible: the size plus the
      // terminator of an empty identifier.
      if (size < 5 || static_cast<size_t>(size) > end - off) {
        return Err(kInvalidBSON, "OP_MSG document sequence size is invalid");
      }
      size_t seq_end = off + static_cast<size_t>(size);
      size_t p = off + 4;
      // Proves a terminator exists inside this section before the string constructor below scans
      // for one.
      const void* nul = std::memchr(body + p, 0, seq_end - p);
      if (!nul) return Err(kInvalidBSON, "OP_MSG document sequence identifier is not terminated");
      std::string id(reinterpret_cast<const char*>(body + p));
      p += id.size() + 1;
      Value arr = Value::Array();
      while (p < seq_end) {
        size_t n = DocLen(body + p, seq_end - p);
        if (n == 0) return Err(kInvalidBSON, "OP_MSG document sequence holds an invalid document");
        auto doc = DecodeDocument(body + p, n);
        if (!doc) return Err(kInvalidBSON, "OP_MSG document sequence holds invalid BSON");
        arr.arr.push_back(std::move(*doc));
        p += n;
      }
      seqs.emplace_back(std::move(id), std::move(arr));
      off = seq_end;
    } else {
      return Err(kFailedToParse, fmt::format("Unknown section kind {}", kind));
    }
  }
  if (!cmd) return Err(40587, "OP_MSG requires a body section");
  for (auto& [id, arr] : seqs) {
    // Each sequence is appended before the next is tested, so this catches two sequences with the
    // same identifier as well as a clash with a body field.
    if (cmd->Get(id)) return Err(40433, "Duplicate field " + id + " in OP_MSG");
    cmd->doc.push_back(Field{id, std::move(arr)});
  }
  return std::move(*cmd);
}

std::string HandleMessage(Dispatcher& dispatcher, const uint8_t* msg, size_t len, bool* close) {
  *close = false;
  // The size test has to come first, as ReadI32 needs four bytes. Because the declared length must
  // equal len exactly, the caller has to pass one message at a time.
  if (len < static_cast<size_t>(kHeaderSize) || static_cast<size_t>(ReadI32(msg)) != len) {
    *close = true;
    return {};
  }
  int32_t request_id = ReadI32(msg + 4);
  int32_t opcode = ReadI32(msg + 12);
  const uint8_t* body = msg + kHeaderSize;
  size_t blen = len - kHeaderSize;

  if (opcode == kOpMsg) {
    uint32_t flags = 0;
    auto cmd = ParseOpMsg(body, blen, &flags);
    if (!cmd) return OpMsgReply(request_id, Dispatcher::ErrorReply(cmd.error()));
    // A separate string, so it stays valid when cmd is moved into Run.
    std::string db = DbOf(*cmd);
    if (db.empty()) {
      return OpMsgReply(request_id, ErrorDoc(40571, "OP_MSG requests require a $db argument"));
    }
    Value reply = dispatcher.Run(db, std::move(*cmd));
    // Tested after Run, so the command takes effect even though nothing is sent back.
    if (flags & kMoreToCome) return {};
    return OpMsgReply(request_id, reply);
  }

  if (opcode == kOpQuery) {
    // flags, full collection name, skip, return count, query document.
    if (blen < 4) {
      *close = true;
      return {};
    }
    const void* nul = std::memchr(body + 4, 0, blen - 4);
    if (!nul) {
      *close = true;
      return {};
    }
    std::string ns(reinterpret_cast<const char*>(body + 4));
    // Skips the flags, the name with its terminator, and the two 4-byte counts. With a one-letter
    // name and nothing after it, off is 14 against a blen of 6; unchecked, blen - off would wrap
    // to a huge size.
    size_t off = 4 + ns.size() + 1 + 8;
    if (off > blen) {
      *close = true;
      return {};
    }
    size_t n = DocLen(body + off, blen - off);
    if (n == 0)
      return OpReply(request_id, ErrorDoc(kInvalidBSON, "OP_QUERY document is not valid BSON"));
    auto query = DecodeDocument(body + off, n);
    if (!query)
      return OpReply(request_id, ErrorDoc(kInvalidBSON, "OP_QUERY document is not valid BSON"));
    constexpr std::string_view kCmd = ".$cmd";
    // Using <= also turns away a bare ".$cmd", which would leave an empty database name.
    // "admin.$cmd" gives "admin".
    if (ns.size() <= kCmd.size() || ns.compare(ns.size() - kCmd.size(), kCmd.size(), kCmd) != 0) {
      // Legacy finds were removed from MongoDB; only commands arrive this way.
      Value err = Value::Document();
      err.doc.push_back(Field{"$err", Value::String("OP_QUERY is only supported for commands")});
      err.doc.push_back(Field{"code", Value::Int32(5739101)});
      return OpReply(request_id, err, 2 /* QueryFailure */);
    }
    std::string db = ns.substr(0, ns.size() - kCmd.size());
    Value cmd = *query;
    if (const Value* q = query->Get("$query"); q && q->IsDoc()) cmd = *q;
    // Plain "query" counts as a wrapper only as the first key. The first key names the command, so
    // a command that merely has a query argument must not be replaced by it.
    if (const Value* q = query->Get("query");
        q && q->IsDoc() && !query->doc.empty() && query->doc[0].key == "query") {
      cmd = *q;
    }
    // Guards the doc[0] access below.
    if (cmd.doc.empty())
      return OpReply(request_id, ErrorDoc(kFailedToParse, "Empty command object"));
    // Refers into cmd, so it must not be used once cmd has been moved into Run.
    const std::string& name = cmd.doc[0].key;
    if (name != "hello" && name != "isMaster" && name != "ismaster" && name != "ping" &&
        name != "buildInfo" && name != "buildinfo" && name != "saslStart" &&
        name != "saslContinue" && name != "endSessions") {
      return OpReply(request_id,
                     ErrorDoc(kCommandNotFound, "Unsupported OP_QUERY command: " + name +
                                                    ". The client driver may require an upgrade."));
    }
    return OpReply(request_id, dispatcher.Run(db, std::move(cmd)));
  }

  // OP_COMPRESSED, the removed legacy write opcodes and anything unknown.
  *close = true;
  return {};
}

}  // namespace devdb
