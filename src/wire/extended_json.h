// Compact MongoDB Extended JSON, canonical mode, as failure texts quote a
// server's error details: {"$numberInt":"1"}, no blanks between tokens.
// A document or array nested more than 200 levels deep is written as
// "{ ... }", as libbson's own renderer writes it.
#ifndef CREDIT_MIGRATE_WIRE_EXTENDED_JSON_H_
#define CREDIT_MIGRATE_WIRE_EXTENDED_JSON_H_

#include <bson/bson.h>

#include <string>

// Appends the canonical form of the value under `it`.
void AppendCanonicalValue(std::string* out, const bson_iter_t& it);

// {"key": value,"key": value}: each element's key quoted, a colon and a
// blank, its value in canonical form; elements joined by ",".
std::string DetailsText(const bson_t& document);

#endif  // CREDIT_MIGRATE_WIRE_EXTENDED_JSON_H_
