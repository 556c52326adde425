#include "operator/run_report.h"

#include <bson/bson.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <optional>
#include <system_error>
#include <thread>

#include "base/collection_names.h"
#include "base/instant.h"
#include "base/test_pause.h"
#include "connection/driver_handles.h"
#include "operator/dry_run_report.h"
#include "operator/resume_report.h"
#include "operator/status_line.h"
#include "operator/verification_report.h"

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

// Whether the value under `it` holds documents and arrays (a code's scope
// is one) more than kMaxIdDepth levels deep, found without recursion.
bool NestedTooDeep(const bson_iter_t& it) {
  // On the stack: bson_iter_t asks for more alignment than the heap gives.
  struct Level {
    bson_iter_t children;
  } open[kMaxIdDepth];
  int depth = 0;
  auto enter = [&open, &depth](const bson_iter_t& value) {
    bson_iter_t child;
    if (BSON_ITER_HOLDS_DOCUMENT(&value) || BSON_ITER_HOLDS_ARRAY(&value)) {
      if (!bson_iter_recurse(&value, &child)) return true;
    } else if (BSON_ITER_HOLDS_CODEWSCOPE(&value)) {
      uint32_t length = 0, scope_length = 0;
      const uint8_t* scope_data = nullptr;
      bson_iter_codewscope(&value, &length, &scope_length, &scope_data);
      bson_t scope;
      if (scope_data == nullptr ||
          !bson_init_static(&scope, scope_data, scope_length) ||
          !bson_iter_init(&child, &scope)) {
        return true;
      }
    } else {
      return true;
    }
    if (depth == kMaxIdDepth) return false;
    open[depth++].children = child;
    return true;
  };
  if (!enter(it)) return true;
  while (depth > 0) {
    if (!bson_iter_next(&open[depth - 1].children)) {
      depth--;
    } else if (!enter(open[depth - 1].children)) {
      return true;
    }
  }
  return false;
}

void AppendCleanValue(bson_t* out, const char* key, const bson_iter_t& it);

// The elements under `children`, each key and text made valid UTF-8.
void AppendCleanElements(bson_t* out, bson_iter_t* children) {
  while (bson_iter_next(children)) {
    AppendCleanValue(out, ValidUtf8(bson_iter_key(children)).c_str(),
                     *children);
  }
}

// The value under `it`, every text in it valid UTF-8 (ValidUtf8): the JSON
// writer gives up on a whole document for one odd byte. Recursive, so only
// for a value no deeper than kMaxIdDepth.
void AppendCleanValue(bson_t* out, const char* key, const bson_iter_t& it) {
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_UTF8: {
      uint32_t length = 0;
      const char* text = bson_iter_utf8(&it, &length);
      AppendText(out, key, std::string_view(text, length));
      return;
    }
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY: {
      const bool array = BSON_ITER_HOLDS_ARRAY(&it);
      bson_iter_t children;
      if (!bson_iter_recurse(&it, &children)) break;
      bson_t nested;
      if (array) {
        bson_append_array_begin(out, key, -1, &nested);
      } else {
        bson_append_document_begin(out, key, -1, &nested);
      }
      AppendCleanElements(&nested, &children);
      if (array) {
        bson_append_array_end(out, &nested);
      } else {
        bson_append_document_end(out, &nested);
      }
      return;
    }
    case BSON_TYPE_REGEX: {
      const char* options = nullptr;
      const char* pattern = bson_iter_regex(&it, &options);
      bson_append_regex(out, key, -1, ValidUtf8(pattern).c_str(),
                        ValidUtf8(options != nullptr ? options : "").c_str());
      return;
    }
    case BSON_TYPE_CODE: {
      uint32_t length = 0;
      const char* code = bson_iter_code(&it, &length);
      bson_append_code(out, key, -1,
                       ValidUtf8(std::string_view(code, length)).c_str());
      return;
    }
    case BSON_TYPE_SYMBOL: {
      uint32_t length = 0;
      const char* symbol = bson_iter_symbol(&it, &length);
      const std::string valid = ValidUtf8(std::string_view(symbol, length));
      bson_append_symbol(out, key, -1, valid.data(),
                         static_cast<int>(valid.size()));
      return;
    }
    case BSON_TYPE_CODEWSCOPE: {
      uint32_t length = 0, scope_length = 0;
      const uint8_t* scope_data = nullptr;
      const char* code =
          bson_iter_codewscope(&it, &length, &scope_length, &scope_data);
      bson_t scope;
      bson_iter_t children;
      if (scope_data == nullptr ||
          !bson_init_static(&scope, scope_data, scope_length) ||
          !bson_iter_init(&children, &scope)) {
        break;
      }
      StackDocument clean_scope;
      AppendCleanElements(clean_scope.get(), &children);
      bson_append_code_with_scope(
          out, key, -1, ValidUtf8(std::string_view(code, length)).c_str(),
          clean_scope.get());
      return;
    }
    case BSON_TYPE_DBPOINTER: {
      uint32_t length = 0;
      const char* collection = nullptr;
      const bson_oid_t* oid = nullptr;
      bson_iter_dbpointer(&it, &length, &collection, &oid);
      bson_append_dbpointer(
          out, key, -1, ValidUtf8(std::string_view(collection, length)).c_str(),
          oid);
      return;
    }
    default:
      if (bson_append_iter(out, key, -1, &it)) return;
      break;
  }
  bson_append_null(out, key, -1);
}

