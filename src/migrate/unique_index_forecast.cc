#include "migrate/unique_index_forecast.h"

#include <cmath>
#include <cstring>
#include <unordered_map>

#include "base/collection_names.h"
#include "connection/driver_handles.h"
#include "store/collection.h"
#include "store/collection_census.h"
#include "store/document_id.h"
#include "wire/bson_type_names.h"

namespace {

// A value in the form in which an index compares it: equal forms, equal
// keys. Each form is self-delimiting, so a compound key is its parts
// joined.
void AppendCompared(const bson_iter_t* it, std::string* out) {
  if (it == nullptr) {
    out->push_back('z');  // missing: indexed as null
    return;
  }
  auto append_int = [out](char tag, int64_t value) {
    out->push_back(tag);
    out->append(reinterpret_cast<const char*>(&value), sizeof value);
  };
  switch (bson_iter_type(it)) {
    case BSON_TYPE_NULL:
    case BSON_TYPE_UNDEFINED:
      out->push_back('z');
      return;
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64:
      append_int('n', bson_iter_as_int64(it));
      return;
    case BSON_TYPE_DOUBLE: {
      const double value = bson_iter_double(it);
      if (std::isnan(value)) {
        out->push_back('N');
      } else if (value == std::trunc(value) && value >= -0x1p63 &&
                 value < 0x1p63) {
        // An integral double equals the integer of its value.
        append_int('n', static_cast<int64_t>(value));
      } else {
        out->push_back('d');
        out->append(reinterpret_cast<const char*>(&value), sizeof value);
      }
      return;
    }
    case BSON_TYPE_UTF8:
    case BSON_TYPE_SYMBOL: {
      uint32_t length = 0;
      const char* text = BSON_ITER_HOLDS_UTF8(it)
                             ? bson_iter_utf8(it, &length)
                             : bson_iter_symbol(it, &length);
      append_int('s', length);
      out->append(text, length);
      return;
    }
    default:
      out->push_back(static_cast<char>(bson_iter_type(it)));
      out->append(DocumentIdFrom(
          *bson_iter_value(const_cast<bson_iter_t*>(it))));  // length-prefixed
      return;
  }
}

// The first top-level `field` of `document`, into *it.
bool FindField(const bson_t& document, const std::string& field,
               bson_iter_t* it) {
  return bson_iter_init_find_w_len(it, &document, field.data(),
                                   static_cast<int>(field.size()));
}

// Calls `each` with the value itself, or with each element of an array
// (an empty one: nothing).
template <typename Each>
bool AnyValue(bson_iter_t* it, Each each) {
  if (BSON_ITER_HOLDS_ARRAY(it)) {
    bson_iter_t element;
    if (!bson_iter_recurse(it, &element)) return false;
    while (bson_iter_next(&element)) {
      if (each(&element)) return true;
    }
    return false;
  }
  return each(it);
}

struct Condition {
  enum class Test { kEqual, kExists, kType };
  std::string field;
  Test test = Test::kEqual;
  bool null_value = false;  // kEqual to null: missing or null matches
  std::string compared;     // kEqual: the value's compared form
  bool exists = true;       // kExists
  std::vector<bson_type_t> types;

