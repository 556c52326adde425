#include "connection/connection_guard.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "wire_builders.h"

namespace {

// One message of a connection's traffic: a request the driver writes, or a
// reply the server sends.
struct Step {
  bool request;
  std::string message;
};

const char kHello[] = R"({"hello": 1, "$db": "admin"})";
const char kPing[] = R"({"ping": 1, "$db": "admin"})";
const char kOk[] = R"({"ok": 1})";

Step Request(int32_t id, const char* command = kPing, uint32_t flags = 0) {
  return {true, OpMsg(Body(JsonBytes(command)), flags, kOpMsg, id)};
}

// A monitor's polling hello.
Step Poll(int32_t id) {
  return {true, OpQuery(JsonBytes(R"({"isMaster": 1})"), id)};
}

Step Reply(int32_t response_to, const std::string& body = kOk,
           uint32_t flags = 0, int32_t request_id = 900) {
  return {false,
          OpMsg(Body(JsonBytes(body)), flags, kOpMsg, request_id, response_to)};
}

Step RawReply(std::string message) { return {false, std::move(message)}; }

// Runs `steps` through a new guard; the verdict on the last reply (every
// earlier one must be admitted), and what the driver got of it.
Status Traffic(const std::vector<Step>& steps, bool application = true,
               std::string* admitted = nullptr) {
  ConnectionGuard guard(application, 0, 1000, 0);
  Status verdict = Status::Ok();
  for (size_t i = 0; i < steps.size(); i++) {
    std::string message = steps[i].message;
    if (steps[i].request) {
      guard.NoteRequest(std::string_view(message).substr(0, 128));
      continue;
    }
    BsonDocument original;
    verdict = guard.Admit(&message, &original);
    if (i + 1 < steps.size()) {
      EXPECT_TRUE(verdict.ok()) << "step " << i << ": " << verdict.message();
    }
    if (admitted != nullptr) *admitted = message;
  }
  return verdict;
}

struct Case {
  const char* name;
  std::vector<Step> steps;
  const char* failure;  // nullptr: every reply admitted
};

void ExpectVerdicts(const std::vector<Case>& cases, bool application) {
  for (const Case& c : cases) {
    Status verdict = Traffic(c.steps, application);
    if (c.failure == nullptr) {
      EXPECT_TRUE(verdict.ok()) << c.name << ": " << verdict.message();
    } else {
      EXPECT_EQ(verdict.ok() ? "admitted" : verdict.message(), c.failure)
          << c.name;
    }
  }
}

TEST(ConnectionGuard, AdmitsOnlyTheCanonicalForm) {
  const std::string ok = JsonBytes(kOk);
  const uint32_t wrong = 0x12345678;
  const std::vector<Case> cases = {
      {"a reply", {Request(1), Reply(1)}, nullptr},
      {"a checksum that matches",
       {Request(1), RawReply(WithChecksum(OpMsg(Body(ok), 0, kOpMsg, 9, 1)))},
       nullptr},
      {"a checksum that does not",
       {Request(1),
        RawReply(WithChecksum(OpMsg(Body(ok), 0, kOpMsg, 9, 1), &wrong))},
       "malformed reply: checksum does not match"},
      {"an unknown required flag",
       {Request(1), Reply(1, kOk, 1u << 3)},
       "malformed reply: unknown required flag bits 0x8"},
      {"an OP_REPLY to an OP_MSG",
       {Request(1), RawReply(OpReply(ok, 1, 1))},
       "malformed reply: an OP_REPLY answers an OP_MSG request"},
      {"an OP_REPLY to a polling hello",
       {Poll(1), RawReply(OpReply(ok, 1, 1))},
       nullptr},
      {"a polling hello's address the driver cannot read",
       {Poll(1), RawReply(OpReply(
                     JsonBytes(R"({"ismaster": true, "hosts": [""]})"), 1, 1))},
       "malformed reply: hello hosts entry 0 is not a host and port: Empty "
       "hostname in URI"},
      {"an OP_MSG to a polling hello",
       {Poll(1), Reply(1)},
       "malformed reply: an OP_MSG answers an OP_QUERY request"},
      {"a sequence before the body",
       {Request(1),
        RawReply(OpMsg(Sequence("documents", ok) + Body(ok), 0, kOpMsg, 9, 1))},
       "malformed reply: a document sequence in a reply"},
      {"a sequence after the body",
       {Request(1),
        RawReply(OpMsg(Body(ok) + Sequence("documents", ok), 0, kOpMsg, 9, 1))},
       "malformed reply: a document sequence in a reply"},
      {"two bodies",
       {Request(1), RawReply(OpMsg(Body(ok) + Body(ok), 0, kOpMsg, 9, 1))},
       "malformed reply: OP_MSG without exactly one body"},
  };
  ExpectVerdicts(cases, true);
  ExpectVerdicts(cases, false);
}

TEST(ConnectionGuard, TheDriverGetsTheReplyWithoutItsChecksum) {
  const std::string plain = OpMsg(Body(JsonBytes(kOk)), 0, kOpMsg, 9, 1);
  std::string admitted;
  ASSERT_TRUE(
      Traffic({Request(1), RawReply(WithChecksum(plain))}, true, &admitted)
          .ok());
  EXPECT_EQ(admitted, plain);
}

TEST(ConnectionGuard, EachReplyAnswersTheRequestInFlight) {
  const std::vector<Case> cases = {
      {"one reply to each request",
       {Request(1), Reply(1), Request(2), Reply(2)},
       nullptr},
      {"a reply to another request",
       {Request(1), Reply(7)},
       "a reply to request 7, not to request 1 in flight"},
      {"a reply to an old request",
       {Request(1), Reply(1), Request(2), Reply(2), Request(3), Reply(1)},
       "a reply to request 1, not to request 3 in flight"},
      {"two replies to one request",
       {Request(1), Reply(1), Reply(1)},
       "a second reply to request 1"},
      {"the second reply read with the next request in flight",
       {Request(1), Reply(1), Request(2), Reply(1)},
       "a second reply to request 1"},
      {"a reply before any request",
       {Reply(0)},
       "a reply to request 0 while no request is in flight"},
      {"a reply to an unacknowledged write",
       {Request(1), Reply(1), Request(2, kPing, kMoreToCome), Reply(2)},
       "a reply to request 2 while no request is in flight"},
      {"moreToCome on a reply to a command",
       {Request(1), Reply(1, kOk, 2)},
       "malformed reply: moreToCome on a reply to a request that did not "
       "allow it"},
  };
  ExpectVerdicts(cases, true);
}

TEST(ConnectionGuard, StreamedHellosAnswerTheReplyBefore) {
  const uint32_t more = kMoreToCome;
  const std::vector<Case> cases = {
      {"a stream of three",
       {Request(1, kHello, kExhaustAllowed), Reply(1, kOk, more, 501),
        Reply(501, kOk, more, 502), Reply(502, kOk, 0, 503), Request(2, kHello),
        Reply(2)},
       nullptr},
      {"a streamed reply to the request again",
       {Request(1, kHello, kExhaustAllowed), Reply(1, kOk, more, 501),
        Reply(1)},
       "a reply to request 1, not to request 501 in flight"},
      {"a reply after the one that ended the stream",
       {Request(1, kHello, kExhaustAllowed), Reply(1, kOk, more, 501),
        Reply(501, kOk, 0, 502), Reply(502)},
       "a reply to request 502 while no request is in flight"},
      {"a second reply to the one that ended the stream",
       {Request(1, kHello, kExhaustAllowed), Reply(1, kOk, more, 501),
        Reply(501, kOk, 0, 502), Reply(501)},
       "a second reply to request 501"},
      {"moreToCome to a hello that did not allow it",
       {Request(1, kHello), Reply(1, kOk, more, 501)},
       "malformed reply: moreToCome on a reply to a request that did not "
       "allow it"},
  };
  ExpectVerdicts(cases, false);
}

std::string HelloWith(const std::string& field, const std::string& value) {
  return R"({"ismaster": true, ")" + field + R"(": )" + value + R"(, "ok": 1})";
}

TEST(ConnectionGuard, HelloAddressesTheDriverCanRead) {
  struct Value {
    const char* json;
    const char* why;  // nullptr: a readable address
  } values[] = {
      {"5", "not a string"},
      {"null", "not a string"},
      {R"("")", "Empty hostname in URI"},
      {R"("[::1")", "Port could not be parsed"},
      {R"("a:99999")", "Port could not be parsed"},
      {R"("a:0")", "Port could not be parsed"},
      {R"("a:27017x")", "the port is not a number"},
      {R"("a")", nullptr},
      {R"("a:1")", nullptr},
      {R"("db.example.com:65535")", nullptr},
      {R"("[::1]")", nullptr},
      {R"("[::1]:27017")", nullptr},
  };
  for (const Value& v : values) {
    const std::string lists[] = {"hosts", "passives", "arbiters"};
    const std::string singles[] = {"me", "primary"};
    std::vector<std::pair<std::string, std::string>> hellos;
    for (const std::string& list : lists) {
      // The second entry, after a good one.
      hellos.push_back(
          {HelloWith(list, std::string(R"(["a:1", )") + v.json + "]"),
           list + " entry 1"});
    }
    for (const std::string& single : singles) {
      hellos.push_back({HelloWith(single, v.json), single});
    }
    for (const auto& [hello, what] : hellos) {
      for (bool application : {true, false}) {
        Status verdict =
            Traffic({Request(1, kHello), Reply(1, hello)}, application);
        if (v.why == nullptr) {
          EXPECT_TRUE(verdict.ok()) << hello << ": " << verdict.message();
        } else {
          ASSERT_FALSE(verdict.ok()) << hello;
          EXPECT_EQ(verdict.message(), "malformed reply: hello " + what +
                                           " is not a host and port: " + v.why)
              << hello;
        }
        // Only a hello's addresses are read as addresses.
        EXPECT_TRUE(Traffic({Request(1), Reply(1, hello)}, application).ok())
            << hello;
      }
    }
  }
}

// The length a reply's header states, judged against the connection's
// largest message: what its hello advertised, or what the program takes.
TEST(ConnectionGuard, RepliesUpToTheLargestMessage) {
  struct Case {
    const char* name;
    const char* hello;  // nullptr: none yet
    uint32_t length;
    const char* failure;
  } cases[] = {
      {"shorter than a header", nullptr, 15,
       "malformed reply: message length 15 is shorter than a header"},
      {"a header alone", nullptr, 16, nullptr},
      {"the most the program takes", nullptr, kLargestMessage, nullptr},
      {"more than the program takes", nullptr, kLargestMessage + 1,
       "reply of 67108865 bytes is larger than the largest message of "
       "67108864 bytes"},
      {"below the advertised size", R"({"maxMessageSizeBytes": 4096})", 4095,
       nullptr},
      {"the advertised size", R"({"maxMessageSizeBytes": 4096})", 4096,
       nullptr},
      {"above the advertised size", R"({"maxMessageSizeBytes": 4096})", 4097,
       "reply of 4097 bytes is larger than the largest message of 4096 "
       "bytes"},
      {"an advertised size as a double", R"({"maxMessageSizeBytes": 4096.0})",
       4097,
       "reply of 4097 bytes is larger than the largest message of 4096 "
       "bytes"},
      {"an advertised size beyond what the program takes",
       R"({"maxMessageSizeBytes": {"$numberLong": "100000000"}})",
       kLargestMessage + 1,
       "reply of 67108865 bytes is larger than the largest message of "
       "67108864 bytes"},
      {"no advertised size", R"({"ok": 1})", 48000000, nullptr},
      {"above the size assumed when none is advertised", R"({"ok": 1})",
       48000001,
       "reply of 48000001 bytes is larger than the largest message of "
       "48000000 bytes"},
  };
  for (const Case& c : cases) {
    ConnectionGuard guard(true, 0, 1000, 0);
    if (c.hello != nullptr) {
      guard.NoteRequest(Request(1, kHello).message);
      std::string reply = Reply(1, c.hello).message;
      BsonDocument original;
      ASSERT_TRUE(guard.Admit(&reply, &original).ok()) << c.name;
    }
    Status verdict = guard.CheckLength(c.length);
    if (c.failure == nullptr) {
      EXPECT_TRUE(verdict.ok()) << c.name << ": " << verdict.message();
    } else {
      ASSERT_FALSE(verdict.ok()) << c.name;
      EXPECT_EQ(verdict.message(), c.failure) << c.name;
    }
  }
}

// Opened at 0 with a connect timeout of 1000 ms: while the connection is
// set up, every wait ends by then; the first command of the program's own
// gives the driver its own waits back.
TEST(ConnectionGuard, SetUpIsBoundedByTheConnectTimeout) {
  struct Case {
    const char* command;
    bool set_up;
  } cases[] = {
      {R"({"hello": 1})", true},
      {R"({"isMaster": 1})", true},
      {R"({"saslStart": 1, "mechanism": "SCRAM-SHA-256"})", true},
      {R"({"saslContinue": 1, "conversationId": 1})", true},
      {R"({"ping": 1})", false},
      {R"({"find": "keys"})", false},
      {R"({"insert": "keys"})", false},
  };
  constexpr int64_t kMs = 1000;
  for (const Case& c : cases) {
    ConnectionGuard guard(true, 0, 1000, 0);
    guard.NoteRequest(Request(1, kHello).message);
    std::string reply = Reply(1).message;
    BsonDocument original;
    ASSERT_TRUE(guard.Admit(&reply, &original).ok());
    EXPECT_EQ(guard.NoteRequest(Request(2, c.command).message),
              c.set_up ? ConnectionGuard::Request::kSetUp
                       : ConnectionGuard::Request::kCommand)
        << c.command;
    bool cut = false;
    for (int32_t asked : {-1, 5000}) {
      std::optional<int32_t> wait = guard.Wait(asked, 400 * kMs, &cut);
      ASSERT_TRUE(wait.has_value()) << c.command;
      EXPECT_EQ(*wait, c.set_up ? 600 : asked) << c.command;
      EXPECT_EQ(cut, c.set_up) << c.command;
    }
    // A shorter wait than what remains is the driver's own.
    EXPECT_EQ(guard.Wait(100, 400 * kMs, &cut), 100) << c.command;
    EXPECT_FALSE(cut) << c.command;
    const std::optional<int32_t> at_the_end =
        guard.Wait(5000, 1000 * kMs, &cut);
    EXPECT_EQ(at_the_end.has_value(), !c.set_up) << c.command;
  }
}

TEST(ConnectionGuard, AMonitorBoundsItsOwnSetUp) {
  ConnectionGuard guard(false, 0, 1000, 0);
  guard.NoteRequest(Request(1, kHello).message);
  bool cut = true;
  EXPECT_EQ(guard.Wait(-1, 5000 * 1000, &cut), -1);
  EXPECT_FALSE(cut);
}

}  // namespace
