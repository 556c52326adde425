// Bytes kept for as long as their owner lives, copied into large blocks
// rather than allocated one by one: a verification keeps a copy of every
// document it names, and per-allocation overhead would cost as much as the
// documents themselves. A block is never moved, so what Copy returns stays
// valid.
#ifndef CREDIT_MIGRATE_VERIFY_BYTE_ARENA_H_
#define CREDIT_MIGRATE_VERIFY_BYTE_ARENA_H_

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

class ByteArena {
 public:
  static constexpr size_t kBlockSize = 256 * 1024;

  // A copy of `bytes`, valid until the arena is destroyed.
  std::string_view Copy(std::string_view bytes) {
    if (bytes.empty()) return {};
    if (bytes.size() > kBlockSize / 4) {
      // A large one gets a block of its own; the current block stays.
      auto& own = large_.emplace_back(new char[bytes.size()]);
      std::memcpy(own.get(), bytes.data(), bytes.size());
      return {own.get(), bytes.size()};
    }
    if (blocks_.empty() || kBlockSize - used_ < bytes.size()) {
      blocks_.emplace_back(new char[kBlockSize]);
      used_ = 0;
    }
    char* at = blocks_.back().get() + used_;
    std::memcpy(at, bytes.data(), bytes.size());
    used_ += bytes.size();
    return {at, bytes.size()};
  }

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::vector<std::unique_ptr<char[]>> large_;
  size_t used_ = 0;
};

#endif  // CREDIT_MIGRATE_VERIFY_BYTE_ARENA_H_
