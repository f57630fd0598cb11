/*
 * Drives HandleMessage with messages assembled byte by byte and checks the reply bytes, the close
 * flag and, for one silent write, the storage behind it. The free functions nest: Bson encodes a
 * document, Section0 and Section1 wrap it, OpMsgBody prepends flags and Message adds the header;
 * ReplyDoc undoes this for OP_MSG replies. The fixture owns a real Storage and Dispatcher, so
 * commands actually run, and each test starts with its own pair.
 */
#include "tools/devdb/wire.h"

#include <cstring>

#include <gtest/gtest.h>

#include "tools/devdb/commands.h"
#include "tools/devdb/storage.h"

namespace devdb {
namespace {

void I32(std::string& out, int32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }

std::string Bson(const Value& doc) { return EncodeToString(doc); }

// Fields keep the order of the list, which matters because the command name has to be the first
// key.
Value Doc(std::initializer_list<std::pair<const char*, Value>> fields) {
  Value d = Value::Document();
  for (const auto& [k, v] : fields) d.doc.push_back(Field{k, v});
  return d;
}

std::string Message(int32_t opcode, const std::string& body) {
  std::string m;
  // The declared length includes the 16 header bytes. HandleMessage drops the connection unless it
  // matches the real size.
  I32(m, static_cast<int32_t>(16 + body.size()));
  I32(m, 7);
  I32(m, 0);
  I32(m, opcode);
  return m + body;
}

std::string OpMsgBody(uint32_t flags, const std::string& sections) {
  std::string b;
  b.append(reinterpret_cast<const char*>(&flags), 4);
  return b + sections;
}

// The kind byte is built with a count because a "\0" literal converted to std::string would be
// empty.
std::string Section0(const Value& doc) { return std::string(1, '\0') + Bson(doc); }

std::string Section1(const std::string& id, const std::vector<Value>& docs) {
  std::string payload = id + std::string(1, '\0');
  for (const auto& d : docs) payload += Bson(d);
  std::string s(1, '\1');
  // The size covers itself, the identifier with its terminator and the documents, but not the kind
  // byte. For "documents" with no entries that is 4 + 10 = 14.
  I32(s, static_cast<int32_t>(4 + payload.size()));
  return s + payload;
}

// Reply body document of an OP_MSG reply.
Value ReplyDoc(const std::string& reply) {
  EXPECT_GE(reply.size(), 21u);
  int32_t opcode;
  std::memcpy(&opcode, reply.data() + 12, 4);
  EXPECT_EQ(opcode, kOpMsg);
  // 21 is the 16-byte header, 4 flag bytes and 1 section kind byte. Everything after it is taken
  // as a single document.
  auto v = DecodeDocument(reinterpret_cast<const uint8_t*>(reply.data() + 21), reply.size() - 21);
  EXPECT_TRUE(v.has_value());
  return v ? *v : Value::Document();
}

class WireTest : public ::testing::Test {
 protected:
  std::string Handle(const std::string& msg, bool* close) {
    return HandleMessage(dispatcher_, reinterpret_cast<const uint8_t*>(msg.data()), msg.size(),
                         close);
  }
  // Must be declared before dispatcher_, which is constructed from it; members are initialised in
  // declaration order and destroyed in reverse.
  Storage storage_{""};
  Dispatcher dispatcher_{storage_};
};

TEST_F(WireTest, PingAndDocumentSequences) {
  bool close = false;
  Value ping =
      ReplyDoc(Handle(Message(kOpMsg, OpMsgBody(0, Section0(Doc({{"ping", Value::Int32(1)},
                                                                 {"$db", Value::String("ott")}})))),
                      &close));
  EXPECT_FALSE(close);
  EXPECT_EQ(ping.Get("ok")->AsDouble(), 1.0);

  std::string insert =
      Section0(Doc({{"insert", Value::String("c")}, {"$db", Value::String("ott")}})) +
      Section1("documents", {Doc({{"_id", Value::Int32(1)}}), Doc({{"_id", Value::Int32(2)}})});
  Value reply = ReplyDoc(Handle(Message(kOpMsg, OpMsgBody(0, insert)), &close));
  // A count of 2 shows that both sequence entries reached the insert as its documents array.
  EXPECT_EQ(reply.Get("n")->i, 2);

  // moreToCome: the write happens, no reply is sent.
  std::string quiet =
      Section0(Doc({{"insert", Value::String("c")}, {"$db", Value::String("ott")}})) +
      Section1("documents", {Doc({{"_id", Value::Int32(3)}})});
  EXPECT_TRUE(Handle(Message(kOpMsg, OpMsgBody(kMoreToCome, quiet)), &close).empty());
  // Two documents from the first insert plus the silent one; with no reply to inspect, storage is
  // the only evidence that the write ran.
  EXPECT_EQ(storage_.Find("ott")->Find("c")->size(), 3u);
}

TEST_F(WireTest, MalformedOpMsgGetsAnErrorReply) {
  Value ping = Doc({{"ping", Value::Int32(1)}, {"$db", Value::String("ott")}});
  std::string good = Section0(ping);
  std::string broken_doc = good;
  // Index 0 is the section kind and 1 to 4 the document length, so index 5 is the first element's
  // type. Length and terminator stay valid, and the failure comes from decoding rather than from
  // DocLen.
  broken_doc[5] = 0x7f;  // an element type that does not exist
  std::string oversized_seq = std::string(1, '\1');
  // Claims 2^30 bytes with none following, so the size check must refuse it before anything more
  // is read.
  I32(oversized_seq, 1 << 30);
  struct Case {
    const char* name;
    std::string body;
    int code;
    const char* message;
  };
  // Each body breaks one rule and keeps the rest valid, so the exact code and message show which
  // check answered. Message gives every case a correct header, which is why all of them expect a
  // reply and an open connection.
  const Case cases[] = {
      {"too short", std::string("\0\0", 2), kInvalidBSON, "OP_MSG is too short"},
      {"unknown required flag", OpMsgBody(1u << 4, good), kFailedToParse,
       "Unrecognized flags in OP_MSG: 0x10"},
      {"unknown section kind", OpMsgBody(0, std::string(1, '\5') + Bson(ping)), kFailedToParse,
       "Unknown section kind 5"},
      {"two body sections", OpMsgBody(0, good + good), 40430, "Multiple body sections in message"},
      {"no body section", OpMsgBody(0, Section1("documents", {})), 40587,
       "OP_MSG requires a body section"},
      {"document length past the end", OpMsgBody(0, good.substr(0, good.size() - 3)), kInvalidBSON,
       "OP_MSG body section is not a valid document"},
      {"corrupt element", OpMsgBody(0, broken_doc), kInvalidBSON,
       "OP_MSG body section is not valid BSON"},
      {"sequence size past the end", OpMsgBody(0, good + oversized_seq), kInvalidBSON,
       "OP_MSG document sequence size is invalid"},
      {"no $db", OpMsgBody(0, Section0(Doc({{"ping", Value::Int32(1)}}))), 40571,
       "OP_MSG requests require a $db argument"},
      {"sequence clashes with a body field",
       OpMsgBody(0, Section0(Doc({{"insert", Value::String("c")},
                                  {"documents", Value::Array()},
                                  {"$db", Value::String("ott")}})) +
                        Section1("documents", {})),
       40433, "Duplicate field documents in OP_MSG"},
  };
  for (const auto& tc : cases) {
    bool close = false;
    Value reply = ReplyDoc(Handle(Message(kOpMsg, tc.body), &close));
    EXPECT_FALSE(close) << tc.name;
    // Stops here if there is no code field, since the lines below dereference the lookup.
    ASSERT_NE(reply.Get("code"), nullptr) << tc.name;
    EXPECT_EQ(reply.Get("ok")->AsDouble(), 0.0) << tc.name;
    EXPECT_EQ(reply.Get("code")->i, tc.code) << tc.name;
    EXPECT_EQ(reply.Get("errmsg")->s, tc.message) << tc.name;
  }
}

TEST_F(WireTest, OversizedCommandDocument) {
  // The padding alone is as long as the largest accepted document, so the fields around it push
  // the command over the limit.
  std::string big(kMaxBsonObjectSize + kCommandSizeSlack, 'x');
  Value cmd = Doc(
      {{"insert", Value::String("c")}, {"pad", Value::String(big)}, {"$db", Value::String("ott")}});
  bool close = false;
  Value reply = ReplyDoc(Handle(Message(kOpMsg, OpMsgBody(0, Section0(cmd))), &close));
  EXPECT_EQ(reply.Get("code")->i, kBSONObjectTooLarge);
}

TEST_F(WireTest, OpQueryHelloIsAnsweredWithOpReply) {
  std::string body;
  // Body layout: flags, terminated namespace, skip count, return count, then the command document.
  I32(body, 0);
  body += std::string("admin.$cmd") + '\0';
  I32(body, 0);
  I32(body, -1);
  body += Bson(Doc({{"isMaster", Value::Int32(1)}}));
  bool close = false;
  std::string reply = Handle(Message(kOpQuery, body), &close);
  ASSERT_GT(reply.size(), 36u);
  int32_t opcode, returned;
  std::memcpy(&opcode, reply.data() + 12, 4);
  // Offset 32 is the document count: 16 header bytes, then flags (4), cursor id (8) and starting
  // position (4). The document follows at 36.
  std::memcpy(&returned, reply.data() + 32, 4);
  EXPECT_EQ(opcode, kOpReply);
  EXPECT_EQ(returned, 1);
  auto doc = DecodeDocument(reinterpret_cast<const uint8_t*>(reply.data() + 36), reply.size() - 36);
  ASSERT_TRUE(doc);
  EXPECT_TRUE(doc->Get("ismaster")->Truthy());
  EXPECT_EQ(doc->Get("maxWireVersion")->i, 13);
}

TEST_F(WireTest, UnknownOpcodesAndBrokenFramingCloseTheConnection) {
  struct Case {
    const char* name;
    std::string msg;
  };
  std::string wrong_length =
      Message(kOpMsg, OpMsgBody(0, Section0(Doc({{"ping", Value::Int32(1)}}))));
  // Overwrites the low byte of the length, so the header claims 99 bytes for a 36-byte message.
  wrong_length[0] = 99;
  // The three opcode rows have correct lengths and fail on the opcode alone. The last row gets as
  // far as the OP_QUERY branch, where four flag bytes are followed by a name that never ends.
  const Case cases[] = {
      {"unknown opcode", Message(4242, "abcd")},
      {"compressed", Message(2012, "abcd")},
      {"legacy insert", Message(2002, "abcd")},
      {"header shorter than 16 bytes", std::string("\x0c\0\0\0", 4)},
      {"length field disagrees", wrong_length},
      {"OP_QUERY without a namespace terminator", Message(kOpQuery, std::string("\0\0\0\0abc", 7))},
  };
  for (const auto& tc : cases) {
    // Reset for every case, so a true value must come from this call.
    bool close = false;
    EXPECT_TRUE(Handle(tc.msg, &close).empty()) << tc.name;
    EXPECT_TRUE(close) << tc.name;
  }
}

}  // namespace
}  // namespace devdb
