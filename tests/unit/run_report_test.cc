#include "operator/run_report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bson_json.h"
#include "connection/driver_handles.h"
#include "store/document_id.h"
#include "strict_json.h"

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
  setting.process_id = 4242;
  setting.host = "migrator-1";
  return setting;
}

// One field of the report read back, as canonical extended JSON: the
// report's relaxed numbers read back as the narrowest type that holds them.
std::string Field(const std::string& report, const char* key) {
  EXPECT_TRUE(IsStrictJson(report)) << report;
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
      {"process", R"({ "process" : { "pid" : { "$numberInt" : "4242" }, )"
                  R"("host" : "migrator-1" } })"},
      {"phase", R"({ "phase" : null })"},
      {"newCollections", R"({ "newCollections" : [  ] })"},
      {"keysTooShort", R"({ "keysTooShort" : null })"},
      {"failures", R"({ "failures" : null })"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Field(report, c.key), c.want) << c.key;
  }
}

TEST(RunReport, TheOptionsAsGiven) {
  struct Case {
    bool dry_run;
    bool preflight;
    size_t batch_size;
    const char* path;
    bool verify;
    bool resume;
    const char* want;
  } const kCases[] = {
      {false, true, 1, "run.json", false, false,
       R"({ "options" : { "dryRun" : false, "preflight" : true, )"
       R"("batchSize" : { "$numberInt" : "1" }, "report" : "run.json", )"
       R"("verify" : false, "resume" : false } })"},
      {true, false, 1000, "dry run.json", false, false,
       R"({ "options" : { "dryRun" : true, "preflight" : false, )"
       R"("batchSize" : { "$numberInt" : "1000" }, )"
       R"("report" : "dry run.json", "verify" : false, "resume" : false } })"},
      {false, false, 50, "r.json", false, true,
       R"({ "options" : { "dryRun" : false, "preflight" : false, )"
       R"("batchSize" : { "$numberInt" : "50" }, "report" : "r.json", )"
       R"("verify" : false, "resume" : true } })"},
      {false, false, 1, "check.json", true, false,
       R"({ "options" : { "dryRun" : false, "preflight" : false, )"
       R"("report" : "check.json", "verify" : true, "resume" : false } })"},
  };
  for (const Case& c : kCases) {
    ReportSetting setting = Setting();
    setting.options.dry_run = c.dry_run;
    setting.options.preflight = c.preflight;
    setting.options.batch_size = c.batch_size;
    setting.options.resume = c.resume;
    setting.options.report_path = c.path;
    setting.options.verify = c.verify;
    EXPECT_EQ(
        Field(ComposeRunReport(setting, ReportState{}, nullptr), "options"),
        c.want);
  }
}

TEST(RunReport, WhileRunningThePhaseAndTheCountsSoFarWithoutFailures) {
  RunTally tally;
  tally.KeepFailures();
  tally.Read("keys").documents = 10;
  tally.BeginPhase("migrating keys", 10);
  tally.AdvancePhase(4);
  WriteTally& keys = tally.Write("Keys");
  keys.attempted = 4;
  keys.written = 3;
  keys.failed = 1;
  FailureRecord failure;
  failure.line = "Failed to migrate key, error: dup";
  tally.NoteFailure(failure);

  const std::string report = ComposeRunReport(Setting(), ReportState{}, &tally);
  struct Case {
    const char* key;
    std::string want;
  } const kCases[] = {
      {"state", R"({ "state" : "running" })"},
      {"phase",
       R"({ "phase" : { "name" : "migrating keys", "done" : )"
       R"({ "$numberInt" : "4" }, "total" : { "$numberInt" : "10" } } })"},
      {"failures", R"({ "failures" : null })"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Field(report, c.key), c.want) << c.key;
  }
  EXPECT_NE(report.find(R"({ "collection" : "Keys", "attempted" : 4, )"
                        R"("written" : 3, "failed" : 1, "unknown" : 0 })"),
            std::string::npos)
      << report;

  tally.BeginPhase("reading orders", 0);
  EXPECT_EQ(Field(ComposeRunReport(Setting(), ReportState{}, &tally), "phase"),
            R"({ "phase" : { "name" : "reading orders", "done" : )"
            R"({ "$numberInt" : "0" }, "total" : null } })");
}

