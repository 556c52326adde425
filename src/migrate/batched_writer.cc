#include "migrate/batched_writer.h"

#include <algorithm>
#include <utility>

#include "store/write_limits.h"

namespace {

// Holding more than one command can carry only costs memory: a collection
// that holds this many bytes goes out whatever its count.
constexpr size_t kHeldBytesLimit = WriteLimits{}.max_document_bytes;

}  // namespace

size_t BatchedWriter::PendingFor(const Collection& collection) {
  for (size_t i = 0; i < pending_.size(); ++i) {
    if (pending_[i]->collection.database == collection.database &&
        pending_[i]->collection.name == collection.name) {
      return i;
    }
  }
  pending_.push_back(
      std::make_unique<Pending>(Pending{collection,
                                        CommandSizer(batch_size_),
                                        DocumentBatch(collection.name),
                                        {},
                                        {}}));
  return pending_.size() - 1;
}

uint16_t BatchedWriter::LabelFor(std::string_view label) {
  for (size_t i = 0; i < labels_.size(); ++i) {
    if (labels_[i] == label) return static_cast<uint16_t>(i);
  }
  labels_.push_back(label);
  return static_cast<uint16_t>(labels_.size() - 1);
}

void BatchedWriter::Take(const Collection& collection, BsonDocument document,
                         std::string_view failure_label, RecordTrace trace) {
  const size_t index = PendingFor(collection);
  Pending& pending = *pending_[index];
  DocumentBatch& held = pending.documents;
  if (held.size() == 0) {
    // Documents of one collection are much of a size: room for a batch of
    // this one's size, and a quarter more, within what a batch may hold.
    size_t expected = std::min(kHeldBytesLimit + document->len,
                               batch_size_ * document->len / 4 * 5);
    held.Reserve(batch_size_, expected);
  }
  if (trace.credits != 0 || trace.failure != nullptr) {
    pending.held_traces.emplace_back(pending.sent + held.size(),
                                     std::move(trace));
  }
  held.Append(*document);

  const uint16_t label = LabelFor(failure_label);
  if (!turns_.empty() && turns_.back().pending == index &&
      turns_.back().label == label && turns_.back().count < UINT32_MAX) {
    turns_.back().count++;
  } else {
    turns_.push_back(Turn{static_cast<uint16_t>(index), label, 1});
  }
  waiting_++;

  if (held.size() >= batch_size_ || held.bytes() >= kHeldBytesLimit) {
    SendAndSettle(index);
  }
  // The oldest waiting record is held (SettleInOrder stops there): its
  // collection goes out early rather than let the wait grow.
  while (WaitTooLong()) SendAndSettle(turns_.front().pending);
}

bool BatchedWriter::WaitTooLong() const {
  return !turns_.empty() &&
         (waiting_ > kWaitingBatches * batch_size_ ||
          turns_.size() > kTurnsPerBatch * batch_size_ || kept_ > batch_size_);
}

void BatchedWriter::Note(std::string joined,
                         std::unique_ptr<FailureRecord> failure) {
  if (turns_.empty()) {
    WriteNote(joined, std::move(failure));
    return;
  }
  lines_.push_back(Line{std::move(joined), std::move(failure)});
  turns_.push_back(Turn{kLine, 0, 1});
}

void BatchedWriter::Send(size_t index) {
  Pending& pending = *pending_[index];
  const size_t count = pending.documents.size();
  if (count == 0) return;
  pending.in_flight += count;
  MarkInFlight(pending.collection, pending.in_flight);
  std::vector<InsertOutcome> outcomes =
      sender_(pending.collection, pending.documents, &pending.sizer);
  // Sent: only what settling needs is kept from here on.
  pending.documents.Release();
  for (size_t i = 0; i < count; ++i) {
    const uint64_t place = pending.sent + i;
    RecordTrace trace;
    if (!pending.held_traces.empty() &&
        pending.held_traces.front().first == place) {
      trace = std::move(pending.held_traces.front().second);
      pending.held_traces.pop_front();
    }
    if (i >= outcomes.size()) {
      // Not sent: the deployment was lost.
      pending.in_flight--;
      pending.kept.push_back({place, InsertOutcome{}, std::move(trace), false});
      kept_++;
      continue;
    }
    if (outcomes[i].status.ok()) {
      if (trace.credits == 0) continue;
      trace.failure.reset();  // written: no failure to tell
    }
    pending.kept.push_back(
        {place, std::move(outcomes[i]), std::move(trace), true});
    kept_++;
  }
  pending.sent += count;
  tally().Write(pending.collection.name).in_flight = pending.in_flight;
}