// `id` holds the bytes of {"_id": value} (store/document_id.h): shown as
// it is, its texts made valid UTF-8, unless it is nested too deep.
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
  if (NestedTooDeep(it)) {
    AppendText(document, key, kTooDeepId);
    return;
  }
  AppendCleanValue(document, key, it);
}

void AppendProcess(bson_t* report, const ReportSetting& setting) {
  bson_t process;
  bson_append_document_begin(report, "process", -1, &process);
  bson_append_int64(&process, "pid", -1, setting.process_id);
  AppendText(&process, "host", setting.host);
  bson_append_document_end(report, &process);
}

void AppendPhase(bson_t* report, const RunTally* tally) {
  if (tally == nullptr || tally->phase().empty()) {
    bson_append_null(report, "phase", -1);
    return;
  }
  bson_t phase;
  bson_append_document_begin(report, "phase", -1, &phase);
  AppendText(&phase, "name", tally->phase());
  AppendCount(&phase, "done", tally->phase_done());
  if (tally->phase_total() > 0) {
    AppendCount(&phase, "total", tally->phase_total());
  } else {
    bson_append_null(&phase, "total", -1);
  }
  bson_append_document_end(report, &phase);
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
  // A verification sends no insert: a batch size means nothing to it.
  if (!given.verify) AppendCount(&options, "batchSize", given.batch_size);
  AppendText(&options, "report", given.report_path);
  bson_append_bool(&options, "verify", -1, given.verify);
  bson_append_bool(&options, "resume", -1, given.resume);
  bson_append_document_end(report, &options);
}

