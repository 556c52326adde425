// A whole collection read on a thread of its own, a bounded distance ahead
// of the thread that takes its batches: while that thread works through one
// batch (the migrations write its records), the next is fetched, so that
// the writes and the reads overlap. The read is ReadAllDocuments, on the
// read lane's own client (Client::ReadLane), with the same commands and
// the same judging of each reply.
//
// The reading thread logs nothing and touches no tally: each batch is
// copied out of its reply and waits for the taking thread, which does all
// the rest. At most kBatchesWaiting wait, so the reading runs at most that
// many batches, and the one it is fetching, ahead.
#ifndef CREDIT_MIGRATE_STORE_READ_AHEAD_H_
#define CREDIT_MIGRATE_STORE_READ_AHEAD_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/status.h"
#include "store/database.h"
#include "wire/command_reply.h"

// One cursor batch, copied out of its reply.
class FetchedBatch {
 public:
  void CopyFrom(const CursorBatch& batch);
  // Its documents, valid while this batch is not changed; `id` 0 for the
  // read's last batch, as the cursor said.
  const CursorBatch& view() const { return view_; }

 private:
  std::vector<uint8_t> bytes_;
  CursorBatch view_;
};

class ReadAhead {
 public:
  static constexpr size_t kBatchesWaiting = 1;

  // Starts reading `collection`, whose database's client must be a read
  // lane. The collection and its database must outlive this.
  explicit ReadAhead(const Collection& collection);
  // Waits for the read to end; batches not taken are dropped.
  ~ReadAhead();

  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Waits for the next batch; false once the read has ended and every
  // batch was taken, with the read's outcome in *read.
  bool Next(FetchedBatch* batch, Status* read);

 private:
  void Read(const Collection& collection);
  // On the reading thread: waits for room, then queues.
  void Deliver(const CursorBatch& batch);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<FetchedBatch> waiting_;
  bool ended_ = false;
  bool abandoned_ = false;
  Status read_ = Status::Ok();
  std::thread thread_;
};

#endif  // CREDIT_MIGRATE_STORE_READ_AHEAD_H_
