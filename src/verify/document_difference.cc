#include "verify/document_difference.h"

#include "store/document_id.h"
#include "verify/canonical_document.h"
#include "wire/bson_type_names.h"

namespace {

struct Field {
  std::string name;
  bson_type_t type;
  std::string value;  // {"_id": value}
  bool stamp;         // a datetime stamp: its value is the run's clock
  bool paired = false;
};

bool Walk(std::string_view bytes, std::vector<Field>* fields) {
  bson_t document;
  if (!bson_init_static(&document,
                        reinterpret_cast<const uint8_t*>(bytes.data()),
                        bytes.size())) {
    return false;
  }
  bson_iter_t it;
  if (!bson_iter_init(&it, &document)) return false;
  while (bson_iter_next(&it)) {
    const char* key = bson_iter_key(&it);
    const bson_type_t type = bson_iter_type(&it);
    const bool stamp = type == BSON_TYPE_DATE_TIME && IsStamp(key);
    fields->push_back(Field{std::string(key, bson_iter_key_len(&it)), type,
                            DocumentIdFrom(*bson_iter_value(&it)), stamp});
  }
  return it.err_off == 0;
}

// The value as shown: none for a stamp's.
std::string Shown(const Field& field) { return field.stamp ? "" : field.value; }

std::vector<std::string> Names(const std::vector<Field>& fields) {
  std::vector<std::string> names;
  for (const Field& field : fields) names.push_back(field.name);
  return names;
}

}  // namespace

const char* IdentityField(std::string_view collection) {
  if (collection == "Keys") return "key";
  if (collection == "Order" || collection == "Customer" ||
      collection == "Bank") {
    return "discordId";
  }
  return nullptr;
}

std::string IdentityOf(std::string_view canonical, const char* field) {
  bson_t document;
  bson_iter_t it;
  if (field == nullptr ||
      !bson_init_static(&document,
                        reinterpret_cast<const uint8_t*>(canonical.data()),
                        canonical.size()) ||
      !bson_iter_init_find(&it, &document, field)) {
    return {};
  }
  return DocumentIdFrom(*bson_iter_value(&it));
}

std::vector<FieldDifference> DocumentDifferences(std::string_view expected,
                                                 std::string_view found) {
  std::vector<FieldDifference> differences;
  if (expected == found) return differences;
  std::vector<Field> want;
  std::vector<Field> have;
  if (!Walk(expected, &want) || !Walk(found, &have)) {
    differences.push_back(FieldDifference{});
    return differences;
  }
  using Kind = FieldDifference::Kind;
  // Each expected field against the first found one of its name not yet
  // taken; a repeated name is a field more.
  std::vector<size_t> found_at;  // of the common fields, in expected order
  for (Field& field : want) {
    Field* match = nullptr;
    for (size_t i = 0; i < have.size(); i++) {
      if (!have[i].paired && have[i].name == field.name) {
        match = &have[i];
        found_at.push_back(i);
        break;
      }
    }
    FieldDifference difference;
    difference.field = field.name;
    difference.expected_type = BsonTypeName(field.type);
    difference.expected_value = Shown(field);
    if (match == nullptr) {
      difference.kind = Kind::kFieldMissing;
      differences.push_back(std::move(difference));
      continue;
    }
    match->paired = true;
    field.paired = true;
    if (match->type == field.type && match->value == field.value) continue;
    difference.kind =
        match->type == field.type ? Kind::kValueChanged : Kind::kTypeChanged;
    difference.found_type = BsonTypeName(match->type);
    difference.found_value = Shown(*match);
    differences.push_back(std::move(difference));
  }
  for (const Field& field : have) {
    if (field.paired) continue;
    FieldDifference difference;
    difference.kind = Kind::kFieldMore;
    difference.field = field.name;
    difference.found_type = BsonTypeName(field.type);
    difference.found_value = Shown(field);
    differences.push_back(std::move(difference));
  }
  for (size_t i = 1; i < found_at.size(); i++) {
    if (found_at[i] < found_at[i - 1]) {
      FieldDifference difference;
      difference.kind = Kind::kOrderDiffers;
      difference.expected_order = Names(want);
      difference.found_order = Names(have);
      differences.push_back(std::move(difference));
      break;
    }
  }
  return differences;
}
