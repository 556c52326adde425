#include "wire/wire_message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bson_json.h"
#include "wire/crc32c.h"
#include "wire_builders.h"

namespace {

// `document` with one more element of `type` named `key` holding the raw
// bytes `value`.
std::string WithElement(std::string document, char type, const std::string& key,
                        const std::string& value) {
  document.pop_back();  // the closing zero
  document.push_back(type);
  document += key;
  document.push_back('\0');
  document += value;
  document.push_back('\0');
  const uint32_t length = static_cast<uint32_t>(document.size());
  memcpy(document.data(), &length, 4);
  return document;
}

bool Whole(const std::string& document) {
  return IsWholeDocument(reinterpret_cast<const uint8_t*>(document.data()),
                         document.size());
}

const std::string kEmpty("\x05\x00\x00\x00\x00", 5);
// Claims 5 bytes but does not end in a zero byte.
const std::string kUnclosed("\x05\x00\x00\x00\x01", 5);
// A string whose length runs past its document.
const std::string kLongString("\x0b\x00\x00\x00\x02s\x00\x7f\x00\x00\x00\x00",
                              12);

TEST(IsWholeDocument, FindsDamageAtAnyDepth) {
  const std::string top = Bytes(*FromJson(R"({"ok": 1})"));
  const std::string nested_bad = WithElement(kEmpty, 0x03, "dc", kUnclosed);
  struct Case {
    const char* name;
    std::string document;
    bool whole;
  } cases[] = {
      {"plain", top, true},
      {"nested documents and arrays",
       Bytes(*FromJson(R"({"a": {"b": [1, {"c": [[]]}]}, "d": "x"})")), true},
      {"code with scope",
       Bytes(*FromJson(R"({"f": {"$code": "x", "$scope": {"a": 1}}})")), true},
      {"unclosed document", WithElement(top, 0x03, "tags", kUnclosed), false},
      {"unclosed array", WithElement(top, 0x04, "hosts", kUnclosed), false},
      {"unclosed one level down", WithElement(top, 0x03, "tags", nested_bad),
       false},
      {"string past its document two levels down",
       WithElement(top, 0x03, "a", WithElement(kEmpty, 0x04, "b", kLongString)),
       false},
      {"nested length past the end",
       WithElement(top, 0x03, "a", std::string("\x50\x00\x00\x00\x00", 5)),
       false},
      {"zero byte before the end",
       WithElement(top, 0x03, "a",
                   std::string("\x07\x00\x00\x00\x00\x10\x00", 7)),
       false},
      {"unknown element type", WithElement(top, 0x7e, "a", ""), false},
      {"top level not closed", top.substr(0, top.size() - 1) + "\x01", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Whole(c.document), c.whole) << c.name;
  }
}

TEST(IsWholeDocument, NestingDeeperThanAnyStackAllows) {
  // A million levels of {"a": {...}}: each level adds its length, the
  // element's type and key, and a closing zero around the one inside.
  constexpr uint32_t kLevels = 1000000;
  std::string document;
  document.reserve(kLevels * 8 + 5);
  for (uint32_t level = kLevels; level > 0; level--) {
    char length[4];
    WriteLittle32(length, 5 + level * 8);
    document.append(length, 4);
    document.append(
        "\x03"
        "a\0",
        3);
  }
  document += kEmpty;
  document.append(kLevels, '\0');
  EXPECT_TRUE(Whole(document));
  // The innermost document's closing zero, made something else.
  document[kLevels * 7 + 4] = '\x01';
  EXPECT_FALSE(Whole(document));
}

TEST(Crc32c, KnownAnswers) {
  EXPECT_EQ(Crc32c(""), 0u);
  EXPECT_EQ(Crc32c("123456789"), 0xE3069283u);
  EXPECT_EQ(Crc32c(std::string(32, '\0')), 0x8A9136AAu);
}

constexpr uint32_t kWrongChecksum = 0x12345678;

TEST(CheckReply, ReadsEveryDocumentOfAReply) {
  const std::string ok = Bytes(*FromJson(R"({"ok": 1})"));
  const std::string bad = WithElement(ok, 0x03, "x", kUnclosed);
  struct Case {
    const char* name;
    std::string message;
    const char* failure;  // nullptr: accepted
  } cases[] = {
      {"a body", OpMsg(Body(ok)), nullptr},
      {"a body with its checksum", WithChecksum(OpMsg(Body(ok))), nullptr},
      {"a body with a wrong checksum",
       WithChecksum(OpMsg(Body(ok)), &kWrongChecksum),
       "checksum does not match"},
      {"a checksum flag without room for one", OpMsg("abc", kChecksumPresent),
       "no room for checksum"},
      {"moreToCome", OpMsg(Body(ok), kMoreToCome), nullptr},
      {"an optional flag bit", OpMsg(Body(ok), kExhaustAllowed | 1u << 31),
       nullptr},
      {"required flag bit 2", OpMsg(Body(ok), 1u << 2),
       "unknown required flag bits 0x4"},
      {"required flag bit 15 beside the checksum",
       WithChecksum(OpMsg(Body(ok), 1u << 15)),
       "unknown required flag bits 0x8000"},
      {"a sequence before the body",
       OpMsg(Sequence("docs", ok + ok) + Body(ok)),
       "a document sequence in a reply"},
      {"a sequence after the body", OpMsg(Body(ok) + Sequence("docs", ok)),
       "a document sequence in a reply"},
      {"corrupt body", OpMsg(Body(bad)), "the body is not a whole document"},
      {"no body", OpMsg(""), "OP_MSG without exactly one body"},
      {"two bodies", OpMsg(Body(ok) + Body(ok)),
       "OP_MSG without exactly one body"},
      {"unknown section kind", OpMsg("\x02" + ok), "unknown section kind 2"},
      {"body cut short", OpMsg(Body(ok.substr(0, ok.size() - 1))),
       "the body is not a whole document"},
      {"bytes after the body", OpMsg(Body(ok) + "zz"),
       "unknown section kind 122"},
      {"no room for the flags",
       std::string("\x12\x00\x00\x00", 4) + std::string(8, '\0') +
           std::string("\xdd\x07\x00\x00\x00\x00", 6),
       "OP_MSG without flags"},
      {"another opcode", OpMsg(Body(ok), 0, 2004), "unexpected opcode 2004"},
  };
  for (const Case& c : cases) {
    Status status = CheckReply(c.message);
    if (c.failure == nullptr) {
      EXPECT_TRUE(status.ok()) << c.name << ": " << status.message();
    } else {
      ASSERT_FALSE(status.ok()) << c.name;
      EXPECT_EQ(status.message(), std::string("malformed reply: ") + c.failure)
          << c.name;
    }
  }
}

TEST(CheckReply, LegacyReplies) {
  const std::string ok = Bytes(*FromJson(R"({"ok": 1})"));
  EXPECT_TRUE(CheckReply(OpReply(ok, 1)).ok());
  EXPECT_FALSE(CheckReply(OpReply(ok, 2)).ok());
  EXPECT_FALSE(
      CheckReply(OpReply(WithElement(ok, 0x03, "x", kUnclosed), 1)).ok());
}

TEST(StripChecksum, LeavesTheMessageAsSentWithout) {
  const std::string plain = OpMsg(Body(JsonBytes(R"({"ok": 1})")), kMoreToCome);
  std::string message = WithChecksum(plain);
  ASSERT_TRUE(CheckReply(message).ok());
  StripChecksum(&message);
  EXPECT_EQ(message, plain);
  StripChecksum(&message);  // nothing more to take
  EXPECT_EQ(message, plain);
}

TEST(ReplyBody, FindsTheBodyPastASequence) {
  const std::string ok = Bytes(*FromJson(R"({"ok": 1})"));
  const std::string hello = Bytes(*FromJson(R"({"maxMessageSizeBytes": 9})"));
  bson_t body;
  const std::string message = OpMsg(Sequence("docs", ok) + Body(hello));
  ASSERT_TRUE(ReplyBody(message, &body));
  EXPECT_EQ(Bytes(body), hello);
  EXPECT_FALSE(ReplyBody(OpReply(ok, 1), &body));
  const std::string legacy = OpReply(hello + ok, 2);
  ASSERT_TRUE(ReplyDocument(legacy, &body));
  EXPECT_EQ(Bytes(body), hello);
}

TEST(RequestCommandName, NamesTheFirstKey) {
  const std::string ping = Bytes(*FromJson(R"({"ping": 1, "$db": "admin"})"));
  const std::string query = OpQuery(JsonBytes(R"({"isMaster": 1})"), 0);
  std::string compressed = OpMsg(Body(ping), 0, kOpCompressed);
  struct Case {
    const char* name;
    std::string request;
    const char* command;
  } cases[] = {
      {"OP_MSG", OpMsg(Body(ping)), "ping"},
      {"OP_MSG cut after the key", OpMsg(Body(ping)).substr(0, 31), "ping"},
      {"OP_MSG cut inside the key", OpMsg(Body(ping)).substr(0, 28), ""},
      {"OP_MSG opening with a sequence",
       OpMsg(Sequence("d", ping) + Body(ping)), ""},
      {"OP_QUERY", query, "isMaster"},
      {"compressed", compressed, ""},
      {"shorter than a header", std::string(10, '\0'), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RequestCommandName(c.request), c.command) << c.name;
  }
}

}  // namespace
