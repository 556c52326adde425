#include "wire/retryable_error.h"

#include <gtest/gtest.h>

#include "bson_json.h"

namespace {

constexpr ReplyingServer kModern{17, false};         // 6.0
constexpr ReplyingServer kFirstLabelling{9, false};  // 4.4
constexpr ReplyingServer kOldMongod{8, false};       // 4.2
constexpr ReplyingServer kOldMongos{8, true};

struct WriteCase {
  const char* name;
  const char* reply;
  ReplyingServer server;
  bool retryable;
};

const WriteCase kWriteCases[] = {
    {"success", R"({"ok": 1, "n": 1})", kModern, false},
    {"labelled listed code", R"({"ok": 0, "code": 10107,
      "errorLabels": ["RetryableWriteError"]})",
     kModern, true},
    {"labelled unlisted code", R"({"ok": 0, "code": 112,
      "errorLabels": ["RetryableWriteError"]})",
     kModern, true},
    {"listed code without a label from 4.4 on",
     R"({"ok": 0, "code": 11600, "errorLabels": []})", kModern, false},
    {"other labels only", R"({"ok": 0, "code": 189,
      "errorLabels": ["TransientTransactionError"]})",
     kModern, false},
    {"label that is not a string", R"({"ok": 0, "code": 189,
      "errorLabels": [1]})",
     kModern, false},
    {"labelled write-concern error, label on top", R"({"ok": 1, "n": 1,
      "errorLabels": ["RetryableWriteError"],
      "writeConcernError": {"code": 91, "errmsg": "shutting down"}})",
     kModern, true},
    {"labelled write-concern error, label inside", R"({"ok": 1, "n": 1,
      "writeConcernError": {"code": 64, "errmsg": "timed out",
                            "errorLabels": ["RetryableWriteError"]}})",
     kModern, true},
    {"unlabelled write-concern error from 4.4 on", R"({"ok": 1, "n": 1,
      "writeConcernError": {"code": 91, "errmsg": "shutting down"}})",
     kModern, false},
    {"write error, however labelled", R"({"ok": 1, "n": 0,
      "errorLabels": ["RetryableWriteError"],
      "writeErrors": [{"index": 0, "code": 11000, "errmsg": "dup"}]})",
     kModern, false},
    {"old server, listed code", R"({"ok": 0, "code": 189})", kOldMongod, true},
    {"old server, ExceededTimeLimit", R"({"ok": 0, "code": 262})", kOldMongod,
     true},
    {"old server, code as int64", R"({"ok": 0,
      "code": {"$numberLong": "9001"}})",
     kOldMongod, true},
    {"old server, unlisted code", R"({"ok": 0, "code": 2,
      "codeName": "BadValue"})",
     kOldMongod, false},
    {"old server, Interrupted", R"({"ok": 0, "code": 11601})", kOldMongod,
     false},
    {"old server, no code", R"({"ok": 0, "errmsg": "no"})", kOldMongod, false},
    {"old server, code that is not a number", R"({"ok": 0, "code": "189"})",
     kOldMongod, false},
    {"old mongod, listed write-concern code", R"({"ok": 1, "n": 1,
      "writeConcernError": {"code": 91, "errmsg": "shutting down"}})",
     kOldMongod, true},
    {"old mongod, unlisted write-concern code", R"({"ok": 1, "n": 1,
      "writeConcernError": {"code": 64, "errmsg": "timed out"}})",
     kOldMongod, false},
    {"old mongos, listed write-concern code", R"({"ok": 1, "n": 1,
      "writeConcernError": {"code": 91, "errmsg": "shutting down"}})",
     kOldMongos, false},
    {"old mongos, listed command code", R"({"ok": 0, "code": 91})", kOldMongos,
     true},
    {"old server, write error with a listed code", R"({"ok": 1, "n": 0,
      "writeErrors": [{"index": 0, "code": 91, "errmsg": "x"}]})",
     kOldMongod, false},
    {"old server, labelled all the same", R"({"ok": 0, "code": 112,
      "errorLabels": ["RetryableWriteError"]})",
     kOldMongod, true},
    // 4.4 is the first server to label: only the label counts there.
    {"4.4, listed code without a label", R"({"ok": 0, "code": 189})",
     kFirstLabelling, false},
    {"4.4, labelled unlisted code", R"({"ok": 0, "code": 112,
      "errorLabels": ["RetryableWriteError"]})",
     kFirstLabelling, true},
    {"4.4, unlabelled write-concern error with a listed code",
     R"({"ok": 1, "n": 1, "writeConcernError": {"code": 91, "errmsg": "x"}})",
     kFirstLabelling, false},
    {"4.4, labelled write-concern error", R"({"ok": 1, "n": 1,
      "writeConcernError": {"code": 91, "errmsg": "x",
                            "errorLabels": ["RetryableWriteError"]}})",
     kFirstLabelling, true},
};

