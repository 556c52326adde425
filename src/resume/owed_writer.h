// OwedWriter is the writer a resume hands to the migrations when it reads
// the old collections again to insert what is missing: each record they
// build, stamped and given a fresh _id as a run's, is tested against what
// its collection is owed (verify/owed_documents.h), and only those owed go
// on to the run's writer, in the order the migrations hand them over
// (keys; then customers and orders; then bank balances), with the
// failure labels and origins a run gives them. The migrations' own lines
// ("Migrating", "Refunding", a bank sum out of range) are not logged: the
// comparison ran the same migrations and the resume has lines of its own.
//
// Bank balances sum every order of a user: once a read of the old orders
// has failed, none is passed on, as a sum of part of them is no balance.
#ifndef CREDIT_MIGRATE_RESUME_OWED_WRITER_H_
#define CREDIT_MIGRATE_RESUME_OWED_WRITER_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "migrate/record_writer.h"
#include "verify/owed_documents.h"

struct OwedCollection {
  std::string collection;
  OwedDocuments owed;
};

class OwedWriter final : public RecordWriter {
 public:
  // `owed` and `target` must outlive the writer; `target` keeps the same
  // tally.
  OwedWriter(RunTally* tally, std::vector<OwedCollection>* owed,
             RecordWriter* target)
      : RecordWriter(tally), owed_(owed), target_(target) {}

  // Ends one migration's records, or one collection's: the run's writer
  // sends what it holds, as for a run.
  void Flush() override { target_->Flush(); }
  void CollectionDone(const Collection& collection) override {
    target_->CollectionDone(collection);
  }

 private:
  void Take(const Collection& collection, BsonDocument document,
            std::string_view failure_label, RecordTrace trace) override;
  void Note(std::string, std::unique_ptr<FailureRecord>) override {}
  void NoteOpening(std::string) override {}
  // A read's check point before a stop settles what the run's writer
  // knows, as a run's does.
  void SettleBeforeStop() override { target_->SettlePassedOn(); }

  std::vector<OwedCollection>* const owed_;
  RecordWriter* const target_;
};

#endif  // CREDIT_MIGRATE_RESUME_OWED_WRITER_H_
