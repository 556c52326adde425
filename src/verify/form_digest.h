// The digest that stands for a canonical form (verify/canonical_document.h)
// wherever a verification keeps no copy of it: the first 128 bits of its
// SHA-256 (OpenSSL's libcrypto, which the driver links for TLS already).
// Two different forms share a digest only by a collision of SHA-256.
#ifndef CREDIT_MIGRATE_VERIFY_FORM_DIGEST_H_
#define CREDIT_MIGRATE_VERIFY_FORM_DIGEST_H_

#include <string_view>

using FormDigest = unsigned __int128;

FormDigest DigestOf(std::string_view form);

#endif  // CREDIT_MIGRATE_VERIFY_FORM_DIGEST_H_