TEST(IsRetryableWriteReply, LabelsFromNewServersCodesFromOldOnes) {
  for (const WriteCase& c : kWriteCases) {
    BsonDocument reply = FromJson(c.reply);
    EXPECT_EQ(IsRetryableWriteReply(*reply, c.server), c.retryable) << c.name;
  }
}

// The codes by their meaning, as the Retryable Writes and Retryable Reads
// specifications of MongoDB's drivers list them: which a server that labels
// nothing (before 4.4) has an insert retried on, and which any server has a
// find retried on.
struct CodeCase {
  const char* name;
  int code;
  bool write;  // retried as an unlabelled write error before 4.4
  bool read;   // retried as a find's error
};

const CodeCase kCodeCases[] = {
    {"InterruptedAtShutdown", 11600, true, true},
    {"InterruptedDueToReplStateChange", 11602, true, true},
    {"NotWritablePrimary", 10107, true, true},
    {"NotPrimaryNoSecondaryOk", 13435, true, true},
    {"NotPrimaryOrSecondary", 13436, true, true},
    {"PrimarySteppedDown", 189, true, true},
    {"ShutdownInProgress", 91, true, true},
    {"HostNotFound", 7, true, true},
    {"HostUnreachable", 6, true, true},
    {"NetworkTimeout", 89, true, true},
    {"SocketException", 9001, true, true},
    {"ExceededTimeLimit", 262, true, true},
    // Reads only: a majority read concern not yet served.
    {"ReadConcernMajorityNotAvailableYet", 134, false, true},
    // Neither: a failure a second attempt would only repeat.
    {"Interrupted", 11601, false, false},
    {"BadValue", 2, false, false},
    {"Unauthorized", 13, false, false},
    {"MaxTimeMSExpired", 50, false, false},
    {"WriteConcernFailed", 64, false, false},
    {"WriteConflict", 112, false, false},
    {"DuplicateKey", 11000, false, false},
};

TEST(RetryableCodes, EachCodeByItsMeaning) {
  for (const CodeCase& c : kCodeCases) {
    const std::string error =
        R"({"ok": 0, "code": )" + std::to_string(c.code) + "}";
    const std::string concern =
        R"({"ok": 1, "n": 1, "writeConcernError": {"code": )" +
        std::to_string(c.code) + R"(, "errmsg": "x"}})";
    EXPECT_EQ(IsRetryableWriteReply(*FromJson(error), kOldMongod), c.write)
        << c.name;
    EXPECT_EQ(IsRetryableWriteReply(*FromJson(concern), kOldMongod), c.write)
        << c.name << " as a write-concern error";
    // A pre-4.4 mongos's write-concern code is never a reason to retry.
    EXPECT_FALSE(IsRetryableWriteReply(*FromJson(concern), kOldMongos))
        << c.name << " as a mongos's write-concern error";
    // From 4.4 on the code alone never is.
    EXPECT_FALSE(IsRetryableWriteReply(*FromJson(error), kFirstLabelling))
        << c.name;
    EXPECT_FALSE(IsRetryableWriteReply(*FromJson(error), kModern)) << c.name;
    EXPECT_EQ(IsRetryableReadReply(*FromJson(error)), c.read) << c.name;
  }
}

TEST(WroteNothing, OnlyTheTopLevelLabelCounts) {
  EXPECT_TRUE(WroteNothing(*FromJson(R"({"ok": 0, "code": 64,
      "errorLabels": ["NoWritesPerformed", "RetryableWriteError"]})")));
  EXPECT_FALSE(WroteNothing(*FromJson(R"({"ok": 0, "code": 64,
      "errorLabels": ["RetryableWriteError"]})")));
  EXPECT_FALSE(WroteNothing(*FromJson(R"({"ok": 1, "n": 1,
      "writeConcernError": {"code": 64, "errmsg": "x",
                            "errorLabels": ["NoWritesPerformed"]}})")));
}

struct ReadCase {
  const char* name;
  const char* reply;
  bool retryable;
};

const ReadCase kReadCases[] = {
    {"success", R"({"ok": 1, "cursor": {"id": 0, "firstBatch": []}})", false},
    {"ShutdownInProgress", R"({"ok": 0, "code": 91})", true},
    {"ExceededTimeLimit", R"({"ok": 0, "code": 262})", true},
    {"ReadConcernMajorityNotAvailableYet", R"({"ok": 0, "code": 134})", true},
    {"NotWritablePrimary", R"({"ok": 0, "code": 10107})", true},
    {"Unauthorized", R"({"ok": 0, "code": 13})", false},
    {"Interrupted", R"({"ok": 0, "code": 11601})", false},
    {"no code", R"({"ok": 0, "errmsg": "no"})", false},
    {"a label is no reason", R"({"ok": 0, "code": 112,
      "errorLabels": ["RetryableWriteError"]})",
     false},
};

TEST(IsRetryableReadReply, TheListedCodesOnly) {
  for (const ReadCase& c : kReadCases) {
    BsonDocument reply = FromJson(c.reply);
    EXPECT_EQ(IsRetryableReadReply(*reply), c.retryable) << c.name;
  }
}

}  // namespace
