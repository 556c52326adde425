// RecordWriter is where the migrations hand their new records, in order,
// and how they are written is the writer's business: one insert per record
// (SingleInsertWriter, the default), or another mode that keeps the same
// outcome. Whatever the mode, each record's failure is logged as its label
// and the failure text, in the order the records were handed over, and the
// migrations' own lines among them go through Log so that they keep their
// place. The writer also keeps the write counts of the run's tally.
//
// A migration hands records over while its old collection is still being
// read, but its opening line ("Migrating N keys") can only be written once
// the read has ended, and comes before the lines of every outcome: from
// HoldLines to Open, the lines that would be written are held, in order
// (only failures write lines, so few are).
#ifndef CREDIT_MIGRATE_MIGRATE_RECORD_WRITER_H_
#define CREDIT_MIGRATE_MIGRATE_RECORD_WRITER_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "base/instant.h"
#include "base/log.h"
#include "base/run_tally.h"
#include "base/status.h"
#include "connection/lost_deployment.h"
#include "store/database.h"
#include "store/encode_record.h"
#include "store/insert_documents.h"
#include "wire/bson_owner.h"

// Where a record came from, for the run report's account of its failure:
// the old collection and the old document's _id (store/document_id.h, ""
// when the read kept none), and the Discord ID of a bank record, which
// comes from no one document. `credits` is a bank record's balance.
struct RecordOrigin {
  std::string_view old_collection;
  std::string_view old_id;
  std::string_view discord_id;
  int64_t credits = 0;
};

// Ends the line of a record whose insert was sent and whose reply was
// lost, when no look-up found it stored: it is not known to have failed.
inline constexpr const char* kUnknownOutcomeClause =
    "(outcome unknown: it may be stored)";

// What settling one record needs besides its outcome.
struct RecordTrace {
  int64_t credits = 0;
  // The failure to keep, less its line; null unless the tally keeps them.
  std::unique_ptr<FailureRecord> failure;
};

class RecordWriter {
 public:
  explicit RecordWriter(RunTally* tally) : tally_(tally) {}
  virtual ~RecordWriter() = default;
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  // Stamps the record (two clock readings, CreatedAt first), encodes it
  // with a fresh _id first and hands it on. `failure_label` must outlive
  // the writer (the migrations pass literals).
  template <typename Record>
  void InsertRecord(const Collection& collection, Record record,
                    std::string_view failure_label,
                    const RecordOrigin& origin = {}) {
    record.CreatedAt = NowInstant();
    record.UpdatedAt = NowInstant();
    InsertEncoded(collection, EncodeRecord(record), failure_label, origin);
  }

  // A record encoded and stamped already, without an _id: given a fresh
  // one first and handed on as InsertRecord hands a record on.
  void InsertEncoded(const Collection& collection, const BsonDocument& encoded,
                     std::string_view failure_label,
                     const RecordOrigin& origin = {}) {
    IdentifiedDocument identified = EnsureDocumentId(*encoded.get());
    Take(collection, std::move(identified.document), failure_label,
         TraceOf(collection, identified.id.get(), origin));
  }

  // A record as another writer took it (its Take's arguments), handed on
  // here as if it had come here: for a writer that passes some of the
  // migrations' records on to another (a resume's inserts).
  void PassOn(const Collection& collection, BsonDocument document,
              std::string_view failure_label, RecordTrace trace) {
    Take(collection, std::move(document), failure_label, std::move(trace));
  }
  // The passing writer's check point before a stop: every outcome known
  // here is settled, as at this writer's own.
  void SettlePassedOn() { SettleBeforeStop(); }

  // A migration's own log line, written in its place among the outcomes.
  template <typename... Operands>
  void Log(const Operands&... operands) {
    Note(JoinLogOperands(operands...), nullptr);
  }

