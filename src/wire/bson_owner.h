// Move-only owners for libbson handles, so that every document and value
// the program makes is destroyed exactly once, on every path.
#ifndef CREDIT_MIGRATE_WIRE_BSON_OWNER_H_
#define CREDIT_MIGRATE_WIRE_BSON_OWNER_H_

#include <bson/bson.h>

#include <utility>

// Owns one heap bson_t (from bson_new, bson_copy, bson_new_from_data, ...).
// A plain pointer rather than std::unique_ptr: bson_t carries an alignment
// attribute that template arguments would drop.
class BsonDocument {
 public:
  // Holds nothing.
  BsonDocument() = default;
  // Takes ownership of `document`, which may be null.
  explicit BsonDocument(bson_t* document) : document_(document) {}
  ~BsonDocument() { Reset(); }

  BsonDocument(BsonDocument&& other) noexcept
      : document_(std::exchange(other.document_, nullptr)) {}
  BsonDocument& operator=(BsonDocument&& other) noexcept {
    if (this != &other) {
      Reset();
      document_ = std::exchange(other.document_, nullptr);
    }
    return *this;
  }
  BsonDocument(const BsonDocument&) = delete;
  BsonDocument& operator=(const BsonDocument&) = delete;

  // A new, empty document.
  static BsonDocument New() { return BsonDocument(bson_new()); }
  // A copy of `document`.
  static BsonDocument CopyOf(const bson_t& document) {
    return BsonDocument(bson_copy(&document));
  }

  explicit operator bool() const { return document_ != nullptr; }
  bson_t* get() const { return document_; }
  const bson_t& operator*() const { return *document_; }
  bson_t* operator->() const { return document_; }
  // Gives up ownership; the caller must bson_destroy the result.
  bson_t* release() { return std::exchange(document_, nullptr); }

 private:
  void Reset() {
    if (document_ != nullptr) bson_destroy(document_);
    document_ = nullptr;
  }

  bson_t* document_ = nullptr;
};

// Owns one bson_value_t together with whatever its payload points to.
class BsonValue {
 public:
  // Holds no value (type BSON_TYPE_EOD).
  BsonValue() { value_.value_type = BSON_TYPE_EOD; }
  ~BsonValue() { bson_value_destroy(&value_); }

  BsonValue(BsonValue&& other) noexcept : value_(other.value_) {
    other.value_.value_type = BSON_TYPE_EOD;
  }
  BsonValue& operator=(BsonValue&& other) noexcept {
    if (this != &other) {
      bson_value_destroy(&value_);
      value_ = other.value_;
      other.value_.value_type = BSON_TYPE_EOD;
    }
    return *this;
  }
  BsonValue(const BsonValue&) = delete;
  BsonValue& operator=(const BsonValue&) = delete;

  // A deep copy of `value`, e.g. one from bson_iter_value().
  static BsonValue CopyOf(const bson_value_t& value) {
    BsonValue copy;
    bson_value_copy(&value, &copy.value_);
    return copy;
  }
  static BsonValue OfObjectId(const bson_oid_t& oid) {
    BsonValue result;
    result.value_.value_type = BSON_TYPE_OID;
    bson_oid_copy(&oid, &result.value_.value.v_oid);
    return result;
  }

  const bson_value_t& get() const { return value_; }

 private:
  bson_value_t value_{};
};

#endif  // CREDIT_MIGRATE_WIRE_BSON_OWNER_H_