// Each mode's figures say what it did: a dry run what it would insert, a
// verification nothing run-shaped, and a run that a second signal ended
// counts what was in flight as of unknown outcome.
TEST(RunReport, FiguresFitTheMode) {
  RunTally tally;
  WriteTally& keys = tally.Write("Keys");
  keys.attempted = 5;
  keys.written = 3;
  keys.failed = 1;
  keys.unknown = 1;
  keys.in_flight = 2;
  tally.credits_refunded = 4;
  struct Case {
    const char* name;
    bool dry_run;
    bool verify;
    bool ended;
    const char* keys;  // the Keys entry, null when there is no list
    const char* credits;
  } const kCases[] = {
      {"a running run leaves what is in flight out", false, false, false,
       R"({ "collection" : "Keys", "attempted" : 5, "written" : 3, )"
       R"("failed" : 1, "unknown" : 1 })",
       "creditsRefunded"},
      {"an ended run counts what was in flight as unknown", false, false, true,
       R"({ "collection" : "Keys", "attempted" : 7, "written" : 3, )"
       R"("failed" : 1, "unknown" : 3 })",
       "creditsRefunded"},
      {"a dry run would insert", true, false, true,
       R"({ "collection" : "Keys", "wouldInsert" : 3, "wouldFail" : 1 })",
       "creditsToRefund"},
      {"a verification writes nothing", false, true, true, nullptr, nullptr},
  };
  for (const Case& c : kCases) {
    ReportSetting setting = Setting();
    setting.options.dry_run = c.dry_run;
    setting.options.verify = c.verify;
    ReportState state;
    if (c.ended) {
      state.state = "finished";
      state.exit_status = 0;
    }
    const std::string report = ComposeRunReport(setting, state, &tally);
    if (c.keys != nullptr) {
      EXPECT_NE(report.find(c.keys), std::string::npos) << c.name << report;
    } else {
      EXPECT_EQ(report.find("newCollections"), std::string::npos) << c.name;
    }
    for (const char* credits : {"creditsRefunded", "creditsToRefund"}) {
      const bool want =
          c.credits != nullptr && std::string(c.credits) == credits;
      EXPECT_EQ(report.find(credits) != std::string::npos, want)
          << c.name << " " << credits;
    }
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

// The bytes of {"_id": value} for the value that `append` adds as "_id".
template <typename Append>
std::string IdBuiltBy(Append append) {
  StackDocument holder;
  append(holder.get());
  return std::string(reinterpret_cast<const char*>(bson_get_data(holder.get())),
                     holder.get()->len);
}

// A failure's _id as the final report shows it, read back as canonical
// extended JSON; the report must parse as strict JSON.
std::string IdShown(const std::string& id) {
  RunTally tally;
  tally.KeepFailures();
  FailureRecord failure;
  failure.line = "error decoding key claims: no";
  failure.collection = "keys";
  failure.document_id = id;
  tally.NoteFailure(failure);
  ReportState state;
  state.state = "finished";
  state.exit_status = 1;
  const std::string report = ComposeRunReport(Setting(), state, &tally);
  if (!IsStrictJson(report)) return "<not JSON> " + report;
  BsonDocument document = FromJson(report);
  bson_iter_t it;
  if (!bson_iter_init(&it, document.get()) ||
      !bson_iter_find_descendant(&it, "failures.0._id", &it)) {
    return "<absent>";
  }
  StackDocument holder;
  bson_append_iter(holder.get(), "_id", -1, &it);
  return ToJson(*holder.get());
}

// A document nested `depth` levels deep, {"a": {"a": ... {}}}, as the _id:
// built flat, as libbson would recurse to build it.
std::string NestedId(int depth) {
  auto put32 = [](std::string* out, uint32_t n) {
    for (int i = 0; i < 4; i++) out->push_back(static_cast<char>(n >> (8 * i)));
  };
  // Built outside in: the value at nesting k (1 = the _id itself) is
  // 5 + 8 * (depth - k) bytes long.
  std::string value;
  for (int k = 1; k < depth; k++) {
    put32(&value, 5 + 8 * static_cast<uint32_t>(depth - k));
    value += std::string(
        "\x03"
        "a\0",
        3);
  }
  put32(&value, 5);
  value.push_back('\0');
  value.append(static_cast<size_t>(depth - 1), '\0');
  std::string holder;
  put32(&holder, static_cast<uint32_t>(4 + 1 + 4 + value.size() + 1));
  holder += std::string("\x03_id\0", 5);
  holder += value;
  holder.push_back('\0');
  return holder;
}

TEST(RunReport, EveryIdIsShownAsJson) {
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, "65ba7f2e9d1c4a0b8e3f2a11");
  struct Case {
    const char* name;
    std::string id;
    std::string want;
  } const kCases[] = {
      {"regex", IdBuiltBy([](bson_t* b) {
         bson_append_regex(b, "_id", -1, "a\xff", "i");
       }),
       R"({ "_id" : { "$regularExpression" : { "pattern" : "a\\xff", )"
       R"("options" : "i" } } })"},
      {"an overlong NUL, which libbson lets by", IdBuiltBy([](bson_t* b) {
         bson_append_regex(b, "_id", -1, "a\xc0\x80" "b", "");
       }),
       R"({ "_id" : { "$regularExpression" : { "pattern" : )"
       R"("a\\xc0\\x80b", "options" : "" } } })"},
      {"code",
       IdBuiltBy([](bson_t* b) { bson_append_code(b, "_id", -1, "f(\xfe)"); }),
       R"j({ "_id" : { "$code" : "f(\\xfe)" } })j"},
      {"code with scope", IdBuiltBy([](bson_t* b) {
         StackDocument scope;
         bson_append_utf8(scope.get(), "k\xff", -1, "v\xc3", -1);
         bson_append_code_with_scope(b, "_id", -1, "g\xfe", scope.get());
       }),
       R"({ "_id" : { "$code" : "g\\xfe", "$scope" : { "k\\xff" : )"
       R"("v\\xc3" } } })"},
      {"symbol", IdBuiltBy([](bson_t* b) {
         bson_append_symbol(b, "_id", -1, "s\x80", 2);
       }),
       R"({ "_id" : { "$symbol" : "s\\x80" } })"},
      {"DBPointer", IdBuiltBy([&oid](bson_t* b) {
         bson_append_dbpointer(b, "_id", -1, "c\xff", &oid);
       }),
       R"({ "_id" : { "$dbPointer" : { "$ref" : "c\\xff", "$id" : )"
       R"({ "$oid" : "65ba7f2e9d1c4a0b8e3f2a11" } } } })"},
      {"a key and a text deeper down", IdBuiltBy([](bson_t* b) {
         bson_t id, list;
         bson_append_document_begin(b, "_id", -1, &id);
         bson_append_array_begin(&id, "\xffk", -1, &list);
         bson_append_utf8(&list, "0", -1, "\xe2\x82", -1);
         bson_append_int32(&list, "1", -1, 7);
         bson_append_array_end(&id, &list);
         bson_append_document_end(b, &id);
       }),
       R"({ "_id" : { "\\xffk" : [ "\\xe2\\x82", { "$numberInt" : "7" } )"
       R"(] } })"},
      {"valid texts as they are", IdBuiltBy([](bson_t* b) {
         bson_append_regex(b, "_id", -1, "^k\xc3\xa9", "");
       }),
       "{ \"_id\" : { \"$regularExpression\" : { \"pattern\" : "
       "\"^k\xc3\xa9\", \"options\" : \"\" } } }"},
      {"100 levels", NestedId(100), ""},
      {"101 levels", NestedId(101),
       R"j({ "_id" : "(nested deeper than 100 levels)" })j"},
      {"30,000 levels", NestedId(30000),
       R"j({ "_id" : "(nested deeper than 100 levels)" })j"},
  };
  for (const Case& c : kCases) {
    if (!c.want.empty()) {
      EXPECT_EQ(IdShown(c.id), c.want) << c.name;
      continue;
    }
    // Shown whole, with all its levels: deeper than libbson's JSON reader
    // goes, so counted in the text.
    RunTally tally;
    tally.KeepFailures();
    FailureRecord failure;
    failure.document_id = c.id;
    tally.NoteFailure(failure);
    ReportState state;
    state.state = "finished";
    state.exit_status = 1;
    const std::string report = ComposeRunReport(Setting(), state, &tally);
    EXPECT_TRUE(IsStrictJson(report)) << c.name;
    size_t levels = 0;
    for (size_t at = report.find(R"("_id" : { "a" : {)");
         at != std::string::npos; at = report.find(R"("a" : {)", at + 1)) {
      levels++;
    }
    EXPECT_EQ(levels, 100u) << c.name;
  }
}

// A clock the test moves, and a count of the report's writes: each write
// chooses one temporary name.
int64_t test_now = 0;
int64_t TestClock() { return test_now; }
size_t writes = 0;
std::string CountedName(const std::string& name) {
  return "." + name + ".w" + std::to_string(++writes);
}

TEST(RunReport, WhileTheTallyChangesItIsReplacedAtMostEveryInterval) {
  const std::string dir =
      testing::TempDir() + "run_report_" + std::to_string(getpid());
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  SetTemporaryNamer(&CountedName);
  writes = 0;
  test_now = 0;
  std::unique_ptr<RunReport> report;
  ASSERT_TRUE(
      RunReport::Start(dir + "/run.json", Setting(), &report, &TestClock).ok());
  EXPECT_EQ(writes, 1u);
  RunTally tally;
  report->Follow(&tally);
  tally.BeginPhase("migrating keys", 60);
  constexpr int64_t kStep = ReplacePace::kInterval / 10;
  // The replacing thread's looks, one after each change here.
  for (int step = 1; step <= 55; step++) {
    test_now = step * kStep;
    tally.AdvancePhase();
    report->ReplaceIfDue();
  }
  // Replaced after 10, 20, 30, 40 and 50 steps, and not since.
  EXPECT_EQ(writes, 1u + 5);
  auto phase = [&dir] {
    std::ifstream in(dir + "/run.json");
    std::stringstream text;
    text << in.rdbuf();
    return Field(text.str(), "phase");
  };
  EXPECT_EQ(
      phase(),
      R"({ "phase" : { "name" : "migrating keys", "done" : )"
      R"({ "$numberInt" : "50" }, "total" : { "$numberInt" : "60" } } })");
  // No change follows (a stalled run): a look once the interval has passed
  // still puts the last ones on the record, and a later one writes nothing.
  report->ReplaceIfDue();
  EXPECT_EQ(writes, 1u + 5);
  test_now = 60 * kStep;
  report->ReplaceIfDue();
  report->ReplaceIfDue();
  EXPECT_EQ(writes, 1u + 6);
  EXPECT_EQ(
      phase(),
      R"({ "phase" : { "name" : "migrating keys", "done" : )"
      R"({ "$numberInt" : "55" }, "total" : { "$numberInt" : "60" } } })");

  report.reset();
  SetTemporaryNamer(nullptr);
  unlink((dir + "/run.json").c_str());
  rmdir(dir.c_str());
}

// Two ends meet (the run's own and a second signal's): only the first is
// written, and its exit status is the one the process must end with.
TEST(RunReport, TheFirstEndIsTheOneOnRecord) {
  struct Case {
    const char* name;
    bool signal_first;
    int recorded;
  } const kCases[] = {
      {"the run's end first", false, 143},
      {"the second signal's end first", true, 130},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string dir =
        testing::TempDir() + "run_report_end_" + std::to_string(getpid());
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    std::unique_ptr<RunReport> report;
    ASSERT_TRUE(
        RunReport::Start(dir + "/run.json", Setting(), &report, &TestClock)
            .ok());
    EXPECT_EQ(report->RecordedExitStatus(), -1);
    ReportState run_end;
    run_end.state = "interrupted";
    run_end.exit_status = 143;
    ReportState signal_end = run_end;
    signal_end.exit_status = 130;
    if (c.signal_first) {
      ASSERT_TRUE(report->EndElsewhere(signal_end, 1000).ok());
      ASSERT_TRUE(report->End(run_end, nullptr).ok());
    } else {
      ASSERT_TRUE(report->End(run_end, nullptr).ok());
      ASSERT_TRUE(report->EndElsewhere(signal_end, 1000).ok());
    }
    EXPECT_EQ(report->RecordedExitStatus(), c.recorded);
    std::ifstream in(dir + "/run.json");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(Field(text.str(), "exitStatus"),
              R"({ "exitStatus" : { "$numberInt" : ")" +
                  std::to_string(c.recorded) + R"(" } })");
    report.reset();
    unlink((dir + "/run.json").c_str());
    rmdir(dir.c_str());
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
      // Text with an invalid byte is taken sequence by sequence: each
      // valid one, of any length, stays.
      {"\xf0\x9f\x98\x80 \xff \xc3\xa9\xe2\x82\xac\xf4\x8f\xbf\xbf",
       "\xf0\x9f\x98\x80 \\xff \xc3\xa9\xe2\x82\xac\xf4\x8f\xbf\xbf"},
      {"\xf0\x9f\x98\xff", "\\xf0\\x9f\\x98\\xff"},
  };
  for (const Case& c : kCases) EXPECT_EQ(ValidUtf8(c.text), c.want);
}

}  // namespace
