// Documents held back for one collection's inserts, their bytes back to
// back: a batch costs its documents' bytes and an offset each, with no
// allocation of its own per document.
#ifndef CREDIT_MIGRATE_STORE_DOCUMENT_BATCH_H_
#define CREDIT_MIGRATE_STORE_DOCUMENT_BATCH_H_

#include <bson/bson.h>

#include <cstddef>
#include <cstdint>
#include <vector>

class DocumentBatch {
 public:
  void Append(const bson_t& document) {
    const uint8_t* data = bson_get_data(&document);
    offsets_.push_back(bytes_.size());
    bytes_.insert(bytes_.end(), data, data + document.len);
  }

  // Room for `count` documents of `bytes` in all, so that filling the
  // batch does not copy it as it grows.
  void Reserve(size_t count, size_t bytes) {
    offsets_.reserve(count);
    bytes_.reserve(bytes);
  }

  size_t size() const { return offsets_.size(); }
  size_t bytes() const { return bytes_.size(); }

  uint32_t Length(size_t i) const {
    size_t end = i + 1 < offsets_.size() ? offsets_[i + 1] : bytes_.size();
    return static_cast<uint32_t>(end - offsets_[i]);
  }
  // Document i, read-only, valid while the batch is not changed.
  void View(size_t i, bson_t* view) const {
    bson_init_static(view, bytes_.data() + offsets_[i], Length(i));
  }

  // Gives the memory back, not only the documents.
  void Release() {
    std::vector<uint8_t>().swap(bytes_);
    std::vector<size_t>().swap(offsets_);
  }

 private:
  std::vector<uint8_t> bytes_;
  std::vector<size_t> offsets_;
};

#endif  // CREDIT_MIGRATE_STORE_DOCUMENT_BATCH_H_
