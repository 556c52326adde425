#include "store/insert_settlement.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bson_json.h"
#include "store/command_sizer.h"
#include "wire/command_reply.h"

namespace {

const std::string kDup = "E11000 duplicate key";
const std::string kDupText = "write exception: write errors: [" + kDup + "]";
const std::string kLost = "connection(127.0.0.1:27017[-1]) socket closed";
const std::string kReadFailed = "No suitable servers found";

// How the judged outcomes came about.
enum class Source {
  kReply,      // as the reply was judged
  kLost,       // the reply never came
  kDuplicate,  // a retry's reply, with its duplicate key marked
};

struct SettleCase {
  const char* name;
  Source source;
  const char* reply;  // for kReply and kDuplicate
  size_t count;
  // One flag per document, 'Y' stored; empty: the read failed.
  std::string stored;
  // "W" written, "again", or the failure's text, "?" before it when the
  // outcome is unknown.
  std::vector<std::string> settled;
};

std::vector<DocumentOutcome> Judged(const SettleCase& c) {
  if (c.source == Source::kLost) {
    std::vector<DocumentOutcome> lost(
        c.count, DocumentOutcome{InsertFate::kFailed, kLost});
    MarkReplyLost(&lost);
    return lost;
  }
  BsonDocument reply = FromJson(c.reply);
  std::vector<DocumentOutcome> judged = JudgeInsertReply(*reply, c.count);
  if (c.source == Source::kDuplicate) {
    std::optional<size_t> first = FirstDuplicateKey(*reply, c.count);
    EXPECT_TRUE(first.has_value()) << c.name;
    if (first) MarkRetryDuplicate(&judged, *first);
  }
  return judged;
}

std::vector<std::string> Words(const std::vector<SettledDocument>& settled) {
  std::vector<std::string> words;
  for (const SettledDocument& document : settled) {
    switch (document.kind) {
      case SettledDocument::Kind::kWritten:
        words.push_back("W");
        break;
      case SettledDocument::Kind::kSendAgain:
        words.push_back("again");
        break;
      case SettledDocument::Kind::kFailed:
        words.push_back((document.unknown ? "?" : "") + document.failure);
        break;
    }
  }
  return words;
}

const SettleCase kSettleCases[] = {
    // A server that goes on past a write error.
    {"stored documents are written, a missing one with its own error fails "
     "with it, one with none goes out again",
     Source::kReply,
     R"({"n": 2, "writeErrors": [{"index": 1, "code": 11000,
         "errmsg": "E11000 duplicate key"}], "ok": 1})",
     4,
     "YNYN",
     {"W", kDupText, "W", "again"}},
    {"a document stored in spite of its write error is written",
     Source::kReply,
     R"({"n": 2, "writeErrors": [{"index": 0,
         "errmsg": "E11000 duplicate key"}], "ok": 1})",
     2,
     "YY",
     {"W", "W"}},
    {"a write-concern error fails the stored documents with its text",
     Source::kReply,
     R"({"n": 3, "writeConcernError": {"code": 64, "errmsg": "late"},
         "ok": 1})",
     2,
     "YN",
     {"write exception: write concern error: late", "again"}},
    {"nothing stored and no error of its own: the reply lies",
     Source::kReply,
     R"({"n": 0, "ok": 1})",
     2,
     "NN",
     {kSelfContradiction, kSelfContradiction}},
    {"nothing stored, but one error settles that one and the rest go again",
     Source::kReply,
     R"({"n": 3, "writeErrors": [{"index": 1, "errmsg": "E11000 duplicate key"}],
         "ok": 1})",
     3,
     "NNN",
     {"again", kDupText, "again"}},
    {"a single insert whose n is 0 with no write error, stored",
     Source::kReply,
     R"({"n": 0, "ok": 1})",
     1,
     "Y",
     {"W"}},
    {"a single insert whose n is 1 with a write error, not stored",
     Source::kReply,
     R"({"n": 1, "writeErrors": [{"index": 0, "errmsg": "E11000 duplicate key"}],
         "ok": 1})",
     1,
     "N",
     {kDupText}},
    {"a contradictory reply whose read fails: each fails with the read's "
     "text, its outcome unknown",
     Source::kReply,
     R"({"n": 2, "writeErrors": [{"index": 0, "errmsg": "E11000 duplicate key"}],
         "ok": 1})",
     2,
     "",
     {"?" + kReadFailed, "?" + kReadFailed}},
    // A reply that never came.
    {"a lost reply: stored documents are written, the others are unknown "
     "with the failure's text, as the server may still be writing them",
     Source::kLost,
     nullptr,
     3,
     "YNY",
     {"W", "?" + kLost, "W"}},
    {"a lost reply, nothing stored: each unknown with its text, not a lie",
     Source::kLost,
     nullptr,
     2,
     "NN",
     {"?" + kLost, "?" + kLost}},
    {"a lost reply whose look-up finds no server: unknown, with the "
     "failure's own text",
     Source::kLost,
     nullptr,
     2,
     "",
     {"?" + kLost, "?" + kLost}},
    // A retry that meets the first attempt's documents.
    {"a retry's duplicate key on a stored document: written, and those the "
     "retry did not attempt are settled by the store",
     Source::kDuplicate,
     R"({"n": 1, "writeErrors": [{"index": 1, "code": 11000,
         "errmsg": "E11000 duplicate key"}], "ok": 1})",
     4,
     "NYYN",
     {"W", "W", "W", "again"}},
    {"a retry's duplicate key on a document not stored fails with it",
     Source::kDuplicate,
     R"({"n": 0, "writeErrors": [{"index": 0, "code": 11000,
         "errmsg": "E11000 duplicate key"}], "ok": 1})",
     2,
     "NY",
     {kDupText, "W"}},
    {"a retry's duplicate key in a reply that contradicts itself: settled "
     "as the contradiction, by what is stored",
     Source::kDuplicate,
     R"({"n": 2, "writeErrors": [{"index": 0, "code": 11000,
         "errmsg": "E11000 duplicate key"}], "ok": 1})",
     2,
     "",
     {"?" + kReadFailed, "?" + kReadFailed}},
    {"a retry's duplicate key whose look-up fails: the retry's own text, "
     "unknown",
     Source::kDuplicate,
     R"({"n": 0, "writeErrors": [{"index": 0, "code": 11000,
         "errmsg": "E11000 duplicate key"}], "ok": 1})",
     1,
     "",
     {"?" + kDupText}},
};