void BatchedWriter::SendAndSettle(size_t index) {
  Send(index);
  SettleInOrder(/*stopping=*/false);
  SendCompleted(pending_[index]->collection);
}

bool BatchedWriter::SettleNext(Pending& pending, std::string_view label) {
  const uint64_t place = pending.settled++;
  waiting_--;
  if (pending.kept.empty() || pending.kept.front().place != place) {
    pending.in_flight--;
    tally().Write(pending.collection.name).in_flight = pending.in_flight;
    Settle(pending.collection, InsertOutcome{}, label, RecordTrace{});
    return true;
  }
  Pending::Kept kept = std::move(pending.kept.front());
  pending.kept.pop_front();
  kept_--;
  if (!kept.sent) return false;
  pending.in_flight--;
  tally().Write(pending.collection.name).in_flight = pending.in_flight;
  Settle(pending.collection, kept.outcome, label, std::move(kept.trace));
  return true;
}

void BatchedWriter::SettleInOrder(bool stopping) {
  // The migrations' own lines after a record that was not sent belong to
  // the part of the run that did not happen.
  bool past_held = false;
  while (!turns_.empty()) {
    Turn& turn = turns_.front();
    if (turn.pending == kLine) {
      Line line = std::move(lines_.front());
      lines_.pop_front();
      turns_.pop_front();
      if (!past_held) WriteNote(line.text, std::move(line.failure));
      continue;
    }
    Pending& pending = *pending_[turn.pending];
    const uint64_t ready = pending.sent - pending.settled;
    if (ready == 0) {
      if (!stopping) return;
      // Held when the run stops: never sent, and so not attempted.
      past_held = true;
      waiting_ -= turn.count;
      turns_.pop_front();
      continue;
    }
    const uint32_t settling =
        static_cast<uint32_t>(std::min<uint64_t>(turn.count, ready));
    const std::string_view label = labels_[turn.label];
    for (uint32_t i = 0; i < settling; ++i) {
      if (!SettleNext(pending, label)) past_held = true;
    }
    turn.count -= settling;
    if (turn.count == 0) turns_.pop_front();
  }
}

void BatchedWriter::Flush() {
  // The collections that hold records, in the order their held records
  // began in the hand-over.
  std::vector<size_t> order;
  std::vector<uint64_t> seen(pending_.size(), 0);
  for (const Turn& turn : turns_) {
    if (turn.pending == kLine) continue;
    const Pending& pending = *pending_[turn.pending];
    uint64_t& upto = seen[turn.pending];
    if (upto == 0) upto = pending.settled;
    const bool reaches_held = upto + turn.count > pending.sent;
    upto += turn.count;
    if (reaches_held && pending.documents.size() > 0 &&
        std::find(order.begin(), order.end(), turn.pending) == order.end()) {
      order.push_back(turn.pending);
    }
  }
  // A lost deployment stops the run at this flush's end: nothing more goes
  // out (the sender sends nothing then), and the records not sent were not
  // attempted.
  for (size_t index : order) Send(index);
  SettleInOrder(/*stopping=*/false);
  if (!order.empty()) SendCompleted(pending_[order.back()]->collection);
}

void BatchedWriter::CollectionDone(const Collection& collection) {
  for (size_t i = 0; i < pending_.size(); ++i) {
    const Pending& pending = *pending_[i];
    if (pending.collection.database == collection.database &&
        pending.collection.name == collection.name &&
        pending.documents.size() > 0) {
      SendAndSettle(i);
    }
  }
}
