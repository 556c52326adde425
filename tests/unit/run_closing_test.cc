#include "operator/run_closing.h"

#include <gtest/gtest.h>

#include <string>

#include "bson_json.h"
#include "strict_json.h"

namespace {

std::string Text(const std::string& report, const char* key) {
  EXPECT_TRUE(IsStrictJson(report)) << report;
  BsonDocument document = FromJson(report);
  bson_iter_t it;
  if (!bson_iter_init_find(&it, document.get(), key)) return "<absent>";
  if (BSON_ITER_HOLDS_INT32(&it)) return std::to_string(bson_iter_int32(&it));
  if (!BSON_ITER_HOLDS_UTF8(&it)) return "<not a text>";
  return bson_iter_utf8(&it, nullptr);
}

TEST(FinalReportState, EveryEndAsTheReportTellsIt) {
  struct Case {
    ClosingPath path;
    int exit_status;
    RunEnd kind;
    const char* state;
    const char* meaning;
  } const kCases[] = {
      {ClosingPath::kEnd, 0, RunEnd::kRun, "finished",
       "the migration ran and nothing failed"},
      {ClosingPath::kEnd, 1, RunEnd::kRun, "finished",
       "the migration ran, but something failed"},
      {ClosingPath::kEnd, 0, RunEnd::kDryRun, "finished",
       "the dry run ran and no check failed"},
      {ClosingPath::kEnd, 1, RunEnd::kDryRun, "finished",
       "the dry run ran and a check failed"},
      {ClosingPath::kEnd, 2, RunEnd::kRefused, "refused",
       "a preflight check failed; nothing was written"},
      {ClosingPath::kEnd, 3, RunEnd::kRun, "finished",
       "the run did not cover the whole old database: a read failed, or "
       "the deployment was lost; what was written stands"},
      {ClosingPath::kEnd, 3, RunEnd::kDeploymentLost, "deployment lost",
       "the run did not cover the whole old database: a read failed, or "
       "the deployment was lost; what was written stands"},
      {ClosingPath::kAbort, 2, RunEnd::kRun, "failed to start",
       "it could not start; nothing was written"},
      {ClosingPath::kInterruption, 143, RunEnd::kRun, "interrupted",
       "interrupted by SIGTERM"},
      {ClosingPath::kInterruption, 129, RunEnd::kDryRun, "interrupted",
       "interrupted by SIGHUP"},
      {ClosingPath::kInterruption, 130, RunEnd::kRun, "interrupted",
       "interrupted by SIGINT"},
      {ClosingPath::kEnd, 0, RunEnd::kResume, "finished",
       "the resume ran and the new database holds exactly the documents the "
       "old one implies"},
      {ClosingPath::kEnd, 1, RunEnd::kResume, "finished",
       "the resume ran, but documents are still missing: an insert failed or "
       "its outcome is unknown, or the old database changed since it was "
       "compared"},
      {ClosingPath::kEnd, 3, RunEnd::kResume, "finished",
       "the resume did not finish: a read failed, or the deployment was "
       "lost; what was written stands"},
      {ClosingPath::kEnd, 2, RunEnd::kResumeRefused, "refused",
       "the resume refused to go on (a failed check, documents the old "
       "database does not imply, or documents written while it read); "
       "nothing was written"},
      {ClosingPath::kInterruption, 143, RunEnd::kResume, "interrupted",
       "interrupted by SIGTERM"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.state) + " " + std::to_string(c.exit_status));
    const ReportState state = FinalReportState(c.path, c.exit_status, c.kind);
    EXPECT_EQ(state.state, c.state);
    EXPECT_EQ(state.exit_status, c.exit_status);
    const std::string report =
        ComposeRunReport(ReportSetting{}, state, nullptr);
    EXPECT_EQ(Text(report, "state"), c.state);
    EXPECT_EQ(Text(report, "exitStatus"), std::to_string(c.exit_status));
    EXPECT_EQ(Text(report, "exitMeaning"), c.meaning);
  }
}

}  // namespace
