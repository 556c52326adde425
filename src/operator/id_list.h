// A list of _ids (store/document_id.h: the bytes of {"_id": value}, or ""
// for none), packed end to end, each behind its length: a verification
// after a doubled run names every document once more, and a string of its
// own for each would cost three times the bytes it holds.
#ifndef CREDIT_MIGRATE_OPERATOR_ID_LIST_H_
#define CREDIT_MIGRATE_OPERATOR_ID_LIST_H_

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

class IdList {
 public:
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
      const size_t length = ReadLength(*bytes_, &at);
      return std::string_view(*bytes_).substr(at, length);
    }
    const_iterator& operator++() {
      size_t at = at_;
      const size_t length = ReadLength(*bytes_, &at);
      at_ = at + length;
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
  };

  void push_back(std::string_view id) {
    // The length in 7-bit groups, low first: one byte for any short _id.
    size_t length = id.size();
    do {
      const uint8_t low = length & 0x7f;
      length >>= 7;
      bytes_.push_back(static_cast<char>(low | (length != 0 ? 0x80 : 0)));
    } while (length != 0);
    bytes_.append(id);
    count_++;
  }
  // Room for `count` more of `bytes` each, so that a list of known size
  // holds no slack.
  void reserve(size_t count, size_t bytes) {
    bytes_.reserve(bytes_.size() + count * (bytes + 1));
  }

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  const_iterator begin() const { return const_iterator(&bytes_, 0); }
  const_iterator end() const { return const_iterator(&bytes_, bytes_.size()); }

 private:
  static size_t ReadLength(const std::string& bytes, size_t* at) {
    size_t length = 0;
    for (int shift = 0;; shift += 7) {
      const uint8_t byte = static_cast<uint8_t>(bytes[(*at)++]);
      length |= static_cast<size_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return length;
    }
  }

  std::string bytes_;
  size_t count_ = 0;
};

#endif  // CREDIT_MIGRATE_OPERATOR_ID_LIST_H_
