#include "operator/run_report.h"

#include <bson/bson.h>

#include <cstdio>
#include <ctime>

#include "base/collection_names.h"
#include "base/instant.h"
#include "base/whole_file.h"
#include "operator/dry_run_report.h"
#include "operator/verification_report.h"
#include "startup/driver_handles.h"

namespace {

void AppendText(bson_t* document, const char* key, std::string_view text) {
  const std::string valid = ValidUtf8(text);
  bson_append_utf8(document, key, -1, valid.data(),
                   static_cast<int>(valid.size()));
}

void AppendTextOrNull(bson_t* document, const char* key, std::string_view text,
                      bool present) {
  if (present) {
    AppendText(document, key, text);
  } else {
    bson_append_null(document, key, -1);
  }
}

void AppendCount(bson_t* document, const char* key, size_t count) {
  bson_append_int64(document, key, -1, static_cast<int64_t>(count));
}

// A sum beyond 64 bits still goes out exact, as a decimal.
void AppendWide(bson_t* document, const char* key, __int128 value) {
  if (value >= INT64_MIN && value <= INT64_MAX) {
    bson_append_int64(document, key, -1, static_cast<int64_t>(value));
    return;
  }
  bson_decimal128_t decimal;
  bson_decimal128_from_string(WideDecimal(value).c_str(), &decimal);
  bson_append_decimal128(document, key, -1, &decimal);
}

// `id` holds the bytes of {"_id": value} (store/document_id.h). A text _id
// that is not UTF-8 is shown as ValidUtf8 writes it; an _id that holds
// such a text deeper down, which the JSON writer cannot show, is null.
void AppendId(bson_t* document, const char* key, const std::string& id) {
  bson_t holder;
  bson_iter_t it;
  if (id.empty() ||
      !bson_init_static(&holder, reinterpret_cast<const uint8_t*>(id.data()),
                        id.size()) ||
      !bson_iter_init_find(&it, &holder, "_id")) {
    bson_append_null(document, key, -1);
    return;
  }
  if (BSON_ITER_HOLDS_UTF8(&it)) {
    uint32_t length = 0;
    const char* text = bson_iter_utf8(&it, &length);
    AppendText(document, key, std::string_view(text, length));
    return;
  }
  size_t offset = 0;
  if (!bson_validate(&holder, BSON_VALIDATE_UTF8, &offset)) {
    bson_append_null(document, key, -1);
    return;
  }
  bson_append_iter(document, key, -1, &it);
}

void AppendProgram(bson_t* report, const ReportSetting& setting) {
  bson_t program;
  bson_append_document_begin(report, "program", -1, &program);
  AppendText(&program, "version", setting.version);
  AppendTextOrNull(&program, "commit", setting.commit, !setting.commit.empty());
  AppendText(&program, "driverVersion", setting.driver_version);
  bson_append_document_end(report, &program);
}

void AppendConfiguration(bson_t* report, const ReportSetting& setting,
                         const ReportState& state) {
  bson_t configuration;
  bson_append_document_begin(report, "configuration", -1, &configuration);
  AppendText(&configuration, "MONGO_URL", setting.masked_url);
  AppendText(&configuration, "DATABASE_OLD", setting.database_old);
  AppendText(&configuration, "DATABASE_NEW", setting.database_new);
  if (!state.configuration_hints.empty()) {
    bson_t hints;
    bson_append_array_begin(&configuration, "hints", -1, &hints);
    for (size_t i = 0; i < state.configuration_hints.size(); i++) {
      AppendText(&hints, std::to_string(i).c_str(),
                 state.configuration_hints[i]);
    }
    bson_append_array_end(&configuration, &hints);
  }
  bson_append_document_end(report, &configuration);

  const RunOptions& given = setting.options;
  bson_t options;
  bson_append_document_begin(report, "options", -1, &options);
  bson_append_bool(&options, "dryRun", -1, given.dry_run);
  bson_append_bool(&options, "preflight", -1, given.preflight);
  AppendCount(&options, "batchSize", given.batch_size);
  AppendText(&options, "report", given.report_path);
  bson_append_bool(&options, "verify", -1, given.verify);
  bson_append_document_end(report, &options);
}

void AppendCounts(bson_t* report, const RunTally* tally) {
  bson_t list;
  bson_append_array_begin(report, "oldCollections", -1, &list);
  for (size_t i = 0; tally != nullptr && i < kOldCollections.size(); i++) {
    const ReadTally* read = tally->FindRead(kOldCollections[i]);
    bson_t entry;
    bson_append_document_begin(&list, std::to_string(i).c_str(), -1, &entry);
    AppendText(&entry, "collection", kOldCollections[i]);
    AppendCount(&entry, "fetched", read ? read->documents : 0);
    AppendCount(&entry, "undecodable", read ? read->undecodable : 0);
    AppendTextOrNull(&entry, "readFailure", read ? read->failure : "",
                     read != nullptr && read->failed);
    bson_append_document_end(&list, &entry);
  }
  bson_append_array_end(report, &list);

  bson_append_array_begin(report, "newCollections", -1, &list);
  for (size_t i = 0; tally != nullptr && i < kNewCollections.size(); i++) {
    const WriteTally* write = tally->FindWrite(kNewCollections[i]);
    bson_t entry;
    bson_append_document_begin(&list, std::to_string(i).c_str(), -1, &entry);
    AppendText(&entry, "collection", kNewCollections[i]);
    AppendCount(&entry, "attempted", write ? write->attempted : 0);
    AppendCount(&entry, "written", write ? write->written : 0);
    AppendCount(&entry, "failed", write ? write->failed : 0);
    bson_append_document_end(&list, &entry);
  }
  bson_append_array_end(report, &list);

  if (tally == nullptr) {
    bson_append_null(report, "ordersPerState", -1);
    bson_append_null(report, "keysTooShort", -1);
    bson_append_null(report, "creditsRefunded", -1);
    bson_append_null(report, "bankBalancesOutOfRange", -1);
    return;
  }
  bson_t states;
  bson_append_document_begin(report, "ordersPerState", -1, &states);
  for (const StateTally& state : tally->order_states()) {
    AppendCount(&states, ValidUtf8(state.state).c_str(), state.orders);
  }
  bson_append_document_end(report, &states);
  AppendCount(report, "keysTooShort", tally->keys_too_short);
  AppendWide(report, "creditsRefunded", tally->credits_refunded);
  AppendCount(report, "bankBalancesOutOfRange", tally->bank_out_of_range);
}

void AppendFailure(bson_t* list, size_t index, const FailureRecord& failure) {
  bson_t entry;
  bson_append_document_begin(list, std::to_string(index).c_str(), -1, &entry);
  AppendText(&entry, "line", failure.line);
  if (!failure.collection.empty()) {
    AppendText(&entry, "collection", failure.collection);
  }
  if (!failure.document_id.empty()) {
    AppendId(&entry, "_id", failure.document_id);
  }
  if (!failure.source_collection.empty()) {
    bson_t source;
    bson_append_document_begin(&entry, "source", -1, &source);
    AppendText(&source, "collection", failure.source_collection);
    AppendId(&source, "_id", failure.source_id);
    bson_append_document_end(&entry, &source);
  }
  if (!failure.discord_id.empty() || failure.collection == "Bank") {
    AppendText(&entry, "discordId", failure.discord_id);
  }
  if (failure.outcome_unknown) AppendText(&entry, "outcome", "unknown");
  bson_append_document_end(list, &entry);
}

}  // namespace

