// Feeds arbitrary bytes as a stored document to the decoder of every record
// type. The bytes go in twice: as they are, and with the length header and
// the closing zero byte made consistent, so that the fuzzer spends its time
// on the elements rather than on the header. A record that decodes must
// encode, and what it encodes to must decode and encode to the same bytes.
#include <bson/bson.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fitted_document.h"
#include "migrate/models.h"
#include "store/decode_record.h"
#include "store/encode_record.h"

namespace {

bool SameBytes(const bson_t& a, const bson_t& b) {
  return a.len == b.len &&
         std::memcmp(bson_get_data(&a), bson_get_data(&b), a.len) == 0;
}

template <typename Record>
void DecodeAs(const bson_t& document) {
  Record record{};
  if (!DecodeRecord(document, &record).ok()) return;
  BsonDocument first = EncodeRecord(record);
  Record again{};
  if (!DecodeRecord(*first, &again).ok()) std::abort();
  BsonDocument second = EncodeRecord(again);
  if (!SameBytes(*first, *second)) std::abort();
}

void DecodeAsEveryRecord(const bson_t& document) {
  DecodeAs<KeyModelOld>(document);
  DecodeAs<OrderModelOld>(document);
  DecodeAs<KeyModelNew>(document);
  DecodeAs<OrderModelNew>(document);
  DecodeAs<CustomerModelNew>(document);
  DecodeAs<BankModelNew>(document);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (bson_t* document = bson_new_from_data(data, size)) {
    DecodeAsEveryRecord(*document);
    bson_destroy(document);
  }

  // The same bytes with a header that fits them.
  WithFittedDocument(data, size, [](const bson_t& document) {
    DecodeAsEveryRecord(document);
  });
  return 0;
}
