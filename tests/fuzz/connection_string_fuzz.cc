// Feeds arbitrary connection strings to the structural checks, the masked
// echo and the secret scrubbing. Two ways in:
//
// - The whole input as a connection string: nothing may crash, and no
//   secret that ConnectionStringSecrets lists survives ScrubSecrets.
// - A connection string built around a password and an
//   authMechanismProperties value taken from the input, at places where
//   the masking rules always cover them: neither may show in the masked
//   echo or in a scrubbed text unless the rest of the string holds it too,
//   and with letters and digits alone, no failure text may depend on them.
//
// Layout of the input for the second way: one byte of flags, then the user
// name, the password, the hosts and path, the option value and further
// options, separated by zero bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "config/connection_string.h"

namespace {

bool Contains(std::string_view text, std::string_view piece) {
  return text.find(piece) != std::string_view::npos;
}

// A secret shows in `shown` (made of bytes of `uri` outside the secret and
// of masks) only if it is not masked. An occurrence without "*" lies within
// one unmasked stretch, which lies before or after the secret.
void AssertHidden(std::string_view shown, std::string_view uri, size_t begin,
                  std::string_view secret) {
  if (secret.size() < 3 || Contains(secret, "*")) return;
  if (!Contains(shown, secret)) return;
  if (Contains(uri.substr(0, begin), secret)) return;
  if (Contains(uri.substr(begin + secret.size()), secret)) return;
  std::abort();
}

std::vector<std::string> Split(std::string_view data, size_t count) {
  std::vector<std::string> pieces;
  while (pieces.size() + 1 < count) {
    const size_t zero = data.find('\0');
    if (zero == std::string_view::npos) break;
    pieces.emplace_back(data.substr(0, zero));
    data.remove_prefix(zero + 1);
  }
  pieces.emplace_back(data);
  pieces.resize(count);
  return pieces;
}

std::string Without(std::string text, std::string_view bytes) {
  std::erase_if(text, [&](char c) { return Contains(bytes, {&c, 1}); });
  return text;
}

bool LettersAndDigits(std::string_view text) {
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Another text of the same shape: each letter and digit moved on by one
// within its class, so that no structural decision can change.
std::string Shifted(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = c == 'z' ? 'a' : c + 1;
    if (c >= 'A' && c <= 'Z') c = c == 'Z' ? 'A' : c + 1;
    if (c >= '0' && c <= '9') c = c == '9' ? '0' : c + 1;
  }
  return text;
}

std::string Message(const Status& status) {
  return status.ok() ? std::string() : status.message();
}

void CheckWhole(std::string_view uri) {
  Status check = CheckConnectionString(uri);
  std::string masked = MaskConnectionString(uri);
  const std::vector<std::string> secrets = ConnectionStringSecrets(uri);
  const std::string scrubbed = ScrubSecrets(uri, secrets);
  for (const std::string& secret : secrets) {
    if (secret.empty()) std::abort();
    if (!Contains(secret, "*") && Contains(scrubbed, secret)) std::abort();
  }
  (void)check;
  (void)masked;
}

struct Built {
  std::string uri;
  size_t password_at;
  size_t value_at;
};

Built Build(bool srv, const std::vector<std::string>& p,
            const std::string& password, const std::string& value) {
  Built built;
  // The last at sign ends the user information, and the first "?" after it
  // starts the options: neither may occur after the password but these.
  const std::string hosts = Without(p[2], "@?");
  built.uri = srv ? "mongodb+srv://" : "mongodb://";
  built.uri += p[0] + ":";
  built.password_at = built.uri.size();
  built.uri += password + "@" + hosts + "/?authMechanismProperties=";
  built.value_at = built.uri.size();
  built.uri += value;
  if (!p[4].empty()) built.uri += "&" + Without(p[4], "@");
  return built;
}

void CheckPlaced(const uint8_t* data, size_t size) {
  if (size == 0) return;
  const bool srv = data[0] & 1;
  const std::vector<std::string> p =
      Split({reinterpret_cast<const char*>(data + 1), size - 1}, 5);
  const std::string& password = p[1];
  // The option value ends at the next "&" or ";".
  const std::string value = Without(p[3], "&;@");
  const Built built = Build(srv, p, password, value);
  const std::string& uri = built.uri;

  const std::string masked = MaskConnectionString(uri);
  AssertHidden(masked, uri, built.password_at, password);
  AssertHidden(masked, uri, built.value_at, value);
  const std::string scrubbed = ScrubSecrets(uri, ConnectionStringSecrets(uri));
  AssertHidden(scrubbed, uri, built.password_at, password);
  AssertHidden(scrubbed, uri, built.value_at, value);

  const std::string failure = Message(CheckConnectionString(uri));
  if (LettersAndDigits(password) && LettersAndDigits(value)) {
    const Built other = Build(srv, p, Shifted(password), Shifted(value));
    if (MaskConnectionString(other.uri) != masked) std::abort();
    if (Message(CheckConnectionString(other.uri)) != failure) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckWhole({reinterpret_cast<const char*>(data), size});
  CheckPlaced(data, size);
  return 0;
}
