#include "operator/arguments.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "operator/usage.h"
#include "operator/version.h"
#include "startup/connection_string.h"

namespace {

// Whole decimal numbers only: no sign, blanks or exponent.
std::optional<size_t> ParseBatchSize(std::string_view text) {
  if (text.empty() || text.size() > 6) return std::nullopt;
  size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<size_t>(c - '0');
  }
  if (value < 1 || value > kMaxBatchSize) return std::nullopt;
  return value;
}

int Refuse(std::string_view what) {
  std::string line = "credit-migrate: ";
  line.append(what).append("; see 'credit-migrate --help'\n");
  std::fputs(line.c_str(), stderr);
  return 2;
}

// Masked, in case it is a connection string, and escaped as the log's
// operands are, so that it can neither add a line nor reach the terminal as
// a control sequence.
std::string Quoted(std::string_view argument) {
  std::string quoted = "\"";
  AppendEscaped(&quoted, MaskConnectionString(std::string(argument)));
  quoted.push_back('"');
  return quoted;
}

// The value of `option`, either the next argument or what follows "=";
// false, with the refusal's exit status, when nothing follows.
bool OptionValue(int argc, const char* const* argv, int* i,
                 std::string_view option, std::string_view* value,
                 int* exit_status) {
  std::string_view argument = argv[*i];
  if (argument == option) {
    if (*i + 1 == argc) {
      *exit_status = Refuse("option " + std::string(option) + " needs a value");
      return false;
    }
    *value = argv[++*i];
  } else {
    *value = argument.substr(argument.find('=') + 1);
  }
  return true;
}

}  // namespace

std::optional<RunOptions> ParseArguments(int argc, const char* const* argv,
                                         int* exit_status) {
  RunOptions options;
  bool help = false;
  bool version = false;
  bool batch_size_given = false;
  for (int i = 1; i < argc; i++) {
    std::string_view argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      help = true;
    } else if (argument == "--version") {
      version = true;
    } else if (argument == "--dry-run") {
      options.dry_run = true;
    } else if (argument == "--preflight") {
      options.preflight = true;
    } else if (argument == "--verify") {
      options.verify = true;
    } else if (argument == "--report" || argument.starts_with("--report=")) {
      std::string_view value;
      if (!OptionValue(argc, argv, &i, "--report", &value, exit_status)) {
        return std::nullopt;
      }
      if (value.empty()) {
        *exit_status = Refuse("option --report needs a file name");
        return std::nullopt;
      }
      options.report_path = value;
    } else if (argument == "--batch-size" ||
               argument.starts_with("--batch-size=")) {
      std::string_view value;
      if (!OptionValue(argc, argv, &i, "--batch-size", &value, exit_status)) {
        return std::nullopt;
      }
      std::optional<size_t> size = ParseBatchSize(value);
      if (!size) {
        *exit_status = Refuse("invalid batch size " + Quoted(value) +
                              ": must be a whole number from 1 to " +
                              std::to_string(kMaxBatchSize));
        return std::nullopt;
      }
      options.batch_size = *size;
      batch_size_given = true;
    } else {
      *exit_status = Refuse("unexpected argument " + Quoted(argument));
      return std::nullopt;
    }
  }
  if (help || version) {
    std::fputs(help ? UsageText() : VersionText().c_str(), stdout);
    *exit_status = 0;
    return std::nullopt;
  }
  if (options.verify) {
    std::vector<std::string> others;
    if (options.dry_run) others.push_back("--dry-run");
    if (options.preflight) others.push_back("--preflight");
    if (batch_size_given) others.push_back("--batch-size");
    if (!others.empty()) {
      std::string listed;
      for (size_t i = 0; i < others.size(); i++) {
        if (i > 0) listed += i + 1 == others.size() ? " and " : ", ";
        listed += others[i];
      }
      *exit_status =
          Refuse("option --verify cannot be combined with " + listed);
      return std::nullopt;
    }
  }
  return options;
}
