// A list of _ids (store/document_id.h: the bytes of {"_id": value}, or ""
// for none), packed end to end: a verification after a doubled run names
// every document once more, and a string of its own for each would cost
// three times the bytes it holds. Each entry is a header, then its bytes:
// an ObjectId _id, the common case, is kept as its 12 bytes alone (13 in
// all, where its document takes 22), any other as it is, behind its
// length.
#ifndef CREDIT_MIGRATE_OPERATOR_ID_LIST_H_
#define CREDIT_MIGRATE_OPERATOR_ID_LIST_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

class IdList {
  // {"_id": ObjectId(...)}: its length, the type, the key; then the 12
  // bytes of the value and the closing 0.
  static constexpr char kObjectIdPrefix[] = "\x16\0\0\0\x07_id\0";
  static constexpr size_t kObjectIdPrefixBytes = 9;
  static constexpr size_t kObjectIdValueBytes = 12;
  static constexpr size_t kObjectIdDocumentBytes = 22;
  static constexpr size_t kObjectIdHeader = 1;

 public:
  // What an iterator gives stays valid until it moves on or goes away: an
  // ObjectId _id is rebuilt inside it.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;

    const_iterator() = default;
    std::string_view operator*() const {
      size_t at = at_;
      const size_t header = ReadHeader(*bytes_, &at);
      if (header == kObjectIdHeader) {
        std::memcpy(rebuilt_, kObjectIdPrefix, kObjectIdPrefixBytes);
        std::memcpy(rebuilt_ + kObjectIdPrefixBytes, bytes_->data() + at,
                    kObjectIdValueBytes);
        rebuilt_[kObjectIdDocumentBytes - 1] = '\0';
        return std::string_view(rebuilt_, kObjectIdDocumentBytes);
      }
      return std::string_view(*bytes_).substr(at, header >> 1);
    }
    const_iterator& operator++() {
      size_t at = at_;
      at_ = at + StoredBytes(ReadHeader(*bytes_, &at));
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const const_iterator& other) const {
      return at_ == other.at_;
    }

   private:
    friend class IdList;
    const_iterator(const std::string* bytes, size_t at)
        : bytes_(bytes), at_(at) {}
    const std::string* bytes_ = nullptr;
    size_t at_ = 0;
    mutable char rebuilt_[kObjectIdDocumentBytes] = {};
  };

  void push_back(std::string_view id) {
    if (IsObjectIdDocument(id)) {
      bytes_.push_back(static_cast<char>(kObjectIdHeader));
      bytes_.append(id.substr(kObjectIdPrefixBytes, kObjectIdValueBytes));
    } else {
      // Twice the length, in 7-bit groups, low first: one byte for any
      // short _id; an odd header is the ObjectId's.
      size_t header = id.size() << 1;
      do {
        const uint8_t low = header & 0x7f;
        header >>= 7;
        bytes_.push_back(static_cast<char>(low | (header != 0 ? 0x80 : 0)));
      } while (header != 0);
      bytes_.append(id);
    }
    count_++;
  }
  // Room for `count` more ObjectId _ids, so that a list of known size
  // holds no slack.
  void reserve_object_ids(size_t count) {
    bytes_.reserve(bytes_.size() + count * (1 + kObjectIdValueBytes));
  }

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  const_iterator begin() const { return const_iterator(&bytes_, 0); }
  const_iterator end() const { return const_iterator(&bytes_, bytes_.size()); }

 private:
  static bool IsObjectIdDocument(std::string_view id) {
    return id.size() == kObjectIdDocumentBytes &&
           id.substr(0, kObjectIdPrefixBytes) ==
               std::string_view(kObjectIdPrefix, kObjectIdPrefixBytes) &&
           id.back() == '\0';
  }
  static size_t StoredBytes(size_t header) {
    return header == kObjectIdHeader ? kObjectIdValueBytes : header >> 1;
  }
  static size_t ReadHeader(const std::string& bytes, size_t* at) {
    size_t header = 0;
    for (int shift = 0;; shift += 7) {
      const uint8_t byte = static_cast<uint8_t>(bytes[(*at)++]);
      header |= static_cast<size_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return header;
    }
  }

  std::string bytes_;
  size_t count_ = 0;
};

#endif  // CREDIT_MIGRATE_OPERATOR_ID_LIST_H_
