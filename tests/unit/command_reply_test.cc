#include "wire/command_reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bson_json.h"

namespace {

struct OkCase {
  const char* name;
  const char* reply;
  bool ok;
};

const OkCase kOkCases[] = {
    {"int32 one", R"({"ok": {"$numberInt": "1"}})", true},
    {"int64 one", R"({"ok": {"$numberLong": "1"}})", true},
    {"double one", R"({"ok": {"$numberDouble": "1.0"}})", true},
    {"true", R"({"ok": true})", true},
    {"int32 zero", R"({"ok": {"$numberInt": "0"}})", false},
    {"double zero", R"({"ok": {"$numberDouble": "0.0"}})", false},
    {"false", R"({"ok": false})", false},
    {"two", R"({"ok": {"$numberInt": "2"}})", false},
    {"double near one", R"({"ok": {"$numberDouble": "0.5"}})", false},
    {"string one", R"({"ok": "1"})", false},
    {"string zero", R"({"ok": "0"})", false},
    {"null", R"({"ok": null})", false},
    {"document", R"({"ok": {"a": 1}})", false},
    {"missing", R"({"n": {"$numberInt": "1"}})", false},
    {"empty reply", R"({})", false},
};

TEST(ReplyIsOk, OnlyTheNumberOneOrTrueIsSuccess) {
  for (const OkCase& c : kOkCases) {
    BsonDocument reply = FromJson(c.reply);
    EXPECT_EQ(ReplyIsOk(*reply), c.ok) << c.name;
  }
}

struct FailureCase {
  const char* name;
  const char* reply;
  const char* text;
};

const FailureCase kFailureCases[] = {
    {"code name and message",
     R"({"ok": 0, "code": 13, "codeName": "Unauthorized", "errmsg": "no"})",
     "(Unauthorized) no"},
    {"message alone", R"({"ok": 0, "errmsg": "no"})", "no"},
    {"code name alone", R"({"ok": 0, "codeName": "Unauthorized"})",
     "(Unauthorized) command failed"},
    {"bare refusal", R"({"ok": 0})", "command failed"},
    {"code zero", R"({"ok": 0, "code": 0})", "command failed"},
    {"message not a string", R"({"ok": 0, "errmsg": 42})", "command failed"},
    {"code name not a string", R"({"ok": 0, "codeName": 7, "errmsg": "no"})",
     "no"},
    {"ok as a string", R"({"ok": "0", "errmsg": "no"})", "no"},
    {"no ok at all", R"({})", "command failed"},
};

TEST(JudgeCommandReply, WordsEveryRefusal) {
  for (const FailureCase& c : kFailureCases) {
    BsonDocument reply = FromJson(c.reply);
    Status status = JudgeCommandReply(*reply);
    ASSERT_FALSE(status.ok()) << c.name;
    EXPECT_EQ(status.message(), c.text) << c.name;
  }
}

TEST(JudgeCommandReply, ScrubsOnlyTheServersWords) {
  BsonDocument reply = FromJson(R"({"ok": 0, "errmsg": "bad r"})");
  Scrubber scrub = [](std::string_view text) {
    std::string out(text);
    for (char& c : out) {
      if (c == 'r') c = '*';
    }
    return out;
  };
  EXPECT_EQ(JudgeCommandReply(*reply, scrub).message(), "bad *");
  BsonDocument bare = FromJson(R"({"ok": 0})");
  EXPECT_EQ(JudgeCommandReply(*bare, scrub).message(), "command failed");
}

struct CursorCase {
  const char* name;
  const char* command;
  const char* reply;
  const char* failure;  // nullptr: the batch is read
  int64_t id;
  size_t documents;
};

const CursorCase kCursorCases[] = {
    {"first batch", "find",
     R"({"cursor": {"id": {"$numberLong": "81985529216486895"},
         "firstBatch": [{"a": 1}, {"b": 2}]}, "ok": 1})",
     nullptr, 81985529216486895, 2},
    {"next batch with an int32 id", "getMore",
     R"({"cursor": {"id": {"$numberInt": "7"}, "nextBatch": [{}]}, "ok": 1})",
     nullptr, 7, 1},
    {"empty batch of an exhausted cursor", "find",
     R"({"cursor": {"id": {"$numberLong": "0"}, "firstBatch": []}, "ok": 1})",
     nullptr, 0, 0},
    {"no cursor", "find", R"({"ok": 1})", "invalid reply to find: no cursor", 0,
     0},
    {"cursor not a document", "find", R"({"cursor": [1], "ok": 1})",
     "invalid reply to find: no cursor", 0, 0},
    {"cursor without id", "find", R"({"cursor": {"firstBatch": []}})",
     "invalid reply to find: the cursor has no id", 0, 0},
    {"id as a string", "find",
     R"({"cursor": {"id": "42", "firstBatch": []}, "ok": 1})",
     "invalid reply to find: the cursor id is not an integer", 0, 0},
    {"id as a double", "getMore",
     R"({"cursor": {"id": 42.0, "nextBatch": []}, "ok": 1})",
     "invalid reply to getMore: the cursor id is not an integer", 0, 0},
    {"batch missing", "find", R"({"cursor": {"id": 0}, "ok": 1})",
     "invalid reply to find: the cursor has no firstBatch", 0, 0},
    {"find answered with a nextBatch", "find",
     R"({"cursor": {"id": 0, "nextBatch": []}, "ok": 1})",
     "invalid reply to find: the cursor has no firstBatch", 0, 0},
    {"batch as a document", "find",
     R"({"cursor": {"id": 0, "firstBatch": {"0": {"a": 1}}}, "ok": 1})",
     "invalid reply to find: firstBatch is not an array", 0, 0},
    {"batch element not a document", "getMore",
     R"({"cursor": {"id": 0, "nextBatch": [{"a": 1}, 5, {"b": 2}]}})",
     "invalid reply to getMore: element 1 of nextBatch is not a document", 0,
     0},
};

