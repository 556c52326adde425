#include "verify/verification.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bson_json.h"
#include "comparison_reads.h"
#include "operator/verification_report.h"
#include "store/document_id.h"
#include "verify/canonical_document.h"
#include "verify/digest_buckets.h"
#include "verify/document_comparison.h"
#include "verify/expected_documents.h"
#include "verify/form_digest.h"
#include "verify/owed_documents.h"
#include "verify/target_census.h"

namespace {

constexpr const char* kKey =
    R"({"_id": {"$oid": "65a000000000000000000001"}, "key": "AA-1",)"
    R"( "creditsAmount": {"$numberInt": "3"},)"
    R"( "createdAt": {"$date": {"$numberLong": "1700000000000"}},)"
    R"( "updatedAt": {"$date": {"$numberLong": "1700000000001"}}})";

struct FormCase {
  const char* name;
  const char* found;
  bool matches;
};

// Each found document against kKey as the expected one.
const FormCase kFormCases[] = {
    {"another _id and other stamps",
     R"({"_id": "text id", "key": "AA-1", "creditsAmount": {"$numberInt": "3"},)"
     R"( "createdAt": {"$date": {"$numberLong": "5"}},)"
     R"( "updatedAt": {"$date": {"$numberLong": "-7"}}})",
     true},
    {"no _id at all",
     R"({"key": "AA-1", "creditsAmount": {"$numberInt": "3"},)"
     R"( "createdAt": {"$date": {"$numberLong": "5"}},)"
     R"( "updatedAt": {"$date": {"$numberLong": "5"}}})",
     true},
    {"a changed value",
     R"({"key": "AA-1", "creditsAmount": {"$numberInt": "4"},)"
     R"( "createdAt": {"$date": {"$numberLong": "5"}},)"
     R"( "updatedAt": {"$date": {"$numberLong": "5"}}})",
     false},
    {"an int64 where an int32 belongs",
     R"({"key": "AA-1", "creditsAmount": {"$numberLong": "3"},)"
     R"( "createdAt": {"$date": {"$numberLong": "5"}},)"
     R"( "updatedAt": {"$date": {"$numberLong": "5"}}})",
     false},
    {"fields reordered",
     R"({"creditsAmount": {"$numberInt": "3"}, "key": "AA-1",)"
     R"( "createdAt": {"$date": {"$numberLong": "5"}},)"
     R"( "updatedAt": {"$date": {"$numberLong": "5"}}})",
     false},
    {"a field more",
     R"({"key": "AA-1", "creditsAmount": {"$numberInt": "3"},)"
     R"( "createdAt": {"$date": {"$numberLong": "5"}},)"
     R"( "updatedAt": {"$date": {"$numberLong": "5"}}, "note": ""})",
     false},
    {"a stamp removed",
     R"({"key": "AA-1", "creditsAmount": {"$numberInt": "3"},)"
     R"( "createdAt": {"$date": {"$numberLong": "5"}}})",
     false},
    {"a stamp as text",
     R"({"key": "AA-1", "creditsAmount": {"$numberInt": "3"},)"
     R"( "createdAt": "2024-01-01T00:00:00Z",)"
     R"( "updatedAt": {"$date": {"$numberLong": "5"}}})",
     false},
    {"a stamp as the datetime's milliseconds in an int64",
     R"({"key": "AA-1", "creditsAmount": {"$numberInt": "3"},)"
     R"( "createdAt": {"$date": {"$numberLong": "5"}},)"
     R"( "updatedAt": {"$numberLong": "0"}})",
     false},
    {"a second _id",
     R"({"_id": 1, "key": "AA-1", "creditsAmount": {"$numberInt": "3"},)"
     R"( "createdAt": {"$date": {"$numberLong": "5"}},)"
     R"( "updatedAt": {"$date": {"$numberLong": "5"}}, "_id": 2})",
     false},
    {"the stamps' key in another case",
     R"({"key": "AA-1", "creditsAmount": {"$numberInt": "3"},)"
     R"( "CreatedAt": {"$date": {"$numberLong": "5"}},)"
     R"( "updatedAt": {"$date": {"$numberLong": "5"}}})",
     false},
};

TEST(CanonicalForm, MatchesOnlyWhatARunWouldHaveWritten) {
  const BsonDocument expected = FromJson(kKey);
  for (const FormCase& c : kFormCases) {
    const BsonDocument found = FromJson(c.found);
    EXPECT_EQ(CanonicalForm(*expected.get()) == CanonicalForm(*found.get()),
              c.matches)
        << c.name;
  }
}

TEST(CanonicalForm, ADatetimeUnderAnotherKeyStillCounts) {
  const BsonDocument a =
      FromJson(R"({"when": {"$date": {"$numberLong": "1"}}})");
  const BsonDocument b =
      FromJson(R"({"when": {"$date": {"$numberLong": "2"}}})");
  EXPECT_NE(CanonicalForm(*a.get()), CanonicalForm(*b.get()));
}

TEST(CanonicalForm, ACorruptDocumentMatchesOnlyItself) {
  // A document whose length is right but whose element runs past its end.
  const uint8_t bytes[] = {12, 0, 0, 0, 0x02, 'k', 0, 9, 0, 0, 0, 0};
  bson_t corrupt;
  ASSERT_TRUE(bson_init_static(&corrupt, bytes, sizeof bytes));
  const BsonDocument empty = FromJson("{}");
  EXPECT_NE(CanonicalForm(corrupt), CanonicalForm(*empty.get()));
  EXPECT_EQ(CanonicalForm(corrupt), CanonicalForm(corrupt));
}

BsonDocument Doc(const std::string& id, const std::string& discord_id) {
  return FromJson(R"({"_id": ")" + id + R"(", "discordId": ")" + discord_id +
                  R"(", "createdAt": {"$date": {"$numberLong": "1"}},)"
                  R"( "updatedAt": {"$date": {"$numberLong": "1"}}})");
}

