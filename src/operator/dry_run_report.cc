#include "operator/dry_run_report.h"

#include "base/log.h"
#include "operator/figure_text.h"
#include "operator/verification_report.h"

namespace {

class Report {
 public:
  explicit Report(std::string prefix) : prefix_(std::move(prefix)) {}

  void Figure(const std::string& text) {
    report_.lines.push_back(prefix_ + text);
  }
  void Passed(const std::string& text) { Figure("check passed: " + text); }
  void Foreseen(FailureRecord failure) {
    report_.foreseen.push_back(std::move(failure));
  }
  void Failed(const std::string& text) {
    Figure("check failed: " + text);
    report_.failed_lines.push_back(report_.lines.back());
    report_.failed_checks++;
  }
  // `consequence` follows the count of failed checks.
  DryRunReport Done(const std::string& consequence = "") {
    Figure(report_.failed_checks == 0
               ? std::string("all checks passed")
               : Counted(report_.failed_checks, "check", "checks") + " failed" +
                     consequence);
    return std::move(report_);
  }

 private:
  const std::string prefix_;
  DryRunReport report_;
};

void ReportFigures(const RunTally& tally, const IndexForecast& forecast,
                   Report* report) {
  for (const std::string& name : kNewCollections) {
    const WriteTally* write = tally.FindWrite(name);
    const size_t attempted = write ? write->attempted : 0;
    report->Figure("would insert " +
                   std::to_string(attempted - forecast.FailuresIn(name)) +
                   " into " + name);
  }
  std::string states;
  for (const StateTally& state : tally.order_states()) {
    if (!states.empty()) states += ", ";
    states += std::to_string(state.orders) + " " + state.state;
  }
  report->Figure("orders per state: " + (states.empty() ? "none" : states));
  report->Figure("keys too short to migrate: " +
                 std::to_string(tally.keys_too_short));
  report->Figure("undecodable documents: " + UndecodableCounts(tally));
  report->Figure("credits to refund: " + WideDecimal(tally.bank_credits) +
                 " in " +
                 Counted(tally.bank_records, "bank record", "bank records"));
}

void CheckTargets(const TargetFindings& findings, Report* report) {
  bool all_empty = true;
  for (const TargetFindings::TargetCount& target : findings.targets) {
    if (!target.failure.empty()) {
      report->Failed("could not count the documents of " + target.collection +
                     ": " + target.failure);
      all_empty = false;
    } else if (target.documents > 0) {
      report->Failed(target.collection + " already holds " +
                     Counted(static_cast<size_t>(target.documents), "document",
                             "documents") +
                     "; a run would add duplicates");
      all_empty = false;
    }
  }
  if (all_empty) {
    report->Passed(Listed(kNewCollections) + " hold no documents");
  }
}

void CheckDatabases(const TargetFindings& findings, Report* report) {
  // Byte for byte, as the server tells databases apart.
  if (findings.old_database == findings.new_database) {
    report->Failed("DATABASE_OLD and DATABASE_NEW are the same database, " +
                   findings.old_database);
  } else {
    report->Passed("DATABASE_OLD and DATABASE_NEW are different databases");
  }
}

}  // namespace

std::string MissingOldCollectionText(std::string_view database,
                                     std::string_view collection) {
  return "DATABASE_OLD " + std::string(database) + " has no collection " +
         std::string(collection);
}

