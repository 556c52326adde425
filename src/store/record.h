// Record descriptions: a record type lists its fields once, in document
// order, each with its document key, and the encoder and decoder walk that
// list. The kind of a field follows from its C++ type:
//
//   std::string, or a text type of its own derived from it   text
//   int64_t                                                  64-bit integer
//   bool                                                     boolean
//   Instant                                                  date-time
//   a type with its own kName and kFields                    nested record
//   std::vector of such a type                               list of records
//
// A record type looks like this:
//
//   struct BankModelNew {
//     std::string DiscordID;
//     int64_t Credits = 0;
//     Instant CreatedAt, UpdatedAt;
//     static constexpr std::string_view kName = "BankModelNew";
//     static constexpr auto kFields = std::make_tuple(
//         Field("discordId", &BankModelNew::DiscordID),
//         Field("credits", &BankModelNew::Credits),
//         Field("createdAt", &BankModelNew::CreatedAt, kOmitEmpty),
//         Field("updatedAt", &BankModelNew::UpdatedAt, kOmitEmpty));
//   };
//
// kName names the type in decoding failures. A default-constructed record
// must hold only empty values.
#ifndef CREDIT_MIGRATE_STORE_RECORD_H_
#define CREDIT_MIGRATE_STORE_RECORD_H_

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/instant.h"

template <typename T>
concept TextKind = std::derived_from<T, std::string>;

template <typename T>
concept IntegerKind = std::same_as<T, int64_t>;

template <typename T>
concept BooleanKind = std::same_as<T, bool>;

template <typename T>
concept DateTimeKind = std::same_as<T, Instant>;

template <typename T>
concept RecordKind = requires {
  { T::kName } -> std::convertible_to<std::string_view>;
  T::kFields;
};

namespace record_internal {
template <typename T>
struct IsRecordList : std::false_type {};
template <RecordKind Element, typename Allocator>
struct IsRecordList<std::vector<Element, Allocator>> : std::true_type {};
}  // namespace record_internal

template <typename T>
concept ListKind = record_internal::IsRecordList<T>::value;

template <typename T>
concept FieldKind = TextKind<T> || IntegerKind<T> || BooleanKind<T> ||
    DateTimeKind<T> || RecordKind<T> || ListKind<T>;

// Whether an empty value of the field is left out of written documents.
enum class Omission { kNever, kWhenEmpty };
inline constexpr Omission kOmitEmpty = Omission::kWhenEmpty;

template <typename Record, FieldKind Value>
struct FieldDeclaration {
  using ValueType = Value;
  std::string_view key;
  Value Record::*member;
  Omission omission;
};

template <typename Record, FieldKind Value>
constexpr FieldDeclaration<Record, Value> Field(
    std::string_view key, Value Record::*member,
    Omission omission = Omission::kNever) {
  return FieldDeclaration<Record, Value>{key, member, omission};
}

// The document keys of T, in declaration order.
template <RecordKind T>
inline constexpr auto kFieldKeys = std::apply(
    [](const auto&... field) {
      return std::array<std::string_view, sizeof...(field)>{field.key...};
    },
    T::kFields);

namespace record_internal {

// Keys are matched by a decoder that lowercases stored keys into ASCII, and
// written with their length, so they must be non-empty printable ASCII.
constexpr bool IsPlainKey(std::string_view key) {
  if (key.empty() || key == "_id") return false;
  for (char c : key) {
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

template <size_t N>
constexpr bool KeysArePlainAndDistinct(
    const std::array<std::string_view, N>& keys) {
  for (size_t i = 0; i < N; ++i) {
    if (!IsPlainKey(keys[i])) return false;
    for (size_t j = i + 1; j < N; ++j) {
      if (keys[i] == keys[j]) return false;
    }
  }
  return true;
}

}  // namespace record_internal

// Checked wherever a record type is encoded or decoded.
template <RecordKind T>
constexpr bool IsWellDescribed() {
  return record_internal::KeysArePlainAndDistinct(kFieldKeys<T>);
}

#endif  // CREDIT_MIGRATE_STORE_RECORD_H_