TEST(ParseCursorReply, ReadsAWholeBatchOrSaysWhatIsWrong) {
  for (const CursorCase& c : kCursorCases) {
    BsonDocument reply = FromJson(c.reply);
    CursorBatch batch;
    Status status = ParseCursorReply(*reply, c.command, &batch);
    if (c.failure == nullptr) {
      ASSERT_TRUE(status.ok()) << c.name << ": " << status.message();
      EXPECT_EQ(batch.id, c.id) << c.name;
      EXPECT_EQ(batch.documents.size(), c.documents) << c.name;
    } else {
      ASSERT_FALSE(status.ok()) << c.name;
      EXPECT_EQ(status.message(), c.failure) << c.name;
    }
  }
}

// Outcomes written compactly: "W" written, "-" not attempted, anything
// else the failure text.
std::vector<std::string> Outcomes(const bson_t& reply, size_t count) {
  std::vector<std::string> out;
  for (const DocumentOutcome& o : JudgeInsertReply(reply, count)) {
    switch (o.fate) {
      case InsertFate::kWritten:
        out.push_back("W");
        break;
      case InsertFate::kNotAttempted:
        out.push_back("-");
        break;
      case InsertFate::kFailed:
        EXPECT_FALSE(o.failure.empty());
        out.push_back(o.failure);
        break;
    }
  }
  return out;
}

struct InsertCase {
  const char* name;
  const char* reply;
  size_t count;
  std::vector<std::string> outcomes;
};

#define DUP R"("E11000 duplicate key")"
#define WCE \
  R"({"code": 64, "codeName": "WriteConcernFailed", "errmsg": "timed out"})"

const std::string kDup = "E11000 duplicate key";
const std::string kWce = "(WriteConcernFailed) timed out";
const std::string kMalformed = "invalid reply to insert: ";

