#include "verify/document_comparison.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bson_json.h"
#include "comparison_reads.h"
#include "operator/verification_report.h"
#include "store/document_id.h"
#include "verify/canonical_document.h"
#include "verify/digest_buckets.h"
#include "verify/form_digest.h"

namespace {

// A Keys document; `bucket` is a field of it, which the digests below
// use to choose its bucket.
struct Key {
  std::string id;  // the old _id of an expected one, its own of a found one
  std::string key;
  int credits;
  int bucket;
};

BsonDocument KeyDocument(const Key& key) {
  return FromJson(R"({"_id": ")" + key.id + R"(", "key": ")" + key.key +
                  R"(", "creditsAmount": )" + std::to_string(key.credits) +
                  R"(, "bucket": )" + std::to_string(key.bucket) + "}");
}

FormDigest InItsBucket(std::string_view form) {
  const FormDigest digest = DigestOf(form);
  bson_t document;
  bson_iter_t it;
  if (!bson_init_static(&document,
                        reinterpret_cast<const uint8_t*>(form.data()),
                        form.size()) ||
      !bson_iter_init_find(&it, &document, "bucket")) {
    return digest;
  }
  return digest - digest % DigestBuckets::kBuckets +
         static_cast<unsigned>(bson_iter_int32(&it));
}

FormDigest AllInOneBucket(std::string_view form) {
  const FormDigest digest = DigestOf(form);
  return digest - digest % DigestBuckets::kBuckets;
}

std::string Id(const std::string& text) { return R"(")" + text + R"(")"; }

struct Outcome {
  bool exact = false;
  size_t matching = 0;
  std::vector<std::string> missing = {};     // old _ids
  std::vector<std::string> unexpected = {};  // own _ids
  std::vector<std::string> changed = {};     // old _id > own _id
};

Outcome Compare(DocumentComparison::Digest digest, const std::vector<Key>& want,
                const std::vector<Key>& have) {
  DocumentComparison comparison("Keys", digest);
  std::vector<ExpectedDocument> expected;
  for (const Key& key : want) {
    const BsonDocument holder = FromJson(R"({"_id": ")" + key.id + R"("})");
    expected.push_back(
        {KeyDocument(key),
         ExpectedSource{"keys", DocumentIdOf(*holder.get()), "", 0}});
  }
  std::vector<BsonDocument> found;
  for (const Key& key : have) found.push_back(KeyDocument(key));
  const VerifiedCollection result = CompareAll(&comparison, expected, found);
  EXPECT_EQ(result.expected, want.size());
  EXPECT_EQ(result.found, have.size());
  NamedDifferences named = NameDifferences(result);
  return Outcome{!comparison.NeedsSecondReads(), result.matching,
                 std::move(named.missing), std::move(named.unexpected),
                 std::move(named.changed)};
}

TEST(DocumentComparison, BucketsSettleWhatAgreesAndTheSecondReadsNameTheRest) {
  struct Case {
    const char* name;
    std::vector<Key> want, have;
    Outcome outcome;
  };
  const std::vector<Key> two = {{"o1", "AA", 1, 1}, {"o2", "BB", 1, 2}};
  const Case cases[] = {
      {"equal", two, {{"n1", "AA", 1, 1}, {"n2", "BB", 1, 2}}, {true, 2}},
      {"in another order",
       two,
       {{"n2", "BB", 1, 2}, {"n1", "AA", 1, 1}},
       {true, 2}},
      {"a document more",
       two,
       {{"n1", "AA", 1, 1}, {"n3", "CC", 1, 1}, {"n2", "BB", 1, 2}},
       {false, 2, {}, {Id("n3")}}},
      {"a document less", two, {{"n1", "AA", 1, 1}}, {false, 1, {Id("o2")}}},
      {"changed",
       two,
       {{"n1", "AA", 1, 1}, {"n2", "BB", 7, 2}},
       {false, 1, {}, {}, {Id("o2") + " > " + Id("n2")}}},
      {"doubled: the later copies are unexpected",
       two,
       {{"n1", "AA", 1, 1},
        {"n2", "BB", 1, 2},
        {"n3", "AA", 1, 1},
        {"n4", "BB", 1, 2}},
       {false, 2, {}, {Id("n3"), Id("n4")}}},
      {"two changes that swap between buckets: the counts still agree",
       two,
       {{"n1", "AA", 5, 2}, {"n2", "BB", 5, 1}},
       {false,
        0,
        {},
        {},
        {Id("o1") + " > " + Id("n1"), Id("o2") + " > " + Id("n2")}}},
      {"equal ones, fewer found: the last in read order are missing",
       {{"o1", "AA", 1, 1}, {"o2", "AA", 1, 1}, {"o3", "AA", 1, 1}},
       {{"n1", "AA", 1, 1}},
       {false, 1, {Id("o2"), Id("o3")}}},
      {"one identity missing twice and unexpected once: no pair",
       {{"o1", "AA", 1, 1}, {"o2", "AA", 2, 2}},
       {{"n1", "AA", 3, 1}},
       {false, 0, {Id("o1"), Id("o2")}, {Id("n1")}}},
      {"one identity missing once and unexpected twice: no pair",
       {{"o1", "AA", 1, 1}},
       {{"n1", "AA", 3, 1}, {"n2", "AA", 4, 2}},
       {false, 0, {Id("o1")}, {Id("n1"), Id("n2")}}},
      {"nothing on either side", {}, {}, {true, 0}},
      {"an empty collection", two, {}, {false, 0, {Id("o1"), Id("o2")}}},
  };
  for (const Case& c : cases) {
    for (DocumentComparison::Digest digest : {&InItsBucket, &AllInOneBucket}) {
      const Outcome outcome = Compare(digest, c.want, c.have);
      const char* spread = digest == &InItsBucket ? "spread" : "one bucket";
      EXPECT_EQ(outcome.exact, c.outcome.exact) << c.name << ", " << spread;
      EXPECT_EQ(outcome.matching, c.outcome.matching)
          << c.name << ", " << spread;
      EXPECT_EQ(outcome.missing, c.outcome.missing) << c.name << ", " << spread;
      EXPECT_EQ(outcome.unexpected, c.outcome.unexpected)
          << c.name << ", " << spread;
      EXPECT_EQ(outcome.changed, c.outcome.changed) << c.name << ", " << spread;
    }
  }
}