ExpectedSource From(const std::string& old_id) {
  const BsonDocument holder = FromJson(R"({"_id": ")" + old_id + R"("})");
  return ExpectedSource{"orders", DocumentIdOf(*holder.get()), "", 0};
}

std::vector<std::string> OldIds(const VerifiedCollection& result) {
  std::vector<std::string> ids;
  for (const ExpectedSource& source : result.missing) {
    ids.push_back(IdJson(source.old_id));
  }
  return ids;
}

std::vector<std::string> FoundIds(const VerifiedCollection& result) {
  std::vector<std::string> ids;
  for (std::string_view id : result.unexpected) {
    ids.push_back(IdJson(std::string(id)));
  }
  return ids;
}

TEST(DocumentComparison, MultisetsNameTheLastEqualOnesMissing) {
  DocumentComparison comparison("Customer");
  // Three equal expected documents and one other; two equal ones found.
  std::vector<ExpectedDocument> expected;
  expected.push_back({Doc("x", "u1"), From("o1")});
  expected.push_back({Doc("x", "u2"), From("o2")});
  expected.push_back({Doc("x", "u1"), From("o3")});
  expected.push_back({Doc("x", "u1"), From("o4")});
  std::vector<BsonDocument> found;
  found.push_back(Doc("f1", "u1"));
  found.push_back(Doc("f2", "u1"));
  found.push_back(Doc("f3", "u3"));
  const VerifiedCollection result = CompareAll(&comparison, expected, found);
  EXPECT_EQ(result.expected, 4u);
  EXPECT_EQ(result.found, 3u);
  EXPECT_EQ(result.matching, 2u);
  EXPECT_EQ(OldIds(result), (std::vector<std::string>{R"("o2")", R"("o4")"}));
  EXPECT_EQ(FoundIds(result), (std::vector<std::string>{R"("f3")"}));
}

// The places, in read order, of the documents built again that `owed`
// takes: customers of these Discord IDs, each with an _id and stamps of
// its own, as a resume builds them.
std::vector<size_t> Taken(OwedDocuments* owed,
                          const std::vector<std::string>& built) {
  std::vector<size_t> taken;
  for (size_t i = 0; i < built.size(); i++) {
    const BsonDocument again =
        FromJson(R"({"_id": "new", "discordId": ")" + built[i] +
                 R"(", "createdAt": {"$date": {"$numberLong": "99"}},)"
                 R"( "updatedAt": {"$date": {"$numberLong": "98"}}})");
    if (owed->Takes(*again.get())) taken.push_back(i);
  }
  return taken;
}

