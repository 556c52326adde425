#include "store/retry_rules.h"

#include <gtest/gtest.h>

#include "bson_json.h"

namespace {

TEST(RetryableWritesVerdict, HeldUntilTheDeploymentChanges) {
  RetryableWritesVerdict verdict;
  EXPECT_FALSE(verdict.Refused(0)) << "nothing judged yet";
  verdict.NoteRefused(4);
  EXPECT_TRUE(verdict.Refused(4)) << "the same deployment";
  EXPECT_FALSE(verdict.Refused(5)) << "a standalone restarted as a member";
  verdict.NoteRefused(5);
  EXPECT_TRUE(verdict.Refused(5)) << "judged again, and refused again";
  EXPECT_FALSE(verdict.Refused(6));
}

TEST(ReportedWriteAttempt, TheRetrysUnlessItWasNotSentOrWroteNothing) {
  struct Case {
    const char* name;
    WriteRetry retry;
    ReportedAttempt reported;
  };
  const Case kCases[] = {
      {"no writable server for the retry", WriteRetry::kNoServer,
       ReportedAttempt::kFirst},
      {"the new primary takes no retryable writes", WriteRetry::kNotRetryable,
       ReportedAttempt::kFirst},
      {"the retry wrote nothing", WriteRetry::kWroteNothing,
       ReportedAttempt::kFirst},
      {"the retry answered, failed or not", WriteRetry::kAnswered,
       ReportedAttempt::kRetry},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(ReportedWriteAttempt(c.retry), c.reported) << c.name;
  }
}

// A find is judged by the rules of reads, never by those of writes: a code
// that only reads retry on counts, a write's label does not.
TEST(FindFailureRetryable, ByTheRulesOfReads) {
  struct Case {
    const char* name;
    bool network_failure;
    const char* reply;  // null: none came
    bool retryable;
  };
  const Case kCases[] = {
      {"network failure", true, nullptr, true},
      {"failure without a reply that is not the network's", false, nullptr,
       false},
      {"ShutdownInProgress", false, R"({"ok": 0, "code": 91})", true},
      {"ReadConcernMajorityNotAvailableYet", false, R"({"ok": 0, "code": 134})",
       true},
      {"labelled RetryableWriteError, an unlisted code", false,
       R"({"ok": 0, "code": 112, "errorLabels": ["RetryableWriteError"]})",
       false},
      {"Unauthorized", false, R"({"ok": 0, "code": 13})", false},
      {"a reply, whatever the connection did before", true,
       R"({"ok": 0, "code": 13})", false},
  };
  for (const Case& c : kCases) {
    BsonDocument reply =
        c.reply != nullptr ? FromJson(c.reply) : BsonDocument::New();
    EXPECT_EQ(FindFailureRetryable(c.network_failure,
                                   c.reply != nullptr ? reply.get() : nullptr),
              c.retryable)
        << c.name;
  }
}

TEST(RetriesReads, FromThreePointSix) {
  EXPECT_FALSE(RetriesReads(5));  // 3.4
  EXPECT_TRUE(RetriesReads(6));   // 3.6
  EXPECT_TRUE(RetriesReads(17));
}

}  // namespace