namespace {

void CheckSources(const TargetFindings& findings, Report* report) {
  if (!findings.list_failure.empty()) {
    report->Failed("could not list the collections of DATABASE_OLD: " +
                   findings.list_failure);
    return;
  }
  for (const std::string& name : findings.missing_old) {
    report->Failed(MissingOldCollectionText(findings.old_database, name));
  }
  if (findings.missing_old.empty()) {
    report->Passed("DATABASE_OLD holds " + Listed(kOldCollections));
  }
}

// Names a document a run would write by where it comes from.
std::string DocumentNamed(const FailureRecord& record) {
  if (record.collection == "Bank") {
    return "discordId " + TextJson(record.discord_id);
  }
  std::string from =
      "from " + record.source_collection + " _id " + IdJson(record.source_id);
  if (record.collection == "Customer") {
    return "discordId " + TextJson(record.discord_id) + ", first order " + from;
  }
  return from;
}

std::string ForeseenText(const IndexForecast::Failure& failure) {
  std::string key = "{ ";
  for (size_t i = 0; i < failure.key.size(); i++) {
    if (i > 0) key += ", ";
    key += TextJson(failure.key[i].first) + " : " +
           (failure.key[i].second.empty() ? "null"
                                          : IdJson(failure.key[i].second));
  }
  key += " }";
  return "would fail: " + failure.collection + " " +
         DocumentNamed(failure.record) + ": unique index " +
         TextJson(failure.index) + " holds " + key + " already, " +
         (failure.held_already
              ? "in a document of " + failure.collection
              : std::string("in a document the run writes before it"));
}

// One line per index that cannot be modelled, then the foreseen failures,
// at most kForeseenLogged per collection, every one kept for the report.
void ReportForecast(const IndexForecast& forecast, Report* report) {
  for (const IndexForecast::Unmodelled& index : forecast.unmodelled) {
    report->Figure("unique index " + TextJson(index.index) + " of " +
                   index.collection + " has " + index.reason +
                   "; its collisions are not foreseen");
  }
  for (const std::string& name : kNewCollections) {
    size_t shown = 0;
    for (const IndexForecast::Failure& failure : forecast.failures) {
      if (failure.collection != name) continue;
      const std::string text = ForeseenText(failure);
      if (shown++ < kForeseenLogged) report->Figure(text);
      FailureRecord record = failure.record;
      record.line = JoinLogOperands("Dry run: " + text);
      report->Foreseen(std::move(record));
    }
    if (shown > kForeseenLogged) {
      report->Figure("would fail: " + name + ": " +
                     std::to_string(shown - kForeseenLogged) + " more");
    }
  }
}

void CheckForeseenFailures(const RunTally& tally, const IndexForecast& forecast,
                           Report* report) {
  bool clean = true;
  for (const std::string& failure : forecast.failed_reads) {
    report->Failed(failure);
    clean = false;
  }
  if (!forecast.failures.empty()) {
    report->Failed(Counted(forecast.failures.size(), "document", "documents") +
                   " would break a unique index of the target; a run would "
                   "log " +
                   (forecast.failures.size() == 1 ? "it" : "them"));
    clean = false;
  }
  for (const std::string& name : kOldCollections) {
    const ReadTally* read = tally.FindRead(name);
    if (read == nullptr) continue;
    if (read->failed) {
      report->Failed("the read of " + name + " failed; a run would log it");
      clean = false;
    }
    if (read->undecodable > 0) {
      report->Failed(Counted(read->undecodable, "document", "documents") +
                     " of " + name + " cannot be decoded; a run would log " +
                     (read->undecodable == 1 ? "it" : "them"));
      clean = false;
    }
  }
  if (tally.bank_out_of_range > 0) {
    report->Failed(
        Counted(tally.bank_out_of_range, "bank balance", "bank balances") +
        " out of range; a run would log " +
        (tally.bank_out_of_range == 1 ? "it" : "them"));
    clean = false;
  }
  if (clean) report->Passed("a run would log no failure");
}

}  // namespace

std::string WideDecimal(__int128 value) {
  if (value == 0) return "0";
  bool negative = value < 0;
  std::string digits;
  while (value != 0) {
    int digit = static_cast<int>(value % 10);
    digits.push_back(static_cast<char>('0' + (negative ? -digit : digit)));
    value /= 10;
  }
  if (negative) digits.push_back('-');
  return std::string(digits.rbegin(), digits.rend());
}

DryRunReport ComposeDryRunReport(const RunTally& tally,
                                 const TargetFindings& findings,
                                 const IndexForecast& forecast) {
  Report report("Dry run: ");
  ReportFigures(tally, forecast, &report);
  ReportForecast(forecast, &report);
  CheckTargets(findings, &report);
  CheckDatabases(findings, &report);
  CheckSources(findings, &report);
  CheckForeseenFailures(tally, forecast, &report);
  return report.Done();
}

DryRunReport ComposeResumeChecks(const TargetFindings& findings) {
  Report report("Resume: ");
  CheckDatabases(findings, &report);
  CheckSources(findings, &report);
  return report.Done("; nothing was written");
}

DryRunReport ComposePreflightReport(const TargetFindings& findings) {
  Report report("Preflight: ");
  CheckTargets(findings, &report);
  CheckDatabases(findings, &report);
  CheckSources(findings, &report);
  return report.Done("; nothing was written");
}
