#include "store/read_ahead.h"

#include <utility>

#include "base/test_pause.h"
#include "store/collection.h"

void FetchedBatch::CopyFrom(const CursorBatch& batch) {
  size_t total = 0;
  for (const CursorBatch::Document& document : batch.documents) {
    total += document.length;
  }
  bytes_.clear();
  bytes_.reserve(total);
  for (const CursorBatch::Document& document : batch.documents) {
    bytes_.insert(bytes_.end(), document.data, document.data + document.length);
  }
  view_.id = batch.id;
  view_.documents.clear();
  view_.documents.reserve(batch.documents.size());
  size_t offset = 0;
  for (const CursorBatch::Document& document : batch.documents) {
    view_.documents.push_back({bytes_.data() + offset, document.length});
    offset += document.length;
  }
}

ReadAhead::ReadAhead(const Collection& collection)
    : thread_([this, &collection] { Read(collection); }) {}

ReadAhead::~ReadAhead() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    abandoned_ = true;
    waiting_.clear();
  }
  changed_.notify_all();
  thread_.join();
}

void ReadAhead::Read(const Collection& collection) {
  class Sink final : public DocumentSink {
   public:
    explicit Sink(ReadAhead* ahead) : ahead_(ahead) {}
    void Accept(const bson_t&) override {}
    void AcceptBatch(const CursorBatch& batch) override {
      ahead_->Deliver(batch);
    }

   private:
    ReadAhead* ahead_;
  } sink(this);
  Status read = ReadAllDocuments(collection, &sink);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    read_ = std::move(read);
    ended_ = true;
  }
  changed_.notify_all();
}

void ReadAhead::Deliver(const CursorBatch& batch) {
  // Copied before the wait, so that the copy overlaps the taker's work too.
  FetchedBatch fetched;
  fetched.CopyFrom(batch);
  std::unique_lock<std::mutex> lock(mutex_);
  auto room = [this] {
    return abandoned_ || waiting_.size() < kBatchesWaiting;
  };
  if (!room()) PauseIfTestAsks("read ahead full");
  changed_.wait(lock, room);
  if (abandoned_) return;
  waiting_.push_back(std::move(fetched));
  lock.unlock();
  changed_.notify_all();
}

bool ReadAhead::Next(FetchedBatch* batch, Status* read) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return !waiting_.empty() || ended_; });
  if (waiting_.empty()) {
    *read = read_;
    return false;
  }
  *batch = std::move(waiting_.front());
  waiting_.pop_front();
  lock.unlock();
  changed_.notify_all();
  return true;
}