const InsertCase kInsertCases[] = {
    {"written", R"({"n": 1, "ok": 1})", 1, {"W"}},
    {"empty write errors", R"({"n": 1, "writeErrors": [], "ok": 1})", 1, {"W"}},
    {"duplicate key",
     R"({"writeErrors": [{"index": 0, "code": 11000, "errmsg": )" DUP
     R"(}], "ok": 1})",
     1,
     {"write exception: write errors: [" + kDup + "]"}},
    {"details of a validation failure",
     R"({"writeErrors": [{"index": 0, "errmsg": "invalid",
         "errInfo": {"n": {"$numberInt": "1"}}}], "ok": 1})",
     1,
     {R"(write exception: write errors: [invalid: {"n": {"$numberInt":"1"}}])"}},
    {"write concern error",
     R"({"n": 1, "writeConcernError": )" WCE R"(, "ok": 1})",
     1,
     {"write exception: write concern error: " + kWce}},
    {"write concern error without a code name",
     R"({"writeConcernError": {"code": 64, "errmsg": "timed out"}, "ok": 1})",
     1,
     {"write exception: write concern error: timed out"}},
    {"both, the concern part first",
     R"({"writeErrors": [{"index": 0, "errmsg": )" DUP
     R"(}], "writeConcernError": )" WCE R"(, "ok": 1})",
     1,
     {"write exception: write concern error: " + kWce + ", write errors: [" +
      kDup + "]"}},
    {"refused command",
     R"({"ok": 0, "code": 13, "codeName": "Unauthorized", "errmsg": "no"})",
     1,
     {"(Unauthorized) no"}},
    {"bare refusal", R"({"ok": 0})", 1, {"command failed"}},
    {"ok missing", R"({"n": 1})", 1, {"command failed"}},
    {"write errors as a document",
     R"({"writeErrors": {"0": {"index": 0, "errmsg": "x"}}, "ok": 1})",
     1,
     {kMalformed + "writeErrors is not an array of documents"}},
    {"write error not a document",
     R"({"writeErrors": ["x"], "ok": 1})",
     1,
     {kMalformed + "writeErrors is not an array of documents"}},
    {"write error without an index",
     R"({"writeErrors": [{"errmsg": "x"}], "ok": 1})",
     1,
     {kMalformed + "a write error names no document of the insert"}},
    {"write error with an index out of range",
     R"({"writeErrors": [{"index": 1, "errmsg": "x"}], "ok": 1})",
     1,
     {kMalformed + "a write error names no document of the insert"}},
    {"write error errmsg not a string",
     R"({"writeErrors": [{"index": 0, "errmsg": 5}], "ok": 1})",
     1,
     {kMalformed + "the errmsg of a write error is not a string"}},
    {"write concern error as a string",
     R"({"writeConcernError": "timed out", "ok": 1})",
     1,
     {kMalformed + "writeConcernError is not a document"}},
    {"write concern error as null",
     R"({"writeConcernError": null, "ok": 1})",
     1,
     {kMalformed + "writeConcernError is not a document"}},
    {"write concern errmsg not a string",
     R"({"writeConcernError": {"code": 64, "errmsg": []}, "ok": 1})",
     1,
     {kMalformed +
      "the codeName or errmsg of writeConcernError is not a string"}},
    // An ordered insert of several documents, as a batch of them.
    {"batch written", R"({"n": 3, "ok": 1})", 3, {"W", "W", "W"}},
    {"batch stops at its failed document",
     R"({"n": 1, "writeErrors": [{"index": 1, "errmsg": )" DUP
     R"(}], "ok": 1})",
     3,
     {"W", "write exception: write errors: [" + kDup + "]", "-"}},
    {"batch with a write concern error covers every attempted document",
     R"({"n": 1, "writeErrors": [{"index": 1, "errmsg": )" DUP
     R"(}], "writeConcernError": )" WCE R"(, "ok": 1})",
     3,
     {"write exception: write concern error: " + kWce,
      "write exception: write concern error: " + kWce + ", write errors: [" +
          kDup + "]",
      "-"}},
    {"batch refused whole", R"({"ok": 0, "errmsg": "no"})", 2, {"no", "no"}},
    {"batch with a malformed part fails whole",
     R"({"writeConcernError": 1, "ok": 1})",
     2,
     {kMalformed + "writeConcernError is not a document",
      kMalformed + "writeConcernError is not a document"}},
};