  bool Holds(const bson_t& document) const {
    bson_iter_t it;
    const bool present = FindField(document, field, &it);
    switch (test) {
      case Test::kExists:
        return present == exists;
      case Test::kType:
        if (!present) return false;
        for (bson_type_t type : types) {
          if (bson_iter_type(&it) == type) return true;
        }
        return AnyValue(&it, [&](bson_iter_t* value) {
          for (bson_type_t type : types) {
            if (bson_iter_type(value) == type) return true;
          }
          return false;
        });
      case Test::kEqual:
        if (!present) return null_value;
        return AnyValue(&it, [&](bson_iter_t* value) {
          std::string form;
          AppendCompared(value, &form);
          return form == compared;
        });
    }
    return false;
  }
};

bool ParseTypes(bson_iter_t* it, std::vector<bson_type_t>* types) {
  auto one = [types](bson_iter_t* value) {
    if (BSON_ITER_HOLDS_UTF8(value)) {
      uint32_t length = 0;
      const char* name = bson_iter_utf8(value, &length);
      const std::string_view text(name, length);
      if (text == "number") {
        types->insert(types->end(), {BSON_TYPE_DOUBLE, BSON_TYPE_INT32,
                                     BSON_TYPE_INT64, BSON_TYPE_DECIMAL128});
        return true;
      }
      bson_type_t type;
      if (!BsonTypeByName(text, &type)) return false;
      types->push_back(type);
      return true;
    }
    if (BSON_ITER_HOLDS_NUMBER(value)) {
      const int64_t code = bson_iter_as_int64(value);
      if (BsonTypeName(static_cast<bson_type_t>(code)).rfind("type ", 0) == 0) {
        return false;
      }
      types->push_back(static_cast<bson_type_t>(code));
      return true;
    }
    return false;
  };
  if (!BSON_ITER_HOLDS_ARRAY(it)) return one(it);
  bson_iter_t element;
  if (!bson_iter_recurse(it, &element)) return false;
  while (bson_iter_next(&element)) {
    if (!one(&element)) return false;
  }
  return !types->empty();
}

bool ComparableValue(const bson_iter_t* it) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY:
    case BSON_TYPE_REGEX:
    case BSON_TYPE_DECIMAL128:
    case BSON_TYPE_MINKEY:
    case BSON_TYPE_MAXKEY:
      return false;
    default:
      return true;
  }
}

bool EqualityCondition(const std::string& field, const bson_iter_t* value,
                       std::vector<Condition>* conditions) {
  if (!ComparableValue(value)) return false;
  Condition condition;
  condition.field = field;
  condition.test = Condition::Test::kEqual;
  condition.null_value = BSON_ITER_HOLDS_NULL(value);
  AppendCompared(value, &condition.compared);
  conditions->push_back(std::move(condition));
  return true;
}

// The conditions of a partial filter, all of which must hold; false for a
// filter of another form.
bool ParseFilter(bson_iter_t* it, std::vector<Condition>* conditions) {
  while (bson_iter_next(it)) {
    const std::string key(bson_iter_key(it), bson_iter_key_len(it));
    if (key == "$and") {
      bson_iter_t clauses;
      if (!BSON_ITER_HOLDS_ARRAY(it) || !bson_iter_recurse(it, &clauses)) {
        return false;
      }
      while (bson_iter_next(&clauses)) {
        bson_iter_t clause;
        if (!BSON_ITER_HOLDS_DOCUMENT(&clauses) ||
            !bson_iter_recurse(&clauses, &clause) ||
            !ParseFilter(&clause, conditions)) {
          return false;
        }
      }
      continue;
    }
    if (key.empty() || key[0] == '$' || key.find('.') != std::string::npos) {
      return false;
    }
    if (!BSON_ITER_HOLDS_DOCUMENT(it)) {
      if (!EqualityCondition(key, it, conditions)) return false;
      continue;
    }
    bson_iter_t operators;
    if (!bson_iter_recurse(it, &operators)) return false;
    bool any = false;
    while (bson_iter_next(&operators)) {
      any = true;
      const std::string_view name = bson_iter_key(&operators);
      if (name == "$eq") {
        if (!EqualityCondition(key, &operators, conditions)) return false;
      } else if (name == "$exists") {
        Condition condition;
        condition.field = key;
        condition.test = Condition::Test::kExists;
        condition.exists = bson_iter_as_bool(&operators);
        conditions->push_back(std::move(condition));
      } else if (name == "$type") {
        Condition condition;
        condition.field = key;
        condition.test = Condition::Test::kType;
        if (!ParseTypes(&operators, &condition.types)) return false;
        conditions->push_back(std::move(condition));
      } else {
        return false;  // another operator, or a document to equal
      }
    }
    if (!any) return false;
  }
  return true;
}

}  // namespace

struct UniqueIndexForecast::Index {
  std::string collection;
  std::string name;
  std::vector<std::string> fields;
  bool sparse = false;
  std::vector<Condition> filter;
  // Each key held, and whether a document already there holds it.
  std::unordered_map<std::string, bool> held;

