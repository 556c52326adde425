// RunTally counts what the run has done: documents read and undecodable per
// old collection, keys too short to migrate, and per new collection the
// documents handed over, written and failed; and the current phase with its
// progress. The progress line, the closing summary, the dry-run report and
// the run report read it; the reads and the writer keep it. When asked, it
// also keeps every failure with the document it concerns, for the run
// report. Nothing here touches output.
#ifndef CREDIT_MIGRATE_BASE_RUN_TALLY_H_
#define CREDIT_MIGRATE_BASE_RUN_TALLY_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Told of every change, so that a display can redraw or a report be
// replaced; each decides how often.
class TallyListener {
 public:
  virtual void TallyChanged() = 0;

 protected:
  ~TallyListener() = default;
};

struct ReadTally {
  std::string collection;
  size_t documents = 0;
  size_t undecodable = 0;
  // The read stopped on a failure; the documents before it stand.
  bool failed = false;
  std::string failure;  // its text
  // Read again from the start (RunTally::CountReadAgain): its decoding
  // failures were logged and kept by the read before, and are counted
  // now but not told twice.
  bool failures_told = false;
};

struct StateTally {
  std::string state;
  size_t orders = 0;
};

// attempted = written + failed + unknown. Failed: refused by the server,
// or never sent. Unknown: sent, its reply lost, and not found stored (or
// no look-up could be made): it may be stored. In flight: handed to a send
// that has not settled yet; not attempted until it has.
struct WriteTally {
  std::string collection;
  size_t attempted = 0;
  size_t written = 0;
  size_t failed = 0;
  size_t unknown = 0;
  size_t in_flight = 0;
};

// One logged failure and the document it concerns. An _id is held as the
// bytes of a one-element BSON document {"_id": value} (empty for none), so
// that it can be carried here without the driver and shown as it is.
struct FailureRecord {
  std::string line;  // the log line's text, without its stamp
  std::string collection;
  std::string document_id;
  // Where a new document came from: the old collection and document, or
  // for a bank balance, which comes from no one document, its Discord ID.
  std::string source_collection;
  std::string source_id;
  std::string discord_id;
  // The insert was sent and its reply lost, and no look-up found it
  // stored: it may be stored all the same.
  bool outcome_unknown = false;
};

class RunTally {
 public:
  void AddListener(TallyListener* listener) { listeners_.push_back(listener); }
  void RemoveListener(TallyListener* listener) {
    std::erase(listeners_, listener);
  }

  // A new phase ("reading keys", "migrating orders", ...); `total` is 0
  // when not known in advance.
  void BeginPhase(std::string name, size_t total) {
    if (phase_held_) return;
    phase_ = std::move(name);
    phase_done_ = 0;
    phase_total_ = total;
    Changed();
  }
  void AdvancePhase(size_t steps = 1) {
    if (phase_held_) return;
    phase_done_ += steps;
    Changed();
  }
  // While held, phases neither begin nor advance: for a caller that runs
  // the migrations only for the records they build, under a phase of its own.
  void HoldPhase(bool held) { phase_held_ = held; }
  // The holder's own progress, held or not.
  void AdvanceOwnPhase(size_t steps = 1) {
    phase_done_ += steps;
    Changed();
  }
  const std::string& phase() const { return phase_; }
  size_t phase_done() const { return phase_done_; }
  size_t phase_total() const { return phase_total_; }

  ReadTally& Read(std::string_view collection) {
    return Find(&reads_, collection);
  }
  WriteTally& Write(std::string_view collection) {
    return Find(&writes_, collection);
  }
  // Null when the collection has not come up.
  const ReadTally* FindRead(std::string_view collection) const {
    return FindIn(reads_, collection);
  }
  const WriteTally* FindWrite(std::string_view collection) const {
    return FindIn(writes_, collection);
  }
  const std::vector<ReadTally>& reads() const { return reads_; }
  const std::vector<WriteTally>& writes() const { return writes_; }

  size_t keys_too_short = 0;

  // An old collection read again from the start by a pass whose counts
  // are the ones that stand (a resume's inserts): its read's counts start
  // over, its decoding failures are not told again.
  void CountReadAgain(std::string_view collection) {
    ReadTally& read = Read(collection);
    read = ReadTally{};
    read.collection = collection;
    read.failures_told = true;
  }
  // The orders per state start over, for the same pass.
  void ClearOrderStates() { order_states_.clear(); }

  // New orders per state, in the order the states first came up.
  StateTally& OrderState(std::string_view state) {
    for (StateTally& tally : order_states_) {
      if (tally.state == state) return tally;
    }
    return order_states_.emplace_back(StateTally{std::string(state)});
  }
  const std::vector<StateTally>& order_states() const { return order_states_; }

  // Ledger entries handed over as bank records, their credits summed (wide,
  // as many 64-bit balances can add up beyond 64 bits), and those whose sum
  // left the 64-bit range.
  size_t bank_records = 0;
  __int128 bank_credits = 0;
  size_t bank_out_of_range = 0;
  // Credits of the bank records written (would be written, in a dry run).
  __int128 credits_refunded = 0;

  // A second read of old collections that were read and logged already (a
  // verification naming its differences): their decoding failures and a
  // failed read are counted, not logged again.
  void SilenceReadLines() { read_lines_silenced_ = true; }
  bool read_lines_silenced() const { return read_lines_silenced_; }

  // Failures are kept only for a run that reports them.
  void KeepFailures() { keep_failures_ = true; }
  bool keeps_failures() const { return keep_failures_; }
  void NoteFailure(FailureRecord failure) {
    if (keep_failures_) failures_.push_back(std::move(failure));
  }
  const std::vector<FailureRecord>& failures() const { return failures_; }

  void Changed() {
    for (TallyListener* listener : listeners_) listener->TallyChanged();
  }

  // Takes every figure of `other`, its phase included; not its failures
  // nor its listeners.
  void CopyCountsFrom(const RunTally& other) {
    phase_ = other.phase_;
    phase_done_ = other.phase_done_;
    phase_total_ = other.phase_total_;
    reads_ = other.reads_;
    writes_ = other.writes_;
    order_states_ = other.order_states_;
    keys_too_short = other.keys_too_short;
    bank_records = other.bank_records;
    bank_credits = other.bank_credits;
    bank_out_of_range = other.bank_out_of_range;
    credits_refunded = other.credits_refunded;
  }

 private:
  // A handful of collections: a list keeps them in the order first seen.
  template <typename Tally>
  static Tally& Find(std::vector<Tally>* tallies, std::string_view name) {
    for (Tally& tally : *tallies) {
      if (tally.collection == name) return tally;
    }
    Tally& tally = tallies->emplace_back();
    tally.collection = name;
    return tally;
  }

  template <typename Tally>
  static const Tally* FindIn(const std::vector<Tally>& tallies,
                             std::string_view name) {
    for (const Tally& tally : tallies) {
      if (tally.collection == name) return &tally;
    }
    return nullptr;
  }

  std::vector<TallyListener*> listeners_;
  std::string phase_;
  bool phase_held_ = false;
  size_t phase_done_ = 0;
  size_t phase_total_ = 0;
  std::vector<ReadTally> reads_;
  std::vector<WriteTally> writes_;
  std::vector<StateTally> order_states_;
  bool keep_failures_ = false;
  bool read_lines_silenced_ = false;
  std::vector<FailureRecord> failures_;
};

#endif  // CREDIT_MIGRATE_BASE_RUN_TALLY_H_