TEST(DocumentComparison, AReadAfterTheFirstTakesNoMoreThanTheFirstTook) {
  // A document written between the reads (the census tells of it): the
  // reads after the first compare what the first one took.
  // Here a second copy of an unexpected document.
  const std::vector<Key> want = {{"o1", "AA", 1, 1}, {"o2", "CC", 1, 2}};
  const std::vector<Key> first = {{"n1", "AA", 1, 1}, {"n2", "BB", 1, 2}};
  const std::vector<Key> later = {
      {"n1", "AA", 1, 1}, {"n2", "BB", 1, 2}, {"n3", "BB", 1, 2}};
  for (DocumentComparison::Digest digest : {&InItsBucket, &AllInOneBucket}) {
    DocumentComparison comparison("Keys", digest);
    std::vector<BsonDocument> expected;
    for (const Key& key : want) expected.push_back(KeyDocument(key));
    auto expect = [&] {
      for (size_t i = 0; i < want.size(); ++i) {
        const BsonDocument holder =
            FromJson(R"({"_id": ")" + want[i].id + R"("})");
        comparison.Expect(
            *expected[i].get(),
            ExpectedSource{"keys", DocumentIdOf(*holder.get()), "", 0});
      }
    };
    auto find = [&](const std::vector<Key>& keys) {
      for (const Key& key : keys) comparison.Find(*KeyDocument(key).get());
    };
    expect();
    find(first);
    ASSERT_TRUE(comparison.SettleFirstReads());
    comparison.BeginDigestRead();
    find(later);
    comparison.BeginNamingRead();
    expect();
    if (comparison.EndNamingRead()) {
      comparison.BeginUnexpectedRead();
      find(later);
    }
    const VerifiedCollection result = comparison.Result();
    EXPECT_EQ(result.found, 2u);
    EXPECT_EQ(result.matching, 1u);
    const NamedDifferences named = NameDifferences(result);
    EXPECT_EQ(named.missing, std::vector<std::string>{Id("o2")});
    EXPECT_EQ(named.unexpected, std::vector<std::string>{Id("n2")});
  }
}

TEST(DocumentComparison, OnlyACollisionOfTheDigestHidesADifference) {
  // With every form given one digest, two different documents are one:
  // the limit the README states, at odds of 2^-128 with SHA-256's.
  auto collide = [](std::string_view) { return FormDigest{42}; };
  const Outcome hidden =
      Compare(collide, {{"o1", "AA", 1, 1}}, {{"n1", "ZZ", 9, 3}});
  EXPECT_TRUE(hidden.exact);
  const Outcome told =
      Compare(&DigestOf, {{"o1", "AA", 1, 1}}, {{"n1", "AA", 2, 1}});
  EXPECT_FALSE(told.exact);
  EXPECT_EQ(told.changed.size(), 1u);
}

TEST(FormDigest, IsTheFirst128BitsOfSha256LittleEndian) {
  // The end-to-end tests work out buckets from the same definition.
  const std::string form = CanonicalForm(*FromJson(R"({"note": "s0"})").get());
  const FormDigest digest = DigestOf(form);
  EXPECT_EQ(static_cast<uint64_t>(digest >> 64), 0xa8aecbceed8821b5u);
  EXPECT_EQ(static_cast<uint64_t>(digest), 0x67b9dea260599c4bu);
  EXPECT_EQ(DigestBuckets::BucketOf(digest), 3147u);
}

}  // namespace
