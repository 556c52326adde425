#include "operator/arguments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

CommandLine Read(std::vector<const char*> arguments) {
  arguments.insert(arguments.begin(), "credit-migrate");
  return ReadCommandLine(static_cast<int>(arguments.size()), arguments.data());
}

TEST(ReadCommandLine, Refusals) {
  struct Case {
    std::vector<const char*> arguments;
    const char* refusal;
  } const kCases[] = {
      {{"--report", "--dry-run"},
       R"(option --report needs a value, not "--dry-run" (a value cannot )"
       R"(start with "--"))"},
      {{"--report=--x"},
       R"(option --report needs a value, not "--x" (a value cannot start )"
       R"(with "--"))"},
      {{"--batch-size", "--preflight"},
       R"(option --batch-size needs a value, not "--preflight" (a value )"
       R"(cannot start with "--"))"},
      {{"--report", "a.json", "--report", "b.json"},
       "option --report given twice"},
      {{"--report=a.json", "--report", "b.json"},
       "option --report given twice"},
      {{"--dry-run", "--dry-run"}, "option --dry-run given twice"},
      {{"-h", "--help"}, "option --help given twice"},
      {{"--batch-size", "5", "--batch-size=6"},
       "option --batch-size given twice"},
      {{"--report"}, "option --report needs a value"},
      {{"--report="}, "option --report needs a file name"},
      {{"--batch-size", "0"},
       R"(invalid batch size "0": must be a whole number from 1 to 100000)"},
      {{"--", "--dry-run"}, R"(unexpected argument "--dry-run")"},
      {{"--", "--"}, R"(unexpected argument "--")"},
      {{"--reportx"}, R"(unexpected argument "--reportx")"},
      {{"--dry-run=yes"}, R"(unexpected argument "--dry-run=yes")"},
      {{"-"}, R"(unexpected argument "-")"},
      {{"--verify", "--batch-size", "5", "--dry-run"},
       "option --verify cannot be combined with --dry-run and --batch-size"},
      {{"--verify", "--verify"}, "option --verify given twice"},
      {{"--verify", "--preflight", "--help"}, ""},
      {{"--resume", "--dry-run"},
       "option --resume cannot be combined with --dry-run"},
      {{"--preflight", "--resume"},
       "option --resume cannot be combined with --preflight"},
      {{"--verify", "--resume", "--batch-size", "5"},
       "option --resume cannot be combined with --verify"},
      {{"--resume", "--dry-run", "--preflight", "--verify"},
       "option --resume cannot be combined with --dry-run, --preflight and "
       "--verify"},
      {{"--resume", "--batch-size", "1000", "--report", "r.json"}, ""},
      {{"--resume", "--resume"}, "option --resume given twice"},
  };
  for (const Case& c : kCases) {
    std::string shown;
    for (const char* argument : c.arguments)
      shown += std::string(argument) + " ";
    EXPECT_EQ(Read(c.arguments).refusal, c.refusal) << shown;
  }
}

TEST(ReadCommandLine, SoundLines) {
  CommandLine line = Read(
      {"--preflight", "--report", "-", "--batch-size=20", "--dry-run", "--"});
  EXPECT_EQ(line.refusal, "");
  EXPECT_TRUE(line.options.dry_run);
  EXPECT_TRUE(line.options.preflight);
  EXPECT_EQ(line.options.batch_size, 20u);
  EXPECT_EQ(line.options.report_path, "-");
  EXPECT_FALSE(line.help || line.version);

  line = Read({"--report=run.json", "--version", "-h"});
  EXPECT_EQ(line.refusal, "");
  EXPECT_EQ(line.options.report_path, "run.json");
  EXPECT_TRUE(line.help && line.version);

  line = Read({});
  EXPECT_EQ(line.refusal, "");
  EXPECT_FALSE(line.options.dry_run || line.options.preflight);
  EXPECT_EQ(line.options.batch_size, 1u);
  EXPECT_EQ(line.options.report_path, "");
}

}  // namespace
