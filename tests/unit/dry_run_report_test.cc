#include "operator/dry_run_report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

// A tally as a clean run over two keys and three orders leaves it.
RunTally CleanTally() {
  RunTally tally;
  tally.Read("keys").documents = 3;
  tally.keys_too_short = 1;
  tally.Write("Keys").attempted = 2;
  tally.Read("orders").documents = 3;
  tally.OrderState("Refunded").orders = 2;
  tally.OrderState("Finished").orders = 1;
  tally.Write("Customer").attempted = 2;
  tally.Write("Order").attempted = 3;
  tally.Write("Bank").attempted = 1;
  tally.bank_records = 1;
  tally.bank_credits = 7;
  return tally;
}

TargetFindings CleanFindings() {
  TargetFindings findings;
  findings.old_database = "shop";
  findings.new_database = "shop_v2";
  for (const std::string& name : kNewCollections) {
    TargetFindings::TargetCount target;
    target.collection = name;
    findings.targets.push_back(target);
  }
  return findings;
}

TEST(DryRunReport, CleanRunGivesEveryFigureAndPassesEveryCheck) {
  DryRunReport report = ComposeDryRunReport(CleanTally(), CleanFindings());
  const std::vector<std::string> expected = {
      "Dry run: would insert 2 into Keys",
      "Dry run: would insert 3 into Order",
      "Dry run: would insert 2 into Customer",
      "Dry run: would insert 1 into Bank",
      "Dry run: orders per state: 2 Refunded, 1 Finished",
      "Dry run: keys too short to migrate: 1",
      "Dry run: undecodable documents: 0 in keys, 0 in orders",
      "Dry run: credits to refund: 7 in 1 bank record",
      "Dry run: check passed: Keys, Order, Customer and Bank hold no "
      "documents",
      "Dry run: check passed: DATABASE_OLD and DATABASE_NEW are different "
      "databases",
      "Dry run: check passed: DATABASE_OLD holds keys and orders",
      "Dry run: check passed: a run would log no failure",
      "Dry run: all checks passed",
  };
  EXPECT_EQ(report.lines, expected);
  EXPECT_EQ(report.failed_checks, 0u);
}

struct FailureCase {
  const char* name;
  std::function<void(RunTally*, TargetFindings*)> spoil;
  std::vector<std::string> failed;  // the "check failed" texts, in order
};

const FailureCase kFailureCases[] = {
    {"targets that hold documents are named with their counts",
     [](RunTally*, TargetFindings* f) {
       f->targets[0].documents = 1;
       f->targets[3].documents = 1200;
     },
     {"Keys already holds 1 document; a run would add duplicates",
      "Bank already holds 1200 documents; a run would add duplicates"}},
    {"a count that failed is a failed check with its text",
     [](RunTally*, TargetFindings* f) {
       f->targets[2].failure = "(Unauthorized) not authorized";
     },
     {"could not count the documents of Customer: (Unauthorized) not "
      "authorized"}},
    {"the same name twice",
     [](RunTally*, TargetFindings* f) { f->new_database = "shop"; },
     {"DATABASE_OLD and DATABASE_NEW are the same database, shop"}},
    {"names differing in case only are different databases",
     [](RunTally*, TargetFindings* f) { f->new_database = "Shop"; },
     {}},
    {"each missing old collection",
     [](RunTally*, TargetFindings* f) {
       f->missing_old = {"keys", "orders"};
     },
     {"DATABASE_OLD shop has no collection keys",
      "DATABASE_OLD shop has no collection orders"}},
    {"a listing that failed says nothing of missing collections",
     [](RunTally*, TargetFindings* f) {
       f->list_failure = "connection refused";
       f->missing_old = {"keys"};
     },
     {"could not list the collections of DATABASE_OLD: connection refused"}},
    {"undecodable documents per collection",
     [](RunTally* t, TargetFindings*) {
       t->Read("keys").undecodable = 1;
       t->Read("orders").undecodable = 2;
     },
     {"1 document of keys cannot be decoded; a run would log it",
      "2 documents of orders cannot be decoded; a run would log them"}},
    {"a failed read",
     [](RunTally* t, TargetFindings*) { t->Read("orders").failed = true; },
     {"the read of orders failed; a run would log it"}},
    {"bank balances out of range",
     [](RunTally* t, TargetFindings*) { t->bank_out_of_range = 2; },
     {"2 bank balances out of range; a run would log them"}},
};

TEST(DryRunReport, EveryFailedCheckIsNamedWithItsFigures) {
  for (const FailureCase& c : kFailureCases) {
    RunTally tally = CleanTally();
    TargetFindings findings = CleanFindings();
    c.spoil(&tally, &findings);
    DryRunReport report = ComposeDryRunReport(tally, findings);
    std::vector<std::string> failed;
    for (const std::string& line : report.lines) {
      const std::string prefix = "Dry run: check failed: ";
      if (line.starts_with(prefix))
        failed.push_back(line.substr(prefix.size()));
    }
    EXPECT_EQ(failed, c.failed) << c.name;
    EXPECT_EQ(report.failed_checks, c.failed.size()) << c.name;
    std::string last = c.failed.empty()
                           ? "Dry run: all checks passed"
                           : "Dry run: " + std::to_string(c.failed.size()) +
                                 (c.failed.size() == 1 ? " check" : " checks") +
                                 " failed";
    EXPECT_EQ(report.lines.back(), last) << c.name;
  }
}

