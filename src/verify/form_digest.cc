#include "verify/form_digest.h"

#include <openssl/evp.h>

#include <cstring>

FormDigest DigestOf(std::string_view form) {
  unsigned char bytes[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // One-shot with a fixed, built-in digest: nothing to fail but memory,
  // and libcrypto aborts on that.
  EVP_Digest(form.data(), form.size(), bytes, &length, EVP_sha256(), nullptr);
  FormDigest digest = 0;
  std::memcpy(&digest, bytes, sizeof digest);
  return digest;
}