void AppendCounts(bson_t* report, const ReportSetting& setting,
                  const RunTally* tally, bool ended) {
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

  // A verification writes nothing, and its own section gives the figures
  // per new collection; a dry run only counts what it would insert.
  const bool verify = setting.options.verify;
  const bool dry_run = setting.options.dry_run;
  if (!verify) {
    bson_append_array_begin(report, "newCollections", -1, &list);
    for (size_t i = 0; tally != nullptr && i < kNewCollections.size(); i++) {
      const WriteTally* write = tally->FindWrite(kNewCollections[i]);
      bson_t entry;
      bson_append_document_begin(&list, std::to_string(i).c_str(), -1, &entry);
      AppendText(&entry, "collection", kNewCollections[i]);
      if (dry_run) {
        AppendCount(&entry, "wouldInsert", write ? write->written : 0);
        AppendCount(&entry, "wouldFail", write ? write->failed : 0);
        bson_append_document_end(&list, &entry);
        continue;
      }
      // Once the run has ended, what was in flight may be stored: a second
      // signal ended the process before its reply was settled.
      const size_t in_flight = write && ended ? write->in_flight : 0;
      AppendCount(&entry, "attempted",
                  write ? write->attempted + in_flight : 0);
      AppendCount(&entry, "written", write ? write->written : 0);
      AppendCount(&entry, "failed", write ? write->failed : 0);
      AppendCount(&entry, "unknown", write ? write->unknown + in_flight : 0);
      bson_append_document_end(&list, &entry);
    }
    bson_append_array_end(report, &list);
  }

  const char* credits = dry_run ? "creditsToRefund" : "creditsRefunded";
  if (tally == nullptr) {
    bson_append_null(report, "ordersPerState", -1);
    bson_append_null(report, "keysTooShort", -1);
    if (!verify) bson_append_null(report, credits, -1);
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
  if (!verify) AppendWide(report, credits, tally->credits_refunded);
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

void AppendReportTextOrNull(bson_t* document, const char* key,
                            std::string_view text, bool present) {
  AppendTextOrNull(document, key, text, present);
}

void AppendReportCount(bson_t* document, const char* key, size_t count) {
  AppendCount(document, key, count);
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

namespace {

// libbson, where NULs are allowed, also takes "\xc0\x80" for one; no
// strict UTF-8 holds it (0xC0 and 0xC1 only ever begin overlong forms),
// and a JSON reader refuses it.
bool StrictUtf8(const char* text, size_t length) {
  if (!bson_utf8_validate(text, length, true)) return false;
  for (size_t i = 0; i < length; i++) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == 0xC0 || byte == 0xC1) return false;
  }
  return true;
}

}  // namespace

std::string ValidUtf8(std::string_view text) {
  if (StrictUtf8(text.data(), text.size())) return std::string(text);
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    // The longest valid sequence that starts here, if any.
    size_t width = 0;
    for (size_t w = 1; w <= 4 && i + w <= text.size(); w++) {
      if (StrictUtf8(text.data() + i, w)) {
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

namespace {

std::string Compose(const ReportSetting& setting, const ReportState& state,
                    const RunTally* tally) {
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
  AppendProcess(report, setting);
  AppendPhase(report, tally);
  AppendProgram(report, setting);
  AppendConfiguration(report, setting, state);
  AppendCounts(report, setting, tally, !running);

  if (tally != nullptr && tally->keeps_failures() && !running) {
    bson_t failures;
    bson_append_array_begin(report, "failures", -1, &failures);
    for (size_t i = 0; i < tally->failures().size(); i++) {
      AppendFailure(&failures, i, tally->failures()[i]);
    }
    bson_append_array_end(report, &failures);
  } else {
    bson_append_null(report, "failures", -1);
  }
  if (state.verification != nullptr) {
    AppendVerificationSection(report, *state.verification);
  }
  if (state.resume != nullptr) AppendResumeSection(report, *state.resume);

  size_t length = 0;
  char* json = bson_as_relaxed_extended_json(report, &length);
  if (json == nullptr) return {};
  std::string text(json, length);
  bson_free(json);
  return text + "\n";
}

}  // namespace

std::string ComposeRunReport(const ReportSetting& setting,
                             const ReportState& state, const RunTally* tally) {
  // Every text is valid UTF-8 and every _id's nesting bounded, so the
  // writer takes whatever the run met.
  return Compose(setting, state, tally);
}

Status RunReport::Start(const std::string& path, ReportSetting setting,
                        std::unique_ptr<RunReport>* report,
                        int64_t (*clock)()) {
  const bool own_thread = clock == nullptr;
  if (clock == nullptr) clock = MonotonicNanoseconds;
  std::unique_ptr<ReportFile> file;
  if (Status claimed = ReportFile::Claim(path, &file); !claimed.ok()) {
    return claimed;
  }
  const int64_t now = clock();
  if (Status written =
          file->Write(ComposeRunReport(setting, ReportState{}, nullptr));
      !written.ok()) {
    return written;
  }
  report->reset(new RunReport(std::move(file), std::move(setting), clock, now));
  (*report)->replace_on_thread_ = own_thread;
  return Status::Ok();
}

RunReport::RunReport(std::unique_ptr<ReportFile> file, ReportSetting setting,
                     int64_t (*clock)(), int64_t started)
    : file_(std::move(file)),
      setting_(std::move(setting)),
      clock_(clock),
      pace_(started) {}

RunReport::~RunReport() {
  StopReplacing();
  if (followed_ != nullptr) followed_->RemoveListener(this);
}

void RunReport::Follow(RunTally* tally) {
  std::lock_guard<std::mutex> lock(mutex_);
  followed_ = tally;
  tally->AddListener(this);
  if (!replace_on_thread_) return;
  try {
    replacer_ = std::thread([this] { ReplaceWhileRunning(); });
  } catch (const std::system_error&) {
    // No thread to spare: the running report stays as it was written, and
    // the ends still write theirs.
  }
}

void RunReport::TallyChanged() {
  std::lock_guard<std::mutex> lock(mutex_);
  counts_.CopyCountsFrom(*followed_);
  counted_ = true;
  pace_.ChangedAt(clock_());
}

void RunReport::ReplaceIfDue() {
  std::unique_lock<std::mutex> lock(mutex_);
  const int64_t now = clock_();
  if (ended_.load() || !pace_.DueAt(now)) return;
  const std::string text = ComposeRunReport(setting_, ReportState{}, &counts_);
  pace_.WrittenAt(now);
  lock.unlock();
  // A replace that fails is tried again at the next change; only the final
  // report's failure is told. An end that came first wins.
  std::lock_guard<std::mutex> file_lock(file_mutex_);
  if (!ended_.load()) file_->Write(text);
}

void RunReport::ReplaceWhileRunning() {
  // Changes are not signalled (a run makes one per document): with none
  // waiting, the thread looks again a quarter of the interval later.
  constexpr int64_t kIdleLook = ReplacePace::kInterval / 4;
  while (true) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      const int64_t wait = pace_.WaitFrom(clock_(), kIdleLook);
      wake_.wait_for(lock, std::chrono::nanoseconds(wait),
                     [this] { return stop_replacing_; });
      if (stop_replacing_ || ended_.load()) return;
    }
    ReplaceIfDue();
  }
}

void RunReport::StopReplacing() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_replacing_ = true;
  }
  wake_.notify_all();
  if (replacer_.joinable() &&
      replacer_.get_id() != std::this_thread::get_id()) {
    replacer_.join();
  }
}