TEST(DryRunReport, CreditsBeyondSixtyFourBitsAddUp) {
  RunTally tally = CleanTally();
  tally.bank_credits = static_cast<__int128>(INT64_MAX) * 3;
  tally.bank_records = 3;
  DryRunReport report = ComposeDryRunReport(tally, CleanFindings());
  EXPECT_EQ(report.lines[7],
            "Dry run: credits to refund: 27670116110564327421 in 3 bank "
            "records");
}

// The preflight makes the database checks alone, in the dry run's words,
// and tells which of its lines are failed checks.
TEST(PreflightReport, TheDatabaseChecksAlone) {
  TargetFindings clean = CleanFindings();
  DryRunReport passed = ComposePreflightReport(clean);
  EXPECT_EQ(passed.lines,
            (std::vector<std::string>{
                "Preflight: check passed: Keys, Order, Customer and Bank hold "
                "no documents",
                "Preflight: check passed: DATABASE_OLD and DATABASE_NEW are "
                "different databases",
                "Preflight: check passed: DATABASE_OLD holds keys and orders",
                "Preflight: all checks passed",
            }));
  EXPECT_EQ(passed.failed_checks, 0u);
  EXPECT_TRUE(passed.failed_lines.empty());

  TargetFindings failing = clean;
  failing.new_database = "shop";
  failing.targets[3].documents = 1;
  failing.missing_old = {"orders"};
  DryRunReport refused = ComposePreflightReport(failing);
  const std::vector<std::string> failed = {
      "Preflight: check failed: Bank already holds 1 document; a run would "
      "add duplicates",
      "Preflight: check failed: DATABASE_OLD and DATABASE_NEW are the same "
      "database, shop",
      "Preflight: check failed: DATABASE_OLD shop has no collection orders",
  };
  EXPECT_EQ(refused.failed_lines, failed);
  EXPECT_EQ(refused.lines,
            (std::vector<std::string>{
                failed[0], failed[1], failed[2],
                "Preflight: 3 checks failed; nothing was written"}));
}

TEST(WideDecimal, WritesEveryWidth) {
  const __int128 int128_min = static_cast<__int128>(1) << 127;
  EXPECT_EQ(WideDecimal(0), "0");
  EXPECT_EQ(WideDecimal(-42), "-42");
  EXPECT_EQ(WideDecimal(INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(WideDecimal(int128_min),
            "-170141183460469231731687303715884105728");
}

TEST(DryRunReport, ForeseenIndexFailuresAreCappedCountedAndAllKept) {
  RunTally tally = CleanTally();
  tally.Write("Keys").attempted = 14;
  IndexForecast forecast;
  for (int i = 0; i < 12; i++) {
    IndexForecast::Failure failure;
    failure.collection = "Keys";
    failure.index = "key_1";
    failure.key = {{"key", ""}};  // a document lacking the field: null
    failure.record.collection = "Keys";
    failure.record.source_collection = "keys";
    forecast.failures.push_back(failure);
  }
  IndexForecast::Failure bank;
  bank.collection = "Bank";
  bank.index = "by\nuser";  // the server's text, quoted
  bank.key = {{"discordId", ""}};
  bank.held_already = true;
  bank.record.collection = "Bank";
  bank.record.discord_id = "u1";
  forecast.failures.push_back(bank);
  forecast.unmodelled.push_back({"Order", "ci", "a nested field"});

  const DryRunReport report =
      ComposeDryRunReport(tally, CleanFindings(), forecast);

  auto has = [&](const std::string& line) {
    return std::find(report.lines.begin(), report.lines.end(), line) !=
           report.lines.end();
  };
  EXPECT_TRUE(has("Dry run: would insert 2 into Keys"));
  EXPECT_TRUE(has("Dry run: would insert 0 into Bank"));
  const std::string keys_line =
      "Dry run: would fail: Keys from keys _id null: unique index \"key_1\" "
      "holds { \"key\" : null } already, in a document the run writes "
      "before it";
  EXPECT_EQ(std::count(report.lines.begin(), report.lines.end(), keys_line),
            10);
  EXPECT_TRUE(has("Dry run: would fail: Keys: 2 more"));
  EXPECT_TRUE(
      has("Dry run: would fail: Bank discordId \"u1\": unique index "
          "\"by\\nuser\" holds { \"discordId\" : null } already, in a "
          "document of Bank"));
  EXPECT_TRUE(
      has("Dry run: unique index \"ci\" of Order has a nested "
          "field; its collisions are not foreseen"));
  EXPECT_TRUE(
      has("Dry run: check failed: 13 documents would break a unique "
          "index of the target; a run would log them"));
  EXPECT_FALSE(has("Dry run: check passed: a run would log no failure"));
  EXPECT_EQ(report.failed_checks, 1u);
  ASSERT_EQ(report.foreseen.size(), 13u);
  EXPECT_EQ(report.foreseen[0].line, keys_line);
  EXPECT_EQ(report.foreseen[12].discord_id, "u1");
}

TEST(DryRunReport, AnIndexItCannotModelFailsNoCheck) {
  IndexForecast forecast;
  forecast.unmodelled.push_back({"Keys", "k", "a hashed key"});
  const DryRunReport report =
      ComposeDryRunReport(CleanTally(), CleanFindings(), forecast);
  EXPECT_EQ(report.failed_checks, 0u);
  EXPECT_EQ(report.lines.back(), "Dry run: all checks passed");
}

}  // namespace