TEST(JudgeInsertReply, TellsEachDocumentsFate) {
  for (const InsertCase& c : kInsertCases) {
    BsonDocument reply = FromJson(c.reply);
    EXPECT_EQ(Outcomes(*reply, c.count), c.outcomes) << c.name;
  }
}

// A reply that breaks the ordered contract leaves each document's outcome
// to what is stored: "<if stored> | <if absent>", each "W" written, "-"
// not attempted, or the failure text; "kept" for a reply that holds to it.
std::vector<std::string> Unsettled(const bson_t& reply, size_t count) {
  auto word = [](const std::string& text, const char* empty) {
    return text.empty() ? std::string(empty) : text;
  };
  std::vector<std::string> out;
  for (const DocumentOutcome& o : JudgeInsertReply(reply, count)) {
    out.push_back(o.unsettled ? word(o.unsettled->if_stored, "W") + " | " +
                                    word(o.unsettled->if_absent, "-")
                              : "kept");
  }
  return out;
}

const std::string kDupText = "write exception: write errors: [" + kDup + "]";
const std::string kWceText = "write exception: write concern error: " + kWce;

const InsertCase kContradictionCases[] = {
    {"n at the first write error",
     R"({"n": 1, "writeErrors": [{"index": 1,
       "errmsg": )" DUP R"(}], "ok": 1})",
     3,
     {"kept", "kept", "kept"}},
    {"n of every document",
     R"({"n": 3, "ok": 1})",
     3,
     {"kept", "kept", "kept"}},
    {"n as a whole double",
     R"({"n": 3.0, "ok": 1})",
     3,
     {"kept", "kept", "kept"}},
    {"no n", R"({"ok": 1})", 2, {"kept", "kept"}},
    {"n past the first write error, as a server writing on in chunks",
     R"({"n": 2, "writeErrors": [{"index": 1, "errmsg": )" DUP
     R"(}], "ok": 1})",
     3,
     {"W | -", "W | " + kDupText, "W | -"}},
    {"n beyond the documents sent",
     R"({"n": 4, "ok": 1})",
     3,
     {"W | -", "W | -", "W | -"}},
    {"n short of the documents with no write error",
     R"({"n": 1, "ok": 1})",
     2,
     {"W | -", "W | -"}},
    {"n not a count", R"({"n": -1, "ok": 1})", 1, {"W | -"}},
    {"write errors falling back",
     R"({"n": 1, "writeErrors": [{"index": 2, "errmsg": "b"},
         {"index": 1, "errmsg": "a"}], "ok": 1})",
     3,
     {"W | -", "W | write exception: write errors: [a]",
      "W | write exception: write errors: [b]"}},
    {"the same index twice",
     R"({"writeErrors": [{"index": 0, "errmsg": "a"},
         {"index": 0, "errmsg": "b"}], "ok": 1})",
     1,
     {"W | write exception: write errors: [a, b]"}},
    {"a write error outside the command, the others kept",
     R"({"n": 0, "writeErrors": [{"index": 0, "errmsg": "a"},
         {"index": 7, "errmsg": "b"}], "ok": 1})",
     2,
     {"W | write exception: write errors: [a]", "W | -"}},
    {"a write concern error fails the stored documents too",
     R"({"n": 2, "writeErrors": [{"index": 0, "errmsg": )" DUP
     R"(}], "writeConcernError": )" WCE R"(, "ok": 1})",
     2,
     {kWceText + " | write exception: write concern error: " + kWce +
          ", write errors: [" + kDup + "]",
      kWceText + " | -"}},
    {"a refusal is no contradiction",
     R"({"n": 5, "ok": 0, "errmsg": "no"})",
     1,
     {"kept"}},
};