  bool Covers(const bson_t& document) const {
    if (sparse) {
      bool any = false;
      bson_iter_t it;
      for (const std::string& field : fields) {
        any = any || FindField(document, field, &it);
      }
      if (!any) return false;
    }
    for (const Condition& condition : filter) {
      if (!condition.Holds(document)) return false;
    }
    return true;
  }

  // The keys of a document: one, or one per element of an array it holds.
  std::vector<std::string> KeysOf(const bson_t& document) const {
    std::vector<std::string> keys = {""};
    for (const std::string& field : fields) {
      bson_iter_t it;
      if (!FindField(document, field, &it)) {
        for (std::string& key : keys) AppendCompared(nullptr, &key);
        continue;
      }
      std::vector<std::string> parts;
      if (BSON_ITER_HOLDS_ARRAY(&it)) {
        bson_iter_t element;
        if (bson_iter_recurse(&it, &element)) {
          while (bson_iter_next(&element)) {
            AppendCompared(&element, &parts.emplace_back());
          }
        }
        if (parts.empty()) parts.push_back("u");  // indexed as undefined
      } else {
        AppendCompared(&it, &parts.emplace_back());
      }
      std::vector<std::string> joined;
      for (const std::string& key : keys) {
        for (const std::string& part : parts) joined.push_back(key + part);
      }
      keys = std::move(joined);
    }
    return keys;
  }
};

namespace {

// Why a unique index cannot be modelled, or "" when it can; fills `index`.
template <typename Index>
std::string Model(const bson_t& index_document, Index* index) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, &index_document, "collation") &&
      BSON_ITER_HOLDS_DOCUMENT(&it)) {
    bson_iter_t locale;
    if (!bson_iter_recurse(&it, &locale) ||
        !bson_iter_find(&locale, "locale") || !BSON_ITER_HOLDS_UTF8(&locale) ||
        std::strcmp(bson_iter_utf8(&locale, nullptr), "simple") != 0) {
      return "a collation other than the simple one";
    }
  }
  if (!bson_iter_init_find(&it, &index_document, "key") ||
      !BSON_ITER_HOLDS_DOCUMENT(&it)) {
    return "no key it can read";
  }
  bson_iter_t key;
  if (!bson_iter_recurse(&it, &key)) return "no key it can read";
  while (bson_iter_next(&key)) {
    const std::string field(bson_iter_key(&key), bson_iter_key_len(&key));
    if (field.empty() || field.find('$') != std::string::npos) {
      return "a wildcard key";
    }
    if (field.find('.') != std::string::npos) return "a nested field";
    if (BSON_ITER_HOLDS_UTF8(&key)) {
      return std::string("a ") + bson_iter_utf8(&key, nullptr) + " key";
    }
    if (!BSON_ITER_HOLDS_NUMBER(&key) || bson_iter_as_double(&key) == 0) {
      return "a key direction it cannot read";
    }
    index->fields.push_back(field);
  }
  if (index->fields.empty()) return "no key it can read";
  if (bson_iter_init_find(&it, &index_document, "sparse")) {
    index->sparse = bson_iter_as_bool(&it);
  }
  if (bson_iter_init_find(&it, &index_document, "partialFilterExpression")) {
    bson_iter_t filter;
    if (!BSON_ITER_HOLDS_DOCUMENT(&it) || !bson_iter_recurse(&it, &filter) ||
        !ParseFilter(&filter, &index->filter)) {
      return "a partial filter other than equalities, $exists and $type";
    }
  }
  return {};
}

std::string IndexName(const bson_t& index_document) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, &index_document, "name") &&
      BSON_ITER_HOLDS_UTF8(&it)) {
    uint32_t length = 0;
    const char* name = bson_iter_utf8(&it, &length);
    return std::string(name, length);
  }
  return {};
}

}  // namespace

UniqueIndexForecast::UniqueIndexForecast() = default;
UniqueIndexForecast::~UniqueIndexForecast() = default;