FormDigest InOneBucket(std::string_view form) {
  const FormDigest digest = DigestOf(form);
  return digest - digest % DigestBuckets::kBuckets;
}

TEST(DocumentComparison, OwesWhatAVerificationNamesMissingAndNoMore) {
  const std::vector<std::string> users = {"u1", "u2", "u1", "u1"};
  std::vector<ExpectedDocument> expected;
  for (size_t i = 0; i < users.size(); i++) {
    expected.push_back({Doc("x", users[i]), From("o" + std::to_string(i + 1))});
  }
  std::vector<BsonDocument> found;
  found.push_back(Doc("f1", "u1"));
  found.push_back(Doc("f2", "u1"));
  for (DocumentComparison::Digest digest :
       {DocumentComparison::Digest{nullptr}, &InOneBucket}) {
    DocumentComparison named("Customer", digest);
    ReadAll(&named, expected, found);
    EXPECT_EQ(OldIds(named.Result()),
              (std::vector<std::string>{R"("o2")", R"("o4")"}));

    DocumentComparison owing("Customer", digest);
    owing.Owe();
    ReadAll(&owing, expected, found);
    const VerifiedCollection figures = owing.Figures();
    EXPECT_EQ(figures.expected - figures.matching, 2u);
    EXPECT_TRUE(figures.missing.empty());
    EXPECT_TRUE(figures.unexpected.empty());
    OwedDocuments owed = owing.TakeOwed();
    EXPECT_EQ(owed.owed(), 2u);
    // Of three equal ones, the first two are there: only the last is owed,
    // as the verification names it.
    EXPECT_EQ(Taken(&owed, users), (std::vector<size_t>{1, 3}));
    EXPECT_EQ(owed.NotMet(), 0u);
    // Built a second time, nothing more is owed.
    EXPECT_TRUE(Taken(&owed, users).empty());
  }
  DocumentComparison complete("Customer");
  complete.Owe();
  std::vector<ExpectedDocument> one;
  one.push_back({Doc("x", "u1"), From("o1")});
  std::vector<BsonDocument> its_match;
  its_match.push_back(Doc("f1", "u1"));
  ReadAll(&complete, one, its_match);
  EXPECT_TRUE(complete.TakeOwed().nothing());
}

TEST(DocumentComparison, ACollectionFoundEmptyOwesEveryExpectedDocument) {
  const std::vector<std::string> users = {"u1", "u2", "u1"};
  std::vector<ExpectedDocument> expected;
  for (size_t i = 0; i < users.size(); i++) {
    expected.push_back({Doc("x", users[i]), From("o" + std::to_string(i + 1))});
  }
  const std::vector<size_t> all = {0, 1, 2};

  // Its old collection read: how many are owed is known, and nothing is
  // read again.
  DocumentComparison read("Customer");
  read.Owe();
  for (const ExpectedDocument& each : expected) {
    read.Expect(*each.document.get(), each.source);
  }
  EXPECT_FALSE(read.SettleFirstReads());
  const VerifiedCollection figures = read.Figures();
  EXPECT_EQ(figures.expected, 3u);
  EXPECT_EQ(figures.matching, 0u);
  OwedDocuments every = read.TakeOwed();
  EXPECT_TRUE(every.every());
  EXPECT_EQ(every.owed(), 3u);
  EXPECT_EQ(Taken(&every, users), all);

  // Its old collection not read: every one is owed, however many.
  DocumentComparison unread("Customer");
  unread.Owe(/*expected_read=*/false);
  EXPECT_FALSE(unread.SettleFirstReads());
  OwedDocuments unknown = unread.TakeOwed();
  EXPECT_EQ(unknown.owed(), std::nullopt);
  EXPECT_EQ(Taken(&unknown, users), all);
  EXPECT_EQ(unknown.built(), 3u);
  EXPECT_EQ(unknown.NotMet(), 0u);

  // Not read, and something found after all: nothing to compare it with,
  // and nothing owed (the caller counts it as written while read).
  DocumentComparison written("Customer");
  written.Owe(/*expected_read=*/false);
  const BsonDocument stranger = Doc("f1", "u1");
  written.Find(*stranger.get());
  EXPECT_FALSE(written.SettleFirstReads());
  EXPECT_TRUE(written.TakeOwed().nothing());

  // Nothing expected, nothing found: nothing owed.
  DocumentComparison none("Customer");
  none.Owe();
  EXPECT_FALSE(none.SettleFirstReads());
  EXPECT_TRUE(none.TakeOwed().nothing());
}