TEST(JudgeInsertReply, LeavesAContradictoryReplyToWhatIsStored) {
  for (const InsertCase& c : kContradictionCases) {
    BsonDocument reply = FromJson(c.reply);
    EXPECT_EQ(Unsettled(*reply, c.count), c.outcomes) << c.name;
  }
}

TEST(JudgeInsertReply, ReadsAContradictoryReplyByTheContractAsWell) {
  // The fates alone are the contract's reading, up to the first write
  // error; what is stored settles the rest (store/insert_settlement.h).
  BsonDocument reply = FromJson(
      R"({"n": 3, "writeErrors": [{"index": 1, "errmsg": "a"}], "ok": 1})");
  EXPECT_EQ(Outcomes(*reply, 3),
            (std::vector<std::string>{"W", "write exception: write errors: [a]",
                                      "-"}));
  BsonDocument outside =
      FromJson(R"({"writeErrors": [{"index": 4, "errmsg": "a"}], "ok": 1})");
  EXPECT_EQ(Outcomes(*outside, 1),
            std::vector<std::string>{kMalformed + "a write error names no "
                                                  "document of the insert"});
}

struct CountCase {
  const char* name;
  const char* reply;
  int64_t count;     // when `text` is empty
  const char* text;  // the failure's text
};

const CountCase kCountCases[] = {
    {"int32", R"({"n": {"$numberInt": "7"}, "ok": 1})", 7, ""},
    {"int64", R"({"n": {"$numberLong": "9223372036854775807"}, "ok": 1})",
     INT64_MAX, ""},
    {"whole double", R"({"n": {"$numberDouble": "12.0"}, "ok": 1})", 12, ""},
    {"zero", R"({"n": {"$numberInt": "0"}, "ok": 1})", 0, ""},
    {"largest double below 2^63",
     R"({"n": {"$numberDouble": "9223372036854774784.0"}, "ok": 1})",
     9223372036854774784, ""},
    {"negative", R"({"n": {"$numberInt": "-5"}, "ok": 1})", 0,
     "invalid reply to count: n is not a count of documents"},
    {"negative int64", R"({"n": {"$numberLong": "-1"}, "ok": 1})", 0,
     "invalid reply to count: n is not a count of documents"},
    {"1e30", R"({"n": {"$numberDouble": "1e30"}, "ok": 1})", 0,
     "invalid reply to count: n is not a count of documents"},
    {"2^63", R"({"n": {"$numberDouble": "9223372036854775808.0"}, "ok": 1})", 0,
     "invalid reply to count: n is not a count of documents"},
    {"NaN", R"({"n": {"$numberDouble": "NaN"}, "ok": 1})", 0,
     "invalid reply to count: n is not a count of documents"},
    {"infinity", R"({"n": {"$numberDouble": "Infinity"}, "ok": 1})", 0,
     "invalid reply to count: n is not a count of documents"},
    {"fraction", R"({"n": {"$numberDouble": "2.7"}, "ok": 1})", 0,
     "invalid reply to count: n is not a count of documents"},
    {"string", R"({"n": "3", "ok": 1})", 0,
     "invalid reply to count: n is not a number"},
    {"boolean", R"({"n": true, "ok": 1})", 0,
     "invalid reply to count: n is not a number"},
    {"missing", R"({"ok": 1})", 0, "invalid reply to count: no n field"},
};

TEST(ParseCountReply, AcceptsOnlyACountOfDocuments) {
  for (const CountCase& c : kCountCases) {
    BsonDocument reply = FromJson(c.reply);
    int64_t count = -1;
    Status status = ParseCountReply(*reply, &count);
    if (*c.text == '\0') {
      ASSERT_TRUE(status.ok()) << c.name << ": " << status.message();
      EXPECT_EQ(count, c.count) << c.name;
    } else {
      ASSERT_FALSE(status.ok()) << c.name;
      EXPECT_EQ(status.message(), c.text) << c.name;
    }
  }
}

}  // namespace
