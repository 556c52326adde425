#include "operator/arguments.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "operator/figure_text.h"
#include "operator/usage.h"
#include "operator/version.h"
#include "config/connection_string.h"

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

// Masked, in case it is a connection string, and escaped as the log's
// operands are, so that it can neither add a line nor reach the terminal as
// a control sequence.
std::string Quoted(std::string_view argument) {
  std::string quoted = "\"";
  AppendEscaped(&quoted, MaskConnectionString(std::string(argument)));
  quoted.push_back('"');
  return quoted;
}

// Takes the option's value (empty for a flag) into the command line; a
// refusal's text, or "" when the value is sound.
using TakeOption = std::string (*)(CommandLine* line, std::string_view value);

struct Option {
  const char* name;
  const char* short_name;  // or null
  bool takes_value;
  TakeOption take;
};

// Every option, one entry each.
constexpr Option kOptions[] = {
    {"--help", "-h", false,
     [](CommandLine* line, std::string_view) {
       line->help = true;
       return std::string();
     }},
    {"--version", nullptr, false,
     [](CommandLine* line, std::string_view) {
       line->version = true;
       return std::string();
     }},
    {"--dry-run", nullptr, false,
     [](CommandLine* line, std::string_view) {
       line->options.dry_run = true;
       return std::string();
     }},
    {"--preflight", nullptr, false,
     [](CommandLine* line, std::string_view) {
       line->options.preflight = true;
       return std::string();
     }},
    {"--verify", nullptr, false,
     [](CommandLine* line, std::string_view) {
       line->options.verify = true;
       return std::string();
     }},
    {"--resume", nullptr, false,
     [](CommandLine* line, std::string_view) {
       line->options.resume = true;
       return std::string();
     }},
    {"--batch-size", nullptr, true,
     [](CommandLine* line, std::string_view value) {
       std::optional<size_t> size = ParseBatchSize(value);
       if (!size) {
         return "invalid batch size " + Quoted(value) +
                ": must be a whole number from 1 to " +
                std::to_string(kMaxBatchSize);
       }
       line->options.batch_size = *size;
       return std::string();
     }},
    {"--report", nullptr, true,
     [](CommandLine* line, std::string_view value) {
       if (value.empty())
         return std::string("option --report needs a file name");
       line->options.report_path = value;
       return std::string();
     }},
};
constexpr size_t kOptionCount = sizeof kOptions / sizeof kOptions[0];

// The options that --resume and --verify take none of, as the refusal
// names them.
constexpr const char* kNotWithResume[] = {"--dry-run", "--preflight",
                                          "--verify"};
constexpr const char* kNotWithVerify[] = {"--dry-run", "--preflight",
                                          "--batch-size"};

// The option that `argument` names, alone or as "--name=value" (then
// *inline_value is set); null for none.
const Option* FindOption(std::string_view argument,
                         std::optional<std::string_view>* inline_value) {
  for (const Option& option : kOptions) {
    if (argument == option.name ||
        (option.short_name != nullptr && argument == option.short_name)) {
      return &option;
    }
    const std::string_view name = option.name;
    if (option.takes_value && argument.starts_with(name) &&
        argument.size() > name.size() && argument[name.size()] == '=') {
      *inline_value = argument.substr(name.size() + 1);
      return &option;
    }
  }
  return nullptr;
}

}  // namespace

CommandLine ReadCommandLine(int argc, const char* const* argv) {
  CommandLine line;
  bool seen[kOptionCount] = {};
  bool options_ended = false;
  for (int i = 1; i < argc; i++) {
    const std::string_view argument = argv[i];
    if (!options_ended && argument == "--") {
      options_ended = true;
      continue;
    }
    std::optional<std::string_view> value;
    const Option* option =
        options_ended ? nullptr : FindOption(argument, &value);
    if (option == nullptr) {
      line.refusal = "unexpected argument " + Quoted(argument);
      return line;
    }
    bool& given = seen[option - kOptions];
    if (given) {
      line.refusal = "option " + std::string(option->name) + " given twice";
      return line;
    }
    given = true;
    if (option->takes_value && !value) {
      if (i + 1 == argc) {
        line.refusal = "option " + std::string(option->name) + " needs a value";
        return line;
      }
      value = argv[++i];
    }
    // Most likely an option that took the place of a forgotten value:
    // "--report --dry-run" must not run for real into a file "--dry-run".
    if (value && value->starts_with("--")) {
      line.refusal = "option " + std::string(option->name) +
                     " needs a value, not " + Quoted(*value) +
                     " (a value cannot start with \"--\")";
      return line;
    }
    line.refusal = option->take(&line, value.value_or(""));
    if (!line.refusal.empty()) return line;
  }
  // --help and --version answer whatever they come with.
  if (line.help || line.version) return line;
  auto refuse_others = [&](const char* mode, const auto& not_with) {
    std::vector<std::string> others;
    for (const char* name : not_with) {
      std::optional<std::string_view> none;
      if (seen[FindOption(name, &none) - kOptions]) others.push_back(name);
    }
    if (!others.empty()) {
      line.refusal = "option " + std::string(mode) +
                     " cannot be combined with " + Listed(others);
    }
  };
  if (line.options.resume) {
    refuse_others("--resume", kNotWithResume);
  } else if (line.options.verify) {
    refuse_others("--verify", kNotWithVerify);
  }
  return line;
}

std::optional<RunOptions> ParseArguments(int argc, const char* const* argv,
                                         int* exit_status) {
  CommandLine line = ReadCommandLine(argc, argv);
  if (!line.refusal.empty()) {
    const std::string text =
        "credit-migrate: " + line.refusal + "; see 'credit-migrate --help'\n";
    std::fputs(text.c_str(), stderr);
    *exit_status = 2;
    return std::nullopt;
  }
  if (line.help || line.version) {
    std::fputs(line.help ? UsageText() : VersionText().c_str(), stdout);
    *exit_status = 0;
    return std::nullopt;
  }
  return line.options;
}
