// Documents held back for one collection's inserts, held as the ordered
// "insert" command that carries them all, built in place as each document
// is appended: a batch costs one copy of its documents' bytes and an offset
// each, with no allocation of its own per document, and when the whole
// batch goes out as one command, that command is sent as it stands.
#ifndef CREDIT_MIGRATE_STORE_DOCUMENT_BATCH_H_
#define CREDIT_MIGRATE_STORE_DOCUMENT_BATCH_H_

#include <bson/bson.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

class DocumentBatch {
 public:
  // {"insert": collection, "ordered": true, "documents": [...]}, the
  // documents array keyed "0", "1", ... as any BSON array is.
  explicit DocumentBatch(std::string_view collection)
      : collection_(collection) {
    Start();
  }

  void Append(const bson_t& document) {
    Reopen();
    char buffer[16];
    const char* key = nullptr;
    size_t key_length = bson_uint32_to_string(
        static_cast<uint32_t>(offsets_.size()), &key, buffer, sizeof buffer);
    bytes_.push_back(BSON_TYPE_DOCUMENT);
    Put(key, key_length + 1);
    offsets_.push_back(bytes_.size());
    Put(bson_get_data(&document), document.len);
  }

  // Room for `count` documents of `bytes` in all, so that filling the
  // batch does not copy it as it grows.
  void Reserve(size_t count, size_t bytes) {
    offsets_.reserve(count);
    bytes_.reserve(array_start_ + bytes + count * 8 + 2);
  }

  size_t size() const { return offsets_.size(); }
  // The command's bytes so far: the documents, their keys and the command's
  // own few.
  size_t bytes() const { return bytes_.size(); }

  uint32_t Length(size_t i) const {
    uint32_t length = 0;
    std::memcpy(&length, bytes_.data() + offsets_[i], sizeof length);
    return BSON_UINT32_FROM_LE(length);
  }
  // Document i, read-only, valid while the batch is not changed.
  void View(size_t i, bson_t* view) const {
    bson_init_static(view, bytes_.data() + offsets_[i], Length(i));
  }

  // The insert command of every document appended, read-only, valid until
  // the batch is next changed.
  void Command(bson_t* command) {
    if (!closed_) {
      bytes_.push_back(0);  // the array's end
      bytes_.push_back(0);  // the command's end
      PutLength(array_start_, bytes_.size() - 1 - array_start_);
      PutLength(0, bytes_.size());
      closed_ = true;
    }
    bson_init_static(command, bytes_.data(), bytes_.size());
  }

  // Gives the memory back, not only the documents.
  void Release() {
    std::vector<uint8_t>().swap(bytes_);
    std::vector<size_t>().swap(offsets_);
    Start();
  }

 private:
  void Start() {
    closed_ = false;
    bytes_.resize(4);  // the command's length, set when it is closed
    bytes_.push_back(BSON_TYPE_UTF8);
    Put("insert", 7);
    uint8_t name_length[4];
    const uint32_t length =
        BSON_UINT32_TO_LE(static_cast<uint32_t>(collection_.size() + 1));
    std::memcpy(name_length, &length, sizeof length);
    Put(name_length, sizeof name_length);
    Put(collection_.data(), collection_.size());
    bytes_.push_back(0);
    bytes_.push_back(BSON_TYPE_BOOL);
    Put("ordered", 8);
    bytes_.push_back(1);
    bytes_.push_back(BSON_TYPE_ARRAY);
    Put("documents", 10);
    array_start_ = bytes_.size();
    bytes_.resize(bytes_.size() + 4);  // the array's length, set likewise
  }

  // Takes the two closing bytes off again for one more document.
  void Reopen() {
    if (!closed_) return;
    bytes_.resize(bytes_.size() - 2);
    closed_ = false;
  }

  void Put(const void* data, size_t length) {
    const auto* begin = static_cast<const uint8_t*>(data);
    bytes_.insert(bytes_.end(), begin, begin + length);
  }

  void PutLength(size_t at, size_t length) {
    const uint32_t encoded = BSON_UINT32_TO_LE(static_cast<uint32_t>(length));
    std::memcpy(bytes_.data() + at, &encoded, sizeof encoded);
  }

  std::string collection_;
  std::vector<uint8_t> bytes_;
  std::vector<size_t> offsets_;
  size_t array_start_ = 0;
  bool closed_ = false;
};

#endif  // CREDIT_MIGRATE_STORE_DOCUMENT_BATCH_H_
