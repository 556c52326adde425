// Feeds arbitrary bytes to the environment-file parser. Beyond not crashing,
// a file that parses must give each name once, and writing its entries back
// out single-quoted must give the same entries again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "config/env_file.h"

namespace {

// Whether `name='value'` reads back as exactly this entry. Names that begin
// with the word "export" or with bytes that, read as UTF-8, are white space
// (C2 85 and C2 A0, skipped before an entry, though each byte is a name byte
// on its own), and values that hold a single quote, end in a backslash or
// hold a carriage return (which may meet a line feed and become one),
// cannot be written that way.
bool Rewritable(const std::string& name, const std::string& value) {
  if (name.empty() || name.starts_with("export")) return false;
  if (name.starts_with("\xC2\x85") || name.starts_with("\xC2\xA0")) {
    return false;
  }
  if (value.find_first_of("'\r") != std::string::npos) return false;
  if (!value.empty() && value.back() == '\\') return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<EnvEntries> entries = ParseEnvFile(text);
  if (!entries) return 0;

  std::set<std::string> names;
  std::string rewritten;
  EnvEntries expected;
  for (const auto& [name, value] : *entries) {
    if (!names.insert(name).second) std::abort();  // a name twice
    if (!Rewritable(name, value)) continue;
    rewritten += name + "='" + value + "'\n";
    expected.emplace_back(name, value);
  }
  const std::optional<EnvEntries> again = ParseEnvFile(rewritten);
  if (!again || *again != expected) std::abort();
  return 0;
}
