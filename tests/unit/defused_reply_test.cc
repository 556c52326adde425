#include "wire/defused_reply.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bson_json.h"

namespace {

struct Case {
  const char* name;
  const char* reply;
  const char* defused;  // nullptr: passed to the driver as it is
};

const Case kCases[] = {
    {"ordinary success", R"({"ok": 1, "n": 1})", nullptr},
    {"ordinary refusal", R"({"ok": 0, "code": 13, "errmsg": "no"})", nullptr},
    {"code 0 taken out", R"({"ok": 0, "code": 0, "errmsg": "no"})",
     R"({"ok": 0, "errmsg": "no"})"},
    {"code that the driver truncates to 0",
     R"({"ok": 0, "code": {"$numberLong": "4294967296"}})", R"({"ok": 0})"},
    {"code that the driver rounds to 0", R"({"ok": 0, "code": 0.5})",
     R"({"ok": 0})"},
    {"ok false with code 0", R"({"ok": false, "code": 0, "errmsg": "x"})",
     R"({"ok": false, "errmsg": "x"})"},
    {"code 0 as a string, which the driver does not read",
     R"({"ok": 0, "code": "0"})", nullptr},
    {"write concern error not a document",
     R"({"ok": 1, "writeConcernError": "timed out", "n": 1})",
     R"({"ok": 1, "n": 1})"},
    {"write concern error with code 0",
     R"({"ok": 1, "writeConcernError": {"code": 0, "errmsg": "x"}})",
     R"({"ok": 1, "writeConcernError": {"errmsg": "x"}})"},
    {"ordinary write concern error",
     R"({"ok": 1, "writeConcernError": {"code": 64, "errmsg": "x"}})", nullptr},
};

TEST(DefusedReply, TakesOutOnlyWhatTripsTheDriver) {
  for (const Case& c : kCases) {
    BsonDocument reply = FromJson(c.reply);
    std::optional<BsonDocument> defused = DefusedReply(*reply);
    if (c.defused == nullptr) {
      EXPECT_FALSE(defused) << c.name;
    } else {
      ASSERT_TRUE(defused) << c.name;
      EXPECT_EQ(ToJson(**defused), ToJson(*FromJson(c.defused))) << c.name;
    }
  }
}

// An OP_MSG reply: header, flags, one body section, and a checksum when
// `checksum` is set.
std::string OpMsg(const bson_t& body, bool checksum) {
  std::string message(16, '\0');
  const uint32_t flags = checksum ? 1 : 0;
  message.append(reinterpret_cast<const char*>(&flags), 4);
  message.push_back('\0');
  message.append(reinterpret_cast<const char*>(bson_get_data(&body)), body.len);
  if (checksum) message.append("\x01\x02\x03\x04", 4);
  const uint32_t length = static_cast<uint32_t>(message.size());
  const int32_t op_msg = 2013;
  memcpy(message.data(), &length, 4);
  memcpy(message.data() + 12, &op_msg, 4);
  return message;
}

// `message` with a document sequence "ids" of one empty document put
// before its body.
std::string WithSequence(std::string message) {
  const std::string sequence("\x01\x0d\x00\x00\x00ids\x00\x05\x00\x00\x00\x00",
                             14);
  message.insert(20, sequence);
  const uint32_t length = static_cast<uint32_t>(message.size());
  memcpy(message.data(), &length, 4);
  return message;
}

TEST(DefusedMessage, RewritesTheBodyAndKeepsTheOriginal) {
  BsonDocument hostile = FromJson(R"({"ok": 0, "code": 0})");
  for (bool checksum : {false, true}) {
    BsonDocument original;
    std::optional<std::string> defused =
        DefusedMessage(OpMsg(*hostile, checksum), &original);
    ASSERT_TRUE(defused) << checksum;
    ASSERT_TRUE(original);
    EXPECT_EQ(ToJson(*original), ToJson(*hostile));
    // The copy is a whole message of its own, without a checksum.
    EXPECT_EQ(*defused, OpMsg(*FromJson(R"({"ok": 0})"), false)) << checksum;
  }

  BsonDocument fine = FromJson(R"({"ok": 1})");
  BsonDocument original;
  EXPECT_FALSE(DefusedMessage(OpMsg(*fine, false), &original));
  EXPECT_FALSE(original);
  // A document sequence before the body stays as it was.
  std::optional<std::string> defused =
      DefusedMessage(WithSequence(OpMsg(*hostile, false)), &original);
  ASSERT_TRUE(defused);
  EXPECT_EQ(*defused, WithSequence(OpMsg(*FromJson(R"({"ok": 0})"), false)));

  // Anything but an OP_MSG passes unread.
  std::string reply_op = OpMsg(*hostile, false);
  reply_op[12] = 1;
  reply_op[13] = 0;
  EXPECT_FALSE(DefusedMessage(reply_op, &original));
}

}  // namespace