Status RunReport::EndLocked(ReportState state, const RunTally* tally) {
  // Under file_mutex_: a replace under way has finished, and none follows.
  if (ended_.exchange(true)) return Status::Ok();
  if (state.ended_ms == 0) state.ended_ms = NowInstant().UnixMillis();
  PauseIfTestAsks("final report");
  Status written = file_->Write(ComposeRunReport(setting_, state, tally));
  if (written.ok()) recorded_exit_status_.store(state.exit_status);
  return written;
}

Status RunReport::End(ReportState state, const RunTally* tally) {
  StopReplacing();
  std::lock_guard<std::mutex> file_lock(file_mutex_);
  return EndLocked(std::move(state), tally);
}

Status RunReport::EndElsewhere(ReportState state, int timeout_ms) {
  struct Outcome {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Status> status;
  };
  auto outcome = std::make_shared<Outcome>();
  // On a thread of its own, so that neither a write stuck in the file
  // system nor the run's thread holding a lock can keep the process from
  // ending. An end under way elsewhere holds the file's lock until it has
  // written; this one then finds the report ended, and leaves it so.
  auto write = [this, outcome, state = std::move(state)]() mutable {
    Status status = Status::Ok();
    {
      std::unique_lock<std::mutex> file_lock(file_mutex_);
      RunTally counts;
      bool counted = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        counted = counted_;
        if (counted) counts.CopyCountsFrom(counts_);
      }
      status = EndLocked(std::move(state), counted ? &counts : nullptr);
    }
    std::lock_guard<std::mutex> lock(outcome->mutex);
    outcome->status = std::move(status);
    outcome->done.notify_all();
  };
  try {
    std::thread(std::move(write)).detach();
  } catch (const std::system_error&) {
    return Status::Failure("cannot write the report " + path() +
                           ": no thread to write it on");
  }
  std::unique_lock<std::mutex> lock(outcome->mutex);
  if (!outcome->done.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                              [&] { return outcome->status.has_value(); })) {
    return Status::Failure("cannot write the report " + path() +
                           ": not written within " +
                           std::to_string(timeout_ms) + " ms");
  }
  return *outcome->status;
}