  // A migration's own failure line about a record of `collection` that is
  // not handed over, told by its Discord ID; written as Log writes.
  template <typename... Operands>
  void LogFailure(const Collection& collection, std::string_view discord_id,
                  const Operands&... operands) {
    Note(JoinLogOperands(operands...),
         TraceOf(collection, {}, RecordOrigin{{}, {}, discord_id}).failure);
  }

  // Writes whatever is still held back; called once the records are done.
  virtual void Flush() {}
  // No more records of `collection` follow: a writer that holds some may
  // write them now rather than at Flush.
  virtual void CollectionDone(const Collection&) {}

  // From now on the lines that would be written wait for Open.
  void HoldLines() { holding_ = true; }
  // A migration's opening line, written ahead of every line held back,
  // which follow it; then lines are written as they come again.
  template <typename... Operands>
  void Open(const Operands&... operands) {
    NoteOpening(JoinLogOperands(operands...));
    WriteHeldLines();
  }
  // A check point, once an operation of `access` on `collection` has
  // ended: a run that a signal asked to stop ends here
  // (base/interruption.h), as does one whose deployment is lost
  // (migrate/lost_deployment_stop.h) unless `signal_only`. Before the line
  // that says where it stopped, every outcome known is settled and every
  // held line written, whether or not its migration has opened them yet.
  void StopHereIfAsked(const Collection& collection, Access access,
                       bool signal_only = false);

  // True while every record handed over has been written.
  bool clean() const { return clean_; }
  RunTally& tally() { return *tally_; }

 protected:
  virtual void Take(const Collection& collection, BsonDocument document,
                    std::string_view failure_label, RecordTrace trace) = 0;
  // `failure`, when given, is kept once the line is written.
  virtual void Note(std::string joined,
                    std::unique_ptr<FailureRecord> failure) = 0;
  // The opening line of Open, which goes ahead of everything held.
  virtual void NoteOpening(std::string joined) { LogJoined(joined); }
  // For a run that stops at a check point: settles every record whose
  // outcome is known; records not sent by then stay unattempted.
  virtual void SettleBeforeStop() {}

  // Records of `collection` handed to a send and not settled yet: should
  // the process end at once, they are of unknown outcome. Settle's caller
  // takes each record off the count before settling it.
  void MarkInFlight(const Collection& collection, size_t count);

  // One record's outcome, reported by every writer through here, in order:
  // counted, and logged when it failed (with kUnknownOutcomeClause when it
  // may be stored).
  void Settle(const Collection& collection, const InsertOutcome& outcome,
              std::string_view failure_label, RecordTrace trace);

  // Writes a noted line now (or holds it, between HoldLines and Open),
  // keeping its failure when it has one.
  void WriteNote(const std::string& joined,
                 std::unique_ptr<FailureRecord> failure);

  // Every writer calls this once a send to `collection` has completed and
  // the outcomes it could settle are settled: the point where an
  // interrupted run stops (StopHereIfAsked), with nothing sent left
  // unreported.
  void SendCompleted(const Collection& collection) {
    StopHereIfAsked(collection, Access::kWrite);
  }

 private:
  RecordTrace TraceOf(const Collection& collection, const bson_value_t& id,
                      const RecordOrigin& origin) const;

  // Writes the held lines, and from now on lines as they come.
  void WriteHeldLines();

  // A line held back, and its failure.
  struct HeldLine {
    std::string line;
    std::unique_ptr<FailureRecord> failure;
  };

  RunTally* const tally_;
  bool clean_ = true;
  bool holding_ = false;
  std::deque<HeldLine> held_lines_;
};

// Today's mode: one insert command per record, its line logged at once.
class SingleInsertWriter final : public RecordWriter {
 public:
  using RecordWriter::RecordWriter;

 private:
  void Take(const Collection& collection, BsonDocument document,
            std::string_view failure_label, RecordTrace trace) override;
  void Note(std::string joined,
            std::unique_ptr<FailureRecord> failure) override;
};

#endif  // CREDIT_MIGRATE_MIGRATE_RECORD_WRITER_H_