TEST(OwedDocuments, WhatIsNotBuiltAgainStaysOwedAndWhatWasNotOwedIsNotTaken) {
  std::vector<ExpectedDocument> compared;
  compared.push_back({Doc("x", "u1"), From("o1")});
  compared.push_back({Doc("x", "u2"), From("o2")});
  compared.push_back({Doc("x", "u2"), From("o3")});
  std::vector<BsonDocument> found;
  found.push_back(Doc("f1", "u2"));
  DocumentComparison comparison("Customer");
  comparison.Owe();
  ReadAll(&comparison, compared, found);
  OwedDocuments owed = comparison.TakeOwed();
  ASSERT_EQ(owed.owed(), 2u);  // u1, and the second u2
  // Built again from a changed old collection: one u2 only (the one there
  // already), and a u3 that no comparison saw.
  EXPECT_TRUE(Taken(&owed, {"u2", "u3"}).empty());
  EXPECT_EQ(owed.NotMet(), 2u);

  // Every one owed, fewer built: the rest stay owed.
  OwedDocuments every = OwedDocuments::Every(3);
  EXPECT_EQ(Taken(&every, {"u2", "u3"}), (std::vector<size_t>{0, 1}));
  EXPECT_EQ(every.NotMet(), 1u);
}

TEST(CensusChanges, OnlyCountsTakenBothTimesThatDiffer) {
  struct Case {
    const char* name;
    std::vector<int64_t> before;
    std::vector<int64_t> after;
    std::vector<std::string> changed;  // as "Keys 2 3"
  } const kCases[] = {
      {"the same counts", {2, 3, 0, 1}, {2, 3, 0, 1}, {}},
      {"two that grew and shrank", {2, 3, 0, 1}, {4, 3, 0, 0},
       {"Keys 2 4", "Bank 1 0"}},
      {"a count that failed after", {2, 3, 0, 1}, {-1, 3, 0, 1}, {}},
      {"a count that failed before", {-1, 3, 0, 1}, {5, 3, 0, 1}, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TargetCensus before;
    before.documents = c.before;
    TargetCensus after;
    after.documents = c.after;
    std::vector<std::string> changed;
    for (const CountChange& change : CensusChanges(before, after)) {
      changed.push_back(change.collection + " " +
                        std::to_string(change.before) + " " +
                        std::to_string(change.after));
    }
    EXPECT_EQ(changed, c.changed);
  }
}

TEST(DocumentComparison, ADoubledCollectionShowsEachDocumentOnceMore) {
  DocumentComparison comparison("Customer");
  std::vector<ExpectedDocument> expected;
  expected.push_back({Doc("x", "u1"), From("o1")});
  expected.push_back({Doc("x", "u2"), From("o2")});
  // What a second run adds: every document once more.
  std::vector<BsonDocument> found;
  found.push_back(Doc("a", "u1"));
  found.push_back(Doc("b", "u2"));
  found.push_back(Doc("c", "u1"));
  found.push_back(Doc("d", "u2"));
  const VerifiedCollection result = CompareAll(&comparison, expected, found);
  EXPECT_EQ(result.matching, 2u);
  EXPECT_TRUE(result.missing.empty());
  EXPECT_EQ(FoundIds(result), (std::vector<std::string>{R"("c")", R"("d")"}));
}

VerificationFindings Findings(size_t missing, size_t unexpected) {
  VerificationFindings findings;
  VerifiedCollection keys;
  keys.collection = "Keys";
  keys.expected = missing;
  for (size_t i = 0; i < missing; i++) {
    keys.missing.push_back(From("k" + std::to_string(i)));
    keys.missing.back().old_collection = "keys";
  }
  for (size_t i = 0; i < unexpected; i++) {
    const BsonDocument holder =
        FromJson(R"({"_id": "n)" + std::to_string(i) + R"("})");
    keys.unexpected.push_back(DocumentIdOf(*holder.get()));
  }
  keys.found = unexpected;
  findings.collections.push_back(keys);
  VerifiedCollection bank;
  bank.collection = "Bank";
  bank.expected = 1;
  bank.missing.push_back(ExpectedSource{"", "", "u\n1", -4});
  findings.collections.push_back(bank);
  return findings;
}

TEST(VerificationLines, CapEachKindAndNameTheSources) {
  RunTally tally;
  tally.Read("orders").undecodable = 2;
  const std::vector<std::string> lines =
      ComposeVerificationLines(Findings(12, 1), tally);
  const std::vector<std::string> want_start = {
      "Verify: Keys: 12 expected, 1 found, 0 matching, 12 missing, 1 "
      "unexpected, 0 changed",
      "Verify: Bank: 1 expected, 0 found, 0 matching, 1 missing, 0 "
      "unexpected, 0 changed",
      R"(Verify: Keys: missing: from keys _id "k0")",
  };
  ASSERT_EQ(lines.size(), 2u + 10 + 1 + 1 + 1 + 1 + 1);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
            want_start);
  EXPECT_EQ(lines[11], R"(Verify: Keys: missing: from keys _id "k9")");
  EXPECT_EQ(lines[12], "Verify: Keys: 2 more missing");
  EXPECT_EQ(lines[13], R"(Verify: Keys: unexpected: _id "n0")");
  // The Discord ID is quoted as JSON, so its line feed cannot end the line.
  EXPECT_EQ(lines[14],
            R"(Verify: Bank: missing: discordId "u\n1" with -4 credits)");
  EXPECT_EQ(lines[15],
            "Verify: orders: 2 documents could not be decoded and imply "
            "nothing");
  EXPECT_EQ(lines.back(),
            "Verify: 14 differences: the new database does not hold exactly "
            "the documents the old one implies");
}

