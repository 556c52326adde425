#include "operator/run_report.h"

#include <gtest/gtest.h>

#include <string>

#include "bson_json.h"
#include "store/document_id.h"

namespace {

ReportSetting Setting() {
  ReportSetting setting;
  setting.version = "1.0.0";
  setting.commit = "abc1234";
  setting.driver_version = "1.23.1";
  setting.masked_url = "mongodb://u:***@h/";
  setting.database_old = "shop";
  setting.database_new = "shop_v2";
  setting.options.batch_size = 50;
  setting.options.report_path = "run.json";
  setting.started_ms = 1706720709123;  // 2024-01-31T17:05:09.123Z
  return setting;
}

// One field of the report read back, as canonical extended JSON: the
// report's relaxed numbers read back as the narrowest type that holds them.
std::string Field(const std::string& report, const char* key) {
  BsonDocument document = FromJson(report);
  bson_iter_t it;
  if (!bson_iter_init_find(&it, document.get(), key)) return "<absent>";
  bson_t holder = BSON_INITIALIZER;
  bson_append_iter(&holder, key, -1, &it);
  std::string json = ToJson(holder);
  bson_destroy(&holder);
  return json;
}

std::string IdOf(const char* json) {
  BsonDocument document = FromJson(json);
  return DocumentIdOf(*document.get());
}

TEST(RunReport, WhileRunningOnlyTheSettingIsKnown) {
  const std::string report =
      ComposeRunReport(Setting(), ReportState{}, nullptr);
  ASSERT_TRUE(report.ends_with("}\n")) << report;
  struct Case {
    const char* key;
    std::string want;
  } const kCases[] = {
      {"state", R"({ "state" : "running" })"},
      {"exitStatus", R"({ "exitStatus" : null })"},
      {"endedAt", R"({ "endedAt" : null })"},
      {"startedAt", R"({ "startedAt" : "2024-01-31T17:05:09.123Z" })"},
      {"program",
       R"({ "program" : { "version" : "1.0.0", "commit" : "abc1234", )"
       R"("driverVersion" : "1.23.1" } })"},
      {"configuration",
       R"({ "configuration" : { "MONGO_URL" : "mongodb://u:***@h/", )"
       R"("DATABASE_OLD" : "shop", "DATABASE_NEW" : "shop_v2" } })"},
      {"options",
       R"({ "options" : { "dryRun" : false, "preflight" : false, )"
       R"("batchSize" : { "$numberInt" : "50" }, "report" : "run.json", )"
       R"("verify" : false } })"},
      {"newCollections", R"({ "newCollections" : [  ] })"},
      {"keysTooShort", R"({ "keysTooShort" : null })"},
      {"failures", R"({ "failures" : [  ] })"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Field(report, c.key), c.want) << c.key;
  }
}

TEST(RunReport, AtTheEndCountsAndFailuresWithTheirDocuments) {
  RunTally tally;
  tally.KeepFailures();
  tally.Read("keys").documents = 3;
  tally.Read("keys").undecodable = 1;
  tally.Read("orders").failed = true;
  tally.Read("orders").failure = "(Unauthorized) no";
  WriteTally& keys = tally.Write("Keys");
  keys.attempted = 2;
  keys.written = 1;
  keys.failed = 1;
  tally.OrderState("Refunded").orders = 2;
  tally.keys_too_short = 1;
  tally.credits_refunded = 7;

  FailureRecord undecodable;
  undecodable.line = "error decoding key claims: no";
  undecodable.collection = "keys";
  undecodable.document_id = IdOf(R"({"_id": {"$numberInt": "5"}})");
  tally.NoteFailure(undecodable);
  FailureRecord insert;
  insert.line = "Failed to migrate key, error: dup";
  insert.collection = "Keys";
  insert.document_id = IdOf(R"({"_id": {"$oid": "65ba7f2e9d1c4a0b8e3f2a11"}})");
  insert.source_collection = "keys";
  insert.source_id = IdOf(R"({"_id": "k\u00e9y"})");
  tally.NoteFailure(insert);
  FailureRecord bank;
  bank.line = "Failed to migrate bank, error: credit sum out of range for ";
  bank.collection = "Bank";
  tally.NoteFailure(bank);

  ReportState state;
  state.state = "finished";
  state.exit_status = 1;
  state.ended_ms = 1706720711000;
  const std::string report = ComposeRunReport(Setting(), state, &tally);

  struct Case {
    const char* key;
    std::string want;
  } const kCases[] = {
      {"exitMeaning",
       R"({ "exitMeaning" : "the migration ran, but something failed" })"},
      {"endedAt", R"({ "endedAt" : "2024-01-31T17:05:11.000Z" })"},
      {"oldCollections",
       R"({ "oldCollections" : [ { "collection" : "keys", "fetched" : )"
       R"({ "$numberInt" : "3" }, "undecodable" : { "$numberInt" : "1" }, )"
       R"("readFailure" : null }, { "collection" : "orders", "fetched" : )"
       R"({ "$numberInt" : "0" }, "undecodable" : { "$numberInt" : "0" }, )"
       R"("readFailure" : "(Unauthorized) no" } ] })"},
      {"ordersPerState",
       R"({ "ordersPerState" : { "Refunded" : { "$numberInt" : "2" } } })"},
      {"creditsRefunded", R"({ "creditsRefunded" : { "$numberInt" : "7" } })"},
      {"failures",
       R"({ "failures" : [ { "line" : "error decoding key claims: no", )"
       R"("collection" : "keys", "_id" : { "$numberInt" : "5" } }, )"
       R"({ "line" : "Failed to migrate key, error: dup", "collection" : )"
       R"("Keys", "_id" : { "$oid" : "65ba7f2e9d1c4a0b8e3f2a11" }, )"
       "\"source\" : { \"collection\" : \"keys\", \"_id\" : \"k\xc3\xa9y\" } "
       "}, "
       R"({ "line" : "Failed to migrate bank, error: credit sum out of )"
       R"(range for ", "collection" : "Bank", "discordId" : "" } ] })"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Field(report, c.key), c.want) << c.key;
  }
  // Relaxed, for a reader of the file: counts are plain numbers.
  EXPECT_NE(report.find(R"("keysTooShort" : 1,)"), std::string::npos) << report;
}

