// A fuzzer's bytes as a BSON document whose length header and closing zero
// byte are made to fit them, so that the fuzzer spends its time on the
// elements rather than on the header.
#ifndef CREDIT_MIGRATE_TESTS_FUZZ_FITTED_DOCUMENT_H_
#define CREDIT_MIGRATE_TESTS_FUZZ_FITTED_DOCUMENT_H_

#include <bson/bson.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// Calls `use` with the fitted document when libbson takes it.
template <typename Use>
void WithFittedDocument(const uint8_t* data, size_t size, Use use) {
  if (size < 5 || size > INT32_MAX) return;
  std::vector<uint8_t> fitted(data, data + size);
  const uint32_t length = static_cast<uint32_t>(size);
  for (int i = 0; i < 4; ++i) fitted[i] = (length >> (8 * i)) & 0xFF;
  fitted.back() = 0;
  bson_t document;
  if (bson_init_static(&document, fitted.data(), fitted.size())) use(document);
}

#endif  // CREDIT_MIGRATE_TESTS_FUZZ_FITTED_DOCUMENT_H_
