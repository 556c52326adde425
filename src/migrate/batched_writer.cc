#include "migrate/batched_writer.h"

#include <algorithm>

#include "connection/client.h"
#include "store/insert_documents.h"
#include "store/write_limits.h"

namespace {

// Holding more than one command can carry only costs memory: a collection
// that holds this many bytes goes out whatever its count.
constexpr size_t kHeldBytesLimit = WriteLimits{}.max_document_bytes;

}  // namespace

BatchedWriter::Held& BatchedWriter::HeldFor(const Collection& collection,
                                            size_t* index) {
  for (size_t i = 0; i < held_.size(); ++i) {
    if (held_[i].collection.database == collection.database &&
        held_[i].collection.name == collection.name) {
      *index = i;
      return held_[i];
    }
  }
  *index = held_.size();
  return held_.emplace_back(Held{collection, DocumentBatch(collection.name)});
}

CommandSizer& BatchedWriter::SizerFor(const Collection& collection) {
  for (Sizing& sizing : sizers_) {
    if (sizing.database == collection.database &&
        sizing.collection == collection.name) {
      return sizing.sizer;
    }
  }
  return sizers_
      .emplace_back(Sizing{collection.database, collection.name,
                           CommandSizer(batch_size_)})
      .sizer;
}

void BatchedWriter::Take(const Collection& collection, BsonDocument document,
                         std::string_view failure_label, RecordTrace trace) {
  size_t index = 0;
  Held& held = HeldFor(collection, &index);
  if (held.documents.size() == 0) {
    // Documents of one collection are much of a size: room for a batch of
    // this one's size, and a quarter more, within what a batch may hold.
    size_t expected = std::min(kHeldBytesLimit + document->len,
                               batch_size_ * document->len / 4 * 5);
    held.documents.Reserve(batch_size_, expected);
  }
  held.documents.Append(*document);
  waiting_.push_back(
      Waiting{index, failure_label, std::move(trace), {}, false});
  if (held.documents.size() >= batch_size_ ||
      held.documents.bytes() >= kHeldBytesLimit) {
    Flush();
  }
}

void BatchedWriter::Note(std::string joined,
                         std::unique_ptr<FailureRecord> failure) {
  if (waiting_.empty()) {
    WriteNote(joined, std::move(failure));
    return;
  }
  RecordTrace trace;
  trace.failure = std::move(failure);
  waiting_.push_back(Waiting{0, {}, std::move(trace), std::move(joined), true});
}

void BatchedWriter::Flush() {
  // Collections go out in the order of their first waiting record.
  std::vector<size_t> order;
  std::vector<bool> listed(held_.size(), false);
  for (const Waiting& waiting : waiting_) {
    if (!waiting.is_note && !listed[waiting.held]) {
      listed[waiting.held] = true;
      order.push_back(waiting.held);
    }
  }
  std::vector<std::vector<InsertOutcome>> outcomes(held_.size());
  for (size_t index : order) {
    // A lost deployment stops the run at this flush's end: nothing more
    // goes out, and the records without an outcome were not sent.
    if (held_[index].collection.database->client->DeploymentLost(
            Access::kWrite)) {
      break;
    }
    Held& held = held_[index];
    MarkInFlight(held.collection, held.documents.size());
    outcomes[index] = InsertDocuments(held.collection, held.documents,
                                      &SizerFor(held.collection));
    // Sent: only the outcomes are needed from here on.
    held.documents.Release();
  }

  for (size_t index : order)
    tally().Write(held_[index].collection.name).in_flight = 0;
  std::vector<size_t> next(held_.size(), 0);
  while (!waiting_.empty()) {
    Waiting waiting = std::move(waiting_.front());
    waiting_.pop_front();
    if (waiting.is_note) {
      WriteNote(waiting.note, std::move(waiting.trace.failure));
    } else if (next[waiting.held] == outcomes[waiting.held].size()) {
      // Not sent: the deployment was lost, and the run stops below.
      waiting_.clear();
    } else {
      Settle(held_[waiting.held].collection,
             outcomes[waiting.held][next[waiting.held]++],
             waiting.failure_label, std::move(waiting.trace));
    }
  }
  // Every record sent is settled and logged: where an interrupted run stops.
  if (!order.empty()) SendCompleted(held_[order.back()].collection);
  // The collections are the migration's own: none is kept past a flush.
  held_.clear();
}