void AppendReportText(bson_t* document, const char* key,
                      std::string_view text) {
  AppendText(document, key, text);
}

void AppendReportId(bson_t* document, const char* key, const std::string& id) {
  AppendId(document, key, id);
}

std::string UtcIsoMilliseconds(int64_t unix_ms) {
  int64_t seconds = unix_ms / 1000;
  int64_t millis = unix_ms % 1000;
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  const time_t t = static_cast<time_t>(seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ",
                utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                utc.tm_min, utc.tm_sec, static_cast<int>(millis));
  return text;
}

std::string ValidUtf8(std::string_view text) {
  if (bson_utf8_validate(text.data(), text.size(), true)) {
    return std::string(text);
  }
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    // The longest valid sequence that starts here, if any.
    size_t width = 0;
    for (size_t w = 1; w <= 4 && i + w <= text.size(); w++) {
      if (bson_utf8_validate(text.data() + i, w, true)) {
        width = w;
        break;
      }
    }
    if (width > 0) {
      out.append(text.substr(i, width));
      i += width;
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      const auto byte = static_cast<unsigned char>(text[i++]);
      out += "\\x";
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    }
  }
  return out;
}

std::string ComposeRunReport(const ReportSetting& setting,
                             const ReportState& state, const RunTally* tally) {
  StackDocument document;
  bson_t* report = document.get();
  const bool running = state.exit_status < 0;
  AppendText(report, "state", state.state);
  if (running) {
    bson_append_null(report, "exitStatus", -1);
    bson_append_null(report, "exitMeaning", -1);
  } else {
    bson_append_int32(report, "exitStatus", -1, state.exit_status);
    AppendText(report, "exitMeaning",
               ExitStatusMeaning(state.exit_status, state.end));
  }
  AppendText(report, "startedAt", UtcIsoMilliseconds(setting.started_ms));
  AppendTextOrNull(report, "endedAt",
                   running ? "" : UtcIsoMilliseconds(state.ended_ms), !running);
  AppendTextOrNull(report, "interruption", state.interruption,
                   !state.interruption.empty());
  AppendProgram(report, setting);
  AppendConfiguration(report, setting, state);
  AppendCounts(report, tally);

  bson_t failures;
  bson_append_array_begin(report, "failures", -1, &failures);
  if (tally != nullptr) {
    for (size_t i = 0; i < tally->failures().size(); i++) {
      AppendFailure(&failures, i, tally->failures()[i]);
    }
  }
  bson_append_array_end(report, &failures);
  if (state.verification != nullptr) {
    AppendVerificationSection(report, *state.verification);
  }

  size_t length = 0;
  char* json = bson_as_relaxed_extended_json(report, &length);
  if (json == nullptr) return {};
  std::string text(json, length);
  bson_free(json);
  return text + "\n";
}

Status RunReport::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ended_) return Status::Ok();
  const std::string text = ComposeRunReport(setting_, ReportState{}, nullptr);
  Status written = ReplaceFileWhole(path_, text);
  if (!written.ok()) {
    return Status::Failure("cannot write the report " + path_ + ": " +
                           written.message());
  }
  return Status::Ok();
}

void RunReport::End(ReportState state, const RunTally* tally) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ended_) return;
  ended_ = true;
  if (state.ended_ms == 0) state.ended_ms = NowInstant().UnixMillis();
  // Nothing is left to do about a report that cannot be written at the
  // end: the log holds the run all the same.
  ReplaceFileWhole(path_, ComposeRunReport(setting_, state, tally));
}