TEST(VerificationLines, AnIncompleteVerdictIsNeverExact) {
  RunTally tally;
  VerificationFindings findings = Findings(0, 0);
  findings.collections[1].missing.clear();
  EXPECT_EQ(findings.exit_status(), 0);
  findings.incomplete = true;
  EXPECT_EQ(findings.exit_status(), 3);
  EXPECT_EQ(ComposeVerificationLines(findings, tally).back(),
            "Verify: incomplete: a read failed, so the verdict is incomplete; "
            "0 differences in what was read");
  EXPECT_EQ(VerificationVerdict(findings), "incomplete");

  // Counts that changed while it read: another process was writing.
  findings.written_while_read.push_back(CountChange{"Keys", 120, 360});
  const std::vector<std::string> lines =
      ComposeVerificationLines(findings, tally);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2],
            "Verify: documents were written to the new database while it was "
            "read (Keys 120 then 360); check that no run is going (its "
            "report's state, its process) before reading a gap as an "
            "interrupted run's");
  EXPECT_EQ(lines.back(),
            "Verify: incomplete: documents were written while it read, so the "
            "verdict is incomplete; 0 differences in what was read");
}

// The verdict over the reads: a failed read on either side leaves it
// incomplete, even where all that was read agrees; old documents that only
// could not be decoded leave it whole.
TEST(VerificationVerdict, AFailedReadOfEitherDatabaseLeavesItIncomplete) {
  struct Case {
    const char* name;
    const char* old_failed;  // an old collection whose read failed
    const char* new_failed;  // a new one's
    bool differs;
    int status;
    const char* verdict;
  };
  const Case kCases[] = {
      {"every read whole, agreeing", nullptr, nullptr, false, 0, "exact"},
      {"every read whole, differing", nullptr, nullptr, true, 1, "differs"},
      {"old keys failed, the new agreeing with what was read", "keys", nullptr,
       false, 3, "incomplete"},
      {"old orders failed", "orders", nullptr, false, 3, "incomplete"},
      {"new Bank failed", nullptr, "Bank", false, 3, "incomplete"},
      {"new Keys failed, with differences", nullptr, "Keys", true, 3,
       "incomplete"},
      {"both sides failed", "orders", "Order", false, 3, "incomplete"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RunTally tally;
    tally.Read("keys").documents = 1;
    tally.Read("orders").undecodable = 2;
    if (c.old_failed != nullptr) {
      ReadTally& read = tally.Read(c.old_failed);
      read.failed = true;
      read.failure = "server selection error";
    }
    VerificationFindings findings;
    for (const char* name : {"Keys", "Order", "Customer", "Bank"}) {
      VerifiedCollection collection;
      collection.collection = name;
      collection.expected = collection.found = collection.matching = 1;
      if (c.new_failed != nullptr && collection.collection == c.new_failed) {
        collection.read_failed = true;
        collection.read_failure = "socket closed";
      }
      findings.collections.push_back(collection);
    }
    if (c.differs) findings.collections[0].missing.push_back(From("k0"));

    findings.incomplete = AnyReadFailed(tally, findings);
    EXPECT_EQ(findings.exit_status(), c.status);
    EXPECT_EQ(VerificationVerdict(findings), c.verdict);
    const std::string last = ComposeVerificationLines(findings, tally).back();
    EXPECT_EQ(
        last.rfind(std::string("Verify: ") + (c.status == 3   ? "incomplete"
                                              : c.status == 1 ? "1 difference"
                                                              : "exact"),
                   0),
        0u)
        << last;
  }
}

TEST(VerificationSummary, ATablePerCollectionAndTheVerdict) {
  RunTally tally;
  VerificationFindings findings = Findings(2, 0);
  // As the verification leaves a collection whose read failed.
  findings.collections[0].read_failed = true;
  findings.collections[0].missing.clear();
  findings.collections[0].not_checked = 2;
  findings.collections[1].exists = false;
  findings.incomplete = true;
  EXPECT_EQ(ComposeVerificationSummary(findings, tally, 3, 1.5, "v.json"),
            "Verification:\n"
            "  collection  expected  found  matching  missing  unexpected  "
            "changed\n"
            "  Keys*              2      0         0        0           0  "
            "      0\n"
            "  Bank               1      0         0        1           0  "
            "      0\n"
            "  * Keys: its read failed, 2 not checked\n"
            "  Bank: no such collection\n"
            "  undecodable old documents: 0 in keys, 0 in orders\n"
            "  verdict: incomplete: a read failed, so the verdict is "
            "incomplete; 1 difference in what was read\n"
            "  elapsed: 1.5s\n"
            "  exit status 3: the verification is incomplete: a read failed, "
            "the deployment was lost, or documents were written while it "
            "read; nothing was written\n"
            "  the report, with every difference and its document: v.json\n");
}

// The figure lines say what was not read and what is not there, and a
// balance out of range gets its line as undecodable documents do.
TEST(VerificationLines, NameOnlyWhatWasRead) {
  RunTally tally;
  tally.bank_out_of_range = 2;
  VerificationFindings findings = Findings(3, 1);
  findings.collections[0].read_failed = true;
  findings.collections[0].missing.clear();
  findings.collections[0].not_checked = 3;
  findings.collections[1].exists = false;
  findings.incomplete = true;
  const std::vector<std::string> lines =
      ComposeVerificationLines(findings, tally);
  const std::vector<std::string> want = {
      "Verify: Keys: 3 expected, 1 found, 0 matching, 0 missing, 1 "
      "unexpected, 0 changed; its read failed, 3 not checked",
      "Verify: Bank: 1 expected, 0 found (no such collection), 0 matching, 1 "
      "missing, 0 unexpected, 0 changed",
      R"(Verify: Keys: unexpected: _id "n0")",
      R"(Verify: Bank: missing: discordId "u\n1" with -4 credits)",
      "Verify: Bank: 2 balances out of range imply nothing",
      "Verify: incomplete: a read failed, so the verdict is incomplete; 2 "
      "differences in what was read",
  };
  EXPECT_EQ(lines, want);
}

}  // namespace