void UniqueIndexForecast::Prepare() {
  std::vector<std::string> present;
  if (Status listed =
          ExistingCollections(*NewDatabase, kNewCollections, &present);
      !listed.ok()) {
    result_.failed_reads.push_back(
        "could not list the collections of DATABASE_NEW: " + listed.message());
    return;
  }
  for (const std::string& name : present) {
    const Collection collection = OpenCollection(NewDatabase, name);
    std::vector<std::string> index_documents;
    if (Status listed = ListIndexes(collection, &index_documents);
        !listed.ok()) {
      result_.failed_reads.push_back("could not list the indexes of " + name +
                                     ": " + listed.message());
      continue;
    }
    std::vector<Index*> modelled;
    for (const std::string& bytes : index_documents) {
      bson_t index_document;
      bson_iter_t it;
      if (!bson_init_static(&index_document,
                            reinterpret_cast<const uint8_t*>(bytes.data()),
                            bytes.size()) ||
          !bson_iter_init_find(&it, &index_document, "unique") ||
          !bson_iter_as_bool(&it)) {
        continue;
      }
      auto index = std::make_unique<Index>();
      index->collection = name;
      index->name = IndexName(index_document);
      std::string why = Model(index_document, index.get());
      if (!why.empty()) {
        result_.unmodelled.push_back({name, index->name, std::move(why)});
        continue;
      }
      modelled.push_back(index.get());
      indexes_.push_back(std::move(index));
    }
    if (modelled.empty()) continue;

    // The keys already held, read with the fields the indexes need alone.
    StackDocument projection;
    bool id_wanted = false;
    std::vector<std::string> wanted;
    auto want = [&](const std::string& field) {
      for (const std::string& known : wanted) {
        if (known == field) return;
      }
      wanted.push_back(field);
      id_wanted = id_wanted || field == "_id";
      BSON_APPEND_INT32(projection.get(), field.c_str(), 1);
    };
    for (const Index* index : modelled) {
      for (const std::string& field : index->fields) want(field);
      for (const Condition& condition : index->filter) want(condition.field);
    }
    if (!id_wanted) BSON_APPEND_INT32(projection.get(), "_id", 0);

    class Held final : public DocumentSink {
     public:
      explicit Held(std::vector<Index*> indexes)
          : indexes_(std::move(indexes)) {}
      void Accept(const bson_t& document) override {
        for (Index* index : indexes_) {
          if (!index->Covers(document)) continue;
          for (std::string& key : index->KeysOf(document)) {
            index->held.emplace(std::move(key), true);
          }
        }
      }

     private:
      std::vector<Index*> indexes_;
    } held(modelled);
    DocumentQuery query;
    query.projection = projection.get();
    if (Status read = ReadDocuments(collection, query, &held); !read.ok()) {
      result_.failed_reads.push_back("could not read the unique keys of " +
                                     name + ": " + read.message());
    }
  }
}

bool UniqueIndexForecast::Foresee(const std::string& collection,
                                  const bson_t& document,
                                  const FailureRecord* origin) {
  std::vector<std::pair<Index*, std::string>> keys;
  for (const std::unique_ptr<Index>& index : indexes_) {
    if (index->collection != collection || !index->Covers(document)) continue;
    // A document the run writes holds no array: one key.
    std::string key = index->KeysOf(document).front();
    auto held = index->held.find(key);
    if (held == index->held.end()) {
      keys.emplace_back(index.get(), std::move(key));
      continue;
    }
    IndexForecast::Failure failure;
    failure.collection = collection;
    failure.index = index->name;
    for (const std::string& field : index->fields) {
      bson_iter_t it;
      failure.key.emplace_back(field,
                               FindField(document, field, &it)
                                   ? DocumentIdFrom(*bson_iter_value(&it))
                                   : std::string());
    }
    failure.held_already = held->second;
    if (origin != nullptr) failure.record = *origin;
    failure.record.collection = collection;
    failure.record.document_id.clear();  // a dry run's _id is its own
    result_.failures.push_back(std::move(failure));
    return true;  // refused: it takes no key in any index
  }
  for (auto& [index, key] : keys) index->held.emplace(std::move(key), false);
  return false;
}