TEST(RunReport, WhatJsonCannotHoldStillComesOut) {
  RunTally tally;
  tally.KeepFailures();
  // A sum past 64 bits stays exact.
  tally.credits_refunded = static_cast<__int128>(INT64_MAX) * 3;
  FailureRecord failure;
  failure.line = "Failed to add customer, error: \xff";
  failure.collection = "Customer";
  failure.discord_id = "u\xc3";
  // A text _id that is not UTF-8, and an old document whose _id the read
  // did not keep.
  failure.source_collection = "orders";
  failure.source_id = "";
  std::string invalid_text = IdOf(R"({"_id": "ab"})");
  invalid_text[invalid_text.size() - 3] = '\xfe';
  failure.document_id = invalid_text;
  tally.NoteFailure(failure);

  ReportState state;
  state.state = "finished";
  state.exit_status = 1;
  const std::string report = ComposeRunReport(Setting(), state, &tally);
  ASSERT_FALSE(report.empty());
  EXPECT_EQ(Field(report, "creditsRefunded"),
            R"({ "creditsRefunded" : { "$numberDecimal" : )"
            R"("27670116110564327421" } })");
  EXPECT_EQ(Field(report, "failures"),
            R"({ "failures" : [ { "line" : "Failed to add customer, error: )"
            R"(\\xff", "collection" : "Customer", "_id" : "a\\xfe", )"
            R"("source" : { "collection" : "orders", "_id" : null }, )"
            R"("discordId" : "u\\xc3" } ] })");
}

TEST(RunReport, EveryEndStateAndWhatItsStatusMeans) {
  struct Case {
    const char* state;
    int exit_status;
    RunEnd end;
    const char* meaning;
  } const kCases[] = {
      {"finished", 0, RunEnd::kRun, "the migration ran and nothing failed"},
      {"finished", 0, RunEnd::kDryRun, "the dry run ran and no check failed"},
      {"finished", 1, RunEnd::kDryRun, "the dry run ran and a check failed"},
      {"interrupted", 143, RunEnd::kRun, "interrupted by SIGTERM"},
      {"interrupted", 129, RunEnd::kDryRun, "interrupted by SIGHUP"},
      {"failed to start", 2, RunEnd::kNotStarted,
       "it could not start; nothing was written"},
      {"refused", 2, RunEnd::kRefused,
       "a preflight check failed; nothing was written"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.state);
    ReportState state;
    state.state = c.state;
    state.exit_status = c.exit_status;
    state.end = c.end;
    const std::string report = ComposeRunReport(Setting(), state, nullptr);
    EXPECT_EQ(Field(report, "state"),
              std::string(R"({ "state" : ")") + c.state + "\" }");
    EXPECT_EQ(Field(report, "exitMeaning"),
              std::string(R"({ "exitMeaning" : ")") + c.meaning + "\" }");
  }
}

TEST(UtcIsoMilliseconds, Cases) {
  struct Case {
    int64_t ms;
    const char* want;
  } const kCases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1706720709123, "2024-01-31T17:05:09.123Z"},
      {951782400999, "2000-02-29T00:00:00.999Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
  };
  for (const Case& c : kCases) EXPECT_EQ(UtcIsoMilliseconds(c.ms), c.want);
}

TEST(ValidUtf8, Cases) {
  struct Case {
    std::string text;
    std::string want;
  } const kCases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {"a\xffz", "a\\xffz"},
      {"cut \xe2\x82", "cut \\xe2\\x82"},
      {"\xc0\xaf overlong", "\\xc0\\xaf overlong"},
      {std::string("nul\0kept", 8), std::string("nul\0kept", 8)},
  };
  for (const Case& c : kCases) EXPECT_EQ(ValidUtf8(c.text), c.want);
}

}  // namespace
