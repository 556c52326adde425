// The environment file (".env") lets an operator keep the configuration next
// to the tool instead of exporting it. It is a list of NAME=value entries with
// comments, optional "export", quoting and references to earlier entries. It
// only seeds the process environment: a variable that is already present
// keeps its value, and a file that is missing or malformed is ignored
// quietly; what became of it is returned, for start-up to tell the operator
// when the configuration turns out incomplete.
#ifndef CREDIT_MIGRATE_CONFIG_ENV_FILE_H_
#define CREDIT_MIGRATE_CONFIG_ENV_FILE_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using EnvEntries = std::vector<std::pair<std::string, std::string>>;

// Entries of a valid file: name and value, each name once, in the order the
// names first appear, holding the value of the latest entry for that name.
// std::nullopt when the file is invalid as a whole; then *failed_line, when
// given, is the line (from 1) where the entry that could not be read starts.
std::optional<EnvEntries> ParseEnvFile(std::string_view text,
                                       size_t* failed_line = nullptr);

// A configuration of three variables fits many times over; a larger file is
// surely not the configuration, and is ignored like an invalid one.
inline constexpr size_t kMaxEnvFileBytes = 1 << 20;

// Reads the file at `path` whole and, if it is valid, sets each entry in the
// process environment unless a variable of exactly that name already exists
// (even with an empty value). A missing/unreadable/invalid file changes nothing
// and says nothing; so does anything but a regular file (a FIFO, a device,
// a socket), which is never waited on, and a file over kMaxEnvFileBytes. Names
// that cannot be set (empty, ...) are passed over, and so are values holding a
// NUL byte, which the environment cannot carry.
struct EnvFileOutcome {
  enum class Fate {
    kRead,
    kNotFound,
    kUnreadable,  // `error` says why
    kNotRegularFile,
    kTooLarge,
    kInvalid,  // ignored as a whole because of `line`
  };
  Fate fate = Fate::kRead;
  int error = 0;
  size_t line = 0;
};
EnvFileOutcome LoadEnvFile(const std::string& path);

#endif  // CREDIT_MIGRATE_CONFIG_ENV_FILE_H_
