// Cost of the document mapping per document: decoding the old records and
// encoding the new ones together with their fresh _id.
#include <benchmark/benchmark.h>
#include <bson/bson.h>

#include <cstdlib>
#include <string_view>

#include "migrate/models.h"
#include "store/decode_record.h"
#include "store/encode_record.h"
#include "wire/bson_owner.h"

namespace {

BsonDocument FromJson(std::string_view json) {
  bson_error_t error;
  BsonDocument document(
      bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()),
                         static_cast<ssize_t>(json.size()), &error));
  if (!document) std::abort();
  return document;
}

// As the old collections store them: a key, and an order of a user that
// was filled with three deliveries and then refunded.
constexpr std::string_view kOldKey = R"({
  "_id": {"$oid": "65f0a1b2c3d4e5f601234567"},
  "key": "XK3F-9QZP-7WLM-22RT", "claims": 3, "bought": true})";

constexpr std::string_view kOldOrder = R"({
  "_id": {"$oid": "65f0a1b2c3d4e5f601234568"},
  "key": "XK3F-9QZP-7WLM-22RT",
  "date": {"$date": {"$numberLong": "1682935200000"}},
  "refunded": {"isRefunded": true},
  "user": {"discordId": "123456789012345678"},
  "claims": 3, "bought": true, "removed": false,
  "filled": {"isFilled": true, "info": [
    {"nitroType": "Nitro Classic"}, {"nitroType": "Nitro Boost"},
    {"nitroType": "Nitro Basic"}]}})";

template <typename Record>
void BM_Decode(benchmark::State& state, std::string_view json) {
  const BsonDocument document = FromJson(json);
  for (auto _ : state) {
    Record record;
    Status status = DecodeRecord(*document, &record);
    if (!status.ok()) std::abort();
    benchmark::DoNotOptimize(record);
  }
}

template <typename Record>
void BM_Encode(benchmark::State& state, const Record& record) {
  for (auto _ : state) {
    BsonDocument encoded = EncodeRecord(record);
    IdentifiedDocument sent = EnsureDocumentId(*encoded);
    benchmark::DoNotOptimize(sent.document.get());
  }
}

KeyModelNew NewKey() {
  KeyModelNew key;
  key.Key = "XK3F-9QZP-7WLM-22RT";
  key.CreditsAmount = 3;
  key.CreatedAt = NowInstant();
  key.UpdatedAt = NowInstant();
  return key;
}

OrderModelNew NewOrder() {
  OrderModelNew order;
  order.DiscordID = "123456789012345678";
  order.CreditsRedeemed = order.ClaimsRedeemed = 3;
  order.ClaimsReceived = "Nitro Classic;Nitro Boost;Nitro Basic";
  order.State = OrderModelNewState("Refunded");
  order.CreatedAt = NowInstant();
  order.UpdatedAt = NowInstant();
  return order;
}

void BM_DecodeKeyModelOld(benchmark::State& state) {
  BM_Decode<KeyModelOld>(state, kOldKey);
}
void BM_DecodeOrderModelOld(benchmark::State& state) {
  BM_Decode<OrderModelOld>(state, kOldOrder);
}
void BM_EncodeKeyModelNew(benchmark::State& state) {
  BM_Encode(state, NewKey());
}
void BM_EncodeOrderModelNew(benchmark::State& state) {
  BM_Encode(state, NewOrder());
}

BENCHMARK(BM_DecodeKeyModelOld);
BENCHMARK(BM_DecodeOrderModelOld);
BENCHMARK(BM_EncodeKeyModelNew);
BENCHMARK(BM_EncodeOrderModelNew);

}  // namespace
