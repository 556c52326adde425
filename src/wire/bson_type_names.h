// The names of the BSON types as MongoDB's $type operator spells them
// ("double", "string", "int", "long", ...), both ways: to show a value's
// type, and to read a $type that a server holds.
#ifndef CREDIT_MIGRATE_WIRE_BSON_TYPE_NAMES_H_
#define CREDIT_MIGRATE_WIRE_BSON_TYPE_NAMES_H_

#include <bson/bson.h>

#include <string>
#include <string_view>

// The alias, or "type N" for a byte that names no type.
std::string BsonTypeName(bson_type_t type);

// The type of an alias; false for a name that is none ("number", the one
// alias of several types, included).
bool BsonTypeByName(std::string_view name, bson_type_t* type);

#endif  // CREDIT_MIGRATE_WIRE_BSON_TYPE_NAMES_H_
