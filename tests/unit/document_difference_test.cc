#include "verify/document_difference.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bson_json.h"
#include "comparison_reads.h"
#include "operator/verification_report.h"
#include "store/document_id.h"
#include "verify/canonical_document.h"
#include "verify/document_comparison.h"

namespace {

constexpr const char* kStamps =
    R"("createdAt": {"$date": {"$numberLong": "5"}},)"
    R"( "updatedAt": {"$date": {"$numberLong": "6"}})";

std::string Key(const std::string& fields) {
  return R"({"_id": {"$oid": "65a000000000000000000001"}, )" + fields + "}";
}

std::string Form(const std::string& json) {
  return CanonicalForm(*FromJson(json).get());
}

// The differences as the log words them.
std::string Explained(const std::string& expected, const std::string& found) {
  VerifiedCollection collection;
  collection.collection = "Keys";
  ChangedDocument changed;
  changed.source = ExpectedSource{"keys", "", "", 0};
  changed.differences = DocumentDifferences(Form(expected), Form(found));
  collection.changed.push_back(changed);
  VerificationFindings findings;
  findings.collections.push_back(collection);
  RunTally tally;
  const std::vector<std::string> lines =
      ComposeVerificationLines(findings, tally);
  const std::string prefix =
      "Verify: Keys: changed: from keys _id null, now _id null: ";
  for (const std::string& line : lines) {
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  }
  return "(no changed line)";
}

struct DifferenceCase {
  const char* name;
  std::string found;
  const char* explained;
};

TEST(DocumentDifferences, NameEachFieldThatDiffers) {
  const std::string expected =
      Key(R"("key": "CC-3", "creditsAmount": {"$numberInt": "2"}, )" +
          std::string(kStamps));
  const DifferenceCase cases[] = {
      {"a value",
       Key(R"("key": "CC-3", "creditsAmount": {"$numberInt": "7"}, )" +
           std::string(kStamps)),
       R"("creditsAmount" changed from 2 to 7)"},
      {"a type, the value the same in a shell",
       Key(R"("key": "CC-3", "creditsAmount": "2", )" + std::string(kStamps)),
       R"("creditsAmount" changed type from int 2 to string "2")"},
      {"an int64 for an int32",
       Key(R"("key": "CC-3", "creditsAmount": {"$numberLong": "2"}, )" +
           std::string(kStamps)),
       R"("creditsAmount" changed type from int 2 to long 2)"},
      {"a field removed", Key(R"("key": "CC-3", )" + std::string(kStamps)),
       R"("creditsAmount" missing (expected int 2))"},
      {"a field added",
       Key(R"("key": "CC-3", "creditsAmount": {"$numberInt": "2"}, )" +
           std::string(kStamps) + R"(, "note": "by hand")"),
       R"("note" more (string "by hand"))"},
      {"fields reordered",
       Key(R"("creditsAmount": {"$numberInt": "2"}, "key": "CC-3", )" +
           std::string(kStamps)),
       R"(fields in another order: expected ["key", "creditsAmount", )"
       R"("createdAt", "updatedAt"], found ["creditsAmount", "key", )"
       R"("createdAt", "updatedAt"])"},
      {"a stamp as text: its clock is never shown",
       Key(R"("key": "CC-3", "creditsAmount": {"$numberInt": "2"}, )"
           R"("createdAt": "2024", "updatedAt": {"$date": {"$numberLong": )"
           R"("9"}})"),
       R"("createdAt" changed type from date to string "2024")"},
      {"a stamp removed",
       Key(R"("key": "CC-3", "creditsAmount": {"$numberInt": "2"}, )"
           R"("createdAt": {"$date": {"$numberLong": "5"}})"),
       R"("updatedAt" missing (expected date))"},
      {"a name twice: the second is a field more",
       Key(R"("key": "CC-3", "creditsAmount": {"$numberInt": "2"}, )" +
           std::string(kStamps) + R"(, "key": "CC-3")"),
       R"("key" more (string "CC-3"))"},
      {"a value and a field added at once",
       Key(R"("key": "CC-3", "creditsAmount": {"$numberInt": "3"}, )" +
           std::string(kStamps) + R"(, "x": null)"),
       R"("creditsAmount" changed from 2 to 3; "x" more (null null))"},
  };
  for (const DifferenceCase& c : cases) {
    EXPECT_EQ(Explained(expected, c.found), c.explained) << c.name;
  }
  EXPECT_TRUE(DocumentDifferences(Form(expected), Form(expected)).empty());
}

BsonDocument Order(const std::string& id, const std::string& discord_id,
                   int claims) {
  return FromJson(R"({"_id": ")" + id + R"(", "discordId": ")" + discord_id +
                  R"(", "claimsRedeemed": )" + std::to_string(claims) + "}");
}