TEST(DecideSettlement, SettlesEachDocumentByWhatIsStored) {
  for (const SettleCase& c : kSettleCases) {
    std::vector<DocumentOutcome> judged = Judged(c);
    std::vector<bool> stored;
    for (char flag : c.stored) stored.push_back(flag == 'Y');
    const std::vector<bool>* read = c.stored.empty() ? nullptr : &stored;
    EXPECT_EQ(Words(DecideSettlement(judged, read, kReadFailed)), c.settled)
        << c.name;
  }
}

TEST(FirstDuplicateKey, NamesOnlyTheFirstWriteErrorWhenItIsADuplicate) {
  struct Case {
    const char* reply;
    std::optional<size_t> first;
  };
  const Case cases[] = {
      {R"({"n": 0, "writeErrors": [{"index": 0, "code": 11000}], "ok": 1})", 0},
      {R"({"writeErrors": [{"index": 2, "code": 121},
          {"index": 1, "code": {"$numberLong": "11000"}}], "ok": 1})",
       1},
      {R"({"writeErrors": [{"index": 1, "code": 11000},
          {"index": 0, "code": 121}], "ok": 1})",
       std::nullopt},
      {R"({"writeErrors": [{"index": 0, "code": 11000}],
          "writeConcernError": {"code": 64}, "ok": 1})",
       std::nullopt},
      {R"({"writeErrors": [{"index": 5, "code": 11000}], "ok": 1})",
       std::nullopt},
      {R"({"n": 2, "ok": 1})", std::nullopt},
      {R"({"ok": 0, "code": 11000})", std::nullopt},
  };
  for (const Case& c : cases) {
    BsonDocument reply = FromJson(c.reply);
    EXPECT_EQ(FirstDuplicateKey(*reply, 3), c.first) << c.reply;
  }
}

// "S<n>": a command stopped at a write error after n written; "C<n>": one
// that went through with n written. The sizes of the next command after
// each, for a batch size of 100.
TEST(CommandSizer, ShrinksAfterAWriteErrorAndGrowsBack) {
  struct Case {
    const char* name;
    std::vector<std::string> events;
    std::vector<size_t> sizes;
  };
  const Case cases[] = {
      {"no error keeps the batch size", {"C100", "C100"}, {100, 100}},
      {"an error on the first document sends one next",
       {"S0", "C1", "C2", "C4"},
       {1, 2, 4, 8}},
      {"the documents written since the error before, across commands",
       {"S40", "C10", "C20", "S5"},
       {40, 80, 100, 35}},
      {"errors in a row send one at a time", {"S3", "S0", "S0"}, {3, 1, 1}},
      {"a second stop after a clean command counts from the first",
       {"C100", "S0", "S0", "S0"},
       {100, 100, 1, 1}},
      {"never beyond the batch size", {"S500"}, {100}},
  };
  for (const Case& c : cases) {
    CommandSizer sizer(100);
    std::vector<size_t> sizes;
    for (const std::string& event : c.events) {
      const size_t written = std::stoul(event.substr(1));
      if (event[0] == 'S') {
        sizer.Stopped(written);
      } else {
        sizer.Completed(written);
      }
      sizes.push_back(sizer.next());
    }
    EXPECT_EQ(sizes, c.sizes) << c.name;
  }
}

}  // namespace
