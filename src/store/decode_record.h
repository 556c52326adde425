// Filling records from stored BSON documents. Each stored element lands on
// the field whose key equals its key, or failing that on the field whose key
// equals its key lowercased; any other element is skipped unread. Values are
// converted by the field's kind, leniently where the old data was loose
// (integers from whole doubles and booleans, texts from ObjectIds and
// binaries, date-times from timestamps and RFC 3339 texts, null as empty).
// A later element for the same field wins; a nested record is filled in
// place, a list is rebuilt. The first failing conversion stops decoding with
// "error decoding key PATH: REASON", PATH being the declared keys down to
// the field (list positions as steps); the record is then partly filled.
#ifndef CREDIT_MIGRATE_STORE_DECODE_RECORD_H_
#define CREDIT_MIGRATE_STORE_DECODE_RECORD_H_

#include <bson/bson.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/instant.h"
#include "base/status.h"
#include "store/record.h"

namespace decode_internal {

// A failed conversion on its way out of the recursion: `reason` is set
// where the conversion failed, and each enclosing level puts its step in
// front of `path`.
struct Failure {
  std::string path;
  std::string reason;

  void PrependStep(std::string_view step);
  void PrependPosition(size_t position);
};

// The index in `keys` of the field that a stored key lands on, or -1.
// Allocates nothing.
int FindField(std::span<const std::string_view> keys,
              std::string_view stored_key);

// The stored key of the element at `offset` of a document whose iteration
// broke there, or "" when not even the key can be read.
std::string_view BrokenElementKey(const uint8_t* data, uint32_t length,
                                  uint32_t offset);

bool DecodeText(const bson_iter_t& value, std::string* text, Failure* failure);
bool DecodeInteger(const bson_iter_t& value, int64_t* integer,
                   Failure* failure);
bool DecodeBoolean(const bson_iter_t& value, bool* boolean, Failure* failure);
bool DecodeDateTime(const bson_iter_t& value, Instant* instant,
                    Failure* failure);

void RefuseNestedRecord(bson_type_t type, std::string_view record_name,
                        Failure* failure);
void RefuseList(const bson_iter_t& value, std::string_view element_name,
                Failure* failure);
void SetCorrupt(Failure* failure);

template <RecordKind T>
bool DecodeFields(bson_iter_t* iter, T* record, Failure* failure);

template <RecordKind R>
bool DecodeNested(const bson_iter_t& value, R* record, Failure* failure) {
  switch (bson_iter_type(&value)) {
    case BSON_TYPE_DOCUMENT: {
      bson_iter_t child;
      if (!bson_iter_recurse(&value, &child)) {
        SetCorrupt(failure);
        return false;
      }
      return DecodeFields(&child, record, failure);
    }
    case BSON_TYPE_NULL:
    case BSON_TYPE_UNDEFINED:
      *record = R{};
      return true;
    default:
      RefuseNestedRecord(bson_iter_type(&value), R::kName, failure);
      return false;
  }
}

template <RecordKind Element, typename Allocator>
bool DecodeList(const bson_iter_t& value, std::vector<Element, Allocator>* list,
                Failure* failure) {
  const bson_type_t type = bson_iter_type(&value);
  if (type == BSON_TYPE_NULL || type == BSON_TYPE_UNDEFINED) {
    list->clear();
    return true;
  }
  if (type != BSON_TYPE_ARRAY) {
    RefuseList(value, Element::kName, failure);
    return false;
  }
  bson_iter_t child;
  if (!bson_iter_recurse(&value, &child)) {
    SetCorrupt(failure);
    return false;
  }
  // Count first, so that the list held in memory has no spare capacity.
  bson_iter_t counter = child;
  size_t count = 0;
  while (bson_iter_next(&counter)) ++count;

  std::vector<Element, Allocator> rebuilt;
  rebuilt.reserve(count);
  size_t position = 0;
  while (bson_iter_next(&child)) {
    if (!DecodeNested(child, &rebuilt.emplace_back(), failure)) {
      failure->PrependPosition(position);
      return false;
    }
    ++position;
  }
  if (child.err_off != 0) {
    SetCorrupt(failure);
    failure->PrependPosition(position);
    return false;
  }
  *list = std::move(rebuilt);
  return true;
}

template <typename V>
bool DecodeValue(const bson_iter_t& value, V* target, Failure* failure) {
  if constexpr (TextKind<V>) {
    return DecodeText(value, static_cast<std::string*>(target), failure);
  } else if constexpr (IntegerKind<V>) {
    return DecodeInteger(value, target, failure);
  } else if constexpr (BooleanKind<V>) {
    return DecodeBoolean(value, target, failure);
  } else if constexpr (DateTimeKind<V>) {
    return DecodeDateTime(value, target, failure);
  } else if constexpr (RecordKind<V>) {
    return DecodeNested(value, target, failure);
  } else {
    static_assert(ListKind<V>);
    return DecodeList(value, target, failure);
  }
}

template <RecordKind T, size_t... I>
bool DecodeFieldAt(int index, const bson_iter_t& value, T* record,
                   Failure* failure, std::index_sequence<I...>) {
  bool ok = true;
  (void)((index == static_cast<int>(I) &&
          (ok = DecodeValue(value, &(record->*std::get<I>(T::kFields).member),
                            failure),
           true)) ||
         ...);
  return ok;
}

template <RecordKind T>
bool DecodeFields(bson_iter_t* iter, T* record, Failure* failure) {
  static_assert(IsWellDescribed<T>(),
                "record keys must be distinct, non-empty printable ASCII "
                "and not _id");
  constexpr auto& keys = kFieldKeys<T>;
  constexpr size_t kCount = keys.size();
  const uint8_t* data = iter->raw;
  const uint32_t length = iter->len;
  while (bson_iter_next(iter)) {
    const std::string_view key(bson_iter_key(iter), bson_iter_key_len(iter));
    const int index = FindField(keys, key);
    if (index < 0) continue;
    if (!DecodeFieldAt(index, *iter, record, failure,
                       std::make_index_sequence<kCount>())) {
      failure->PrependStep(keys[index]);
      return false;
    }
  }
  if (iter->err_off != 0) {
    // The element's bytes cannot be walked, so it cannot even be skipped.
    const std::string_view key = BrokenElementKey(data, length, iter->off);
    const int index = FindField(keys, key);
    SetCorrupt(failure);
    failure->PrependStep(index >= 0 ? keys[index] : key);
    return false;
  }
  return true;
}

Status ToStatus(const Failure& failure);
Status CorruptDocument();

}  // namespace decode_internal

// Fills `record`, which should be fresh, from `document`.
template <RecordKind T>
Status DecodeRecord(const bson_t& document, T* record) {
  bson_iter_t iter;
  if (!bson_iter_init(&iter, &document)) {
    return decode_internal::CorruptDocument();
  }
  decode_internal::Failure failure;
  if (decode_internal::DecodeFields(&iter, record, &failure)) {
    return Status::Ok();
  }
  return decode_internal::ToStatus(failure);
}

#endif  // CREDIT_MIGRATE_STORE_DECODE_RECORD_H_