ExpectedSource From(const std::string& old_id) {
  const BsonDocument holder = FromJson(R"({"_id": ")" + old_id + R"("})");
  return ExpectedSource{"orders", DocumentIdOf(*holder.get()), "", 0};
}

struct Outcome {
  std::vector<std::string> missing;     // old _ids
  std::vector<std::string> unexpected;  // own _ids
  std::vector<std::string> changed;     // old _id > own _id
};

Outcome Compare(const std::vector<std::pair<std::string, std::string>>& want,
                const std::vector<std::pair<std::string, std::string>>& have) {
  DocumentComparison comparison("Order");
  std::vector<ExpectedDocument> expected;
  for (const auto& [old_id, user] : want) {
    expected.push_back({Order("x", user, 1), From(old_id)});
  }
  std::vector<BsonDocument> found;
  for (const auto& [id, user] : have) {
    found.push_back(Order(id, user, id.back() == '*' ? 2 : 1));
  }
  const VerifiedCollection result = CompareAll(&comparison, expected, found);
  for (const ChangedDocument& changed : result.changed) {
    EXPECT_EQ(changed.differences.size(), 1u);
  }
  NamedDifferences named = NameDifferences(result);
  return Outcome{std::move(named.missing), std::move(named.unexpected),
                 std::move(named.changed)};
}

TEST(DocumentComparison, PairsOnlyTheOneMissingAndOneUnexpectedOfAnIdentity) {
  // A found _id ending in "*" holds 2 claims instead of 1: it matches none.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> want, have;
    Outcome outcome;
  };
  const Case cases[] = {
      {"one edited order of a user",
       {{"o1", "u1"}, {"o2", "u2"}},
       {{"a", "u1"}, {"b*", "u2"}},
       {{}, {}, {R"("o2" > "b*")"}}},
      {"two orders of one user edited stay apart",
       {{"o1", "u1"}, {"o2", "u1"}, {"o3", "u2"}},
       {{"a*", "u1"}, {"b*", "u1"}, {"c", "u2"}},
       {{R"("o1")", R"("o2")"}, {R"("a*")", R"("b*")"}, {}}},
      {"its identity changed: no pair",
       {{"o1", "u1"}},
       {{"a", "u9"}},
       {{R"("o1")"}, {R"("a")"}, {}}},
      {"one missing, two unexpected of its identity",
       {{"o1", "u1"}},
       {{"a*", "u1"}, {"b*", "u1"}},
       {{R"("o1")"}, {R"("a*")", R"("b*")"}, {}}},
      {"a doubled user: the copy is unexpected, nothing is missing",
       {{"o1", "u1"}},
       {{"a", "u1"}, {"b", "u1"}},
       {{}, {R"("b")"}, {}}},
      {"read before its equal twin: the one that matches later still counts",
       {{"o1", "u1"}, {"o2", "u1"}},
       {{"a*", "u1"}, {"b", "u1"}},
       {{}, {}, {R"("o2" > "a*")"}}},
  };
  for (const Case& c : cases) {
    const Outcome outcome = Compare(c.want, c.have);
    EXPECT_EQ(outcome.missing, c.outcome.missing) << c.name;
    EXPECT_EQ(outcome.unexpected, c.outcome.unexpected) << c.name;
    EXPECT_EQ(outcome.changed, c.outcome.changed) << c.name;
  }
}

TEST(VerificationFindings, AChangeIsOneDifference) {
  VerificationFindings findings;
  VerifiedCollection keys;
  keys.collection = "Keys";
  keys.changed.push_back(ChangedDocument{});
  findings.collections.push_back(keys);
  EXPECT_EQ(findings.differences(), 1u);
  EXPECT_EQ(findings.exit_status(), 1);
  EXPECT_EQ(VerificationVerdict(findings), "differs");
}

}  // namespace
