#include "config/config_hints.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using Fate = EnvFileOutcome::Fate;

TEST(ConfigurationHints, WhatIsMissingAndWhatBecameOfTheFile) {
  struct Case {
    const char* name;
    Config config;
    EnvFileOutcome env_file;
    std::vector<std::string> want;
  } const kCases[] = {
      {"NothingSetNoFile",
       {},
       {Fate::kNotFound, ENOENT, 0},
       {"missing: MONGO_URL, DATABASE_OLD, DATABASE_NEW (not set, or empty)",
        ".env: not found in /srv/m"}},
      {"InvalidLine",
       {"mongodb://h/", "", "new"},
       {Fate::kInvalid, 0, 12},
       {"missing: DATABASE_OLD (not set, or empty)",
        ".env in /srv/m: ignored as a whole because of line 12"}},
      {"NotARegularFile",
       {"mongodb://h/", "old", ""},
       {Fate::kNotRegularFile, 0, 0},
       {"missing: DATABASE_NEW (not set, or empty)",
        ".env in /srv/m: passed over: not a regular file"}},
      {"TooLarge",
       {"", "old", "new"},
       {Fate::kTooLarge, 0, 0},
       {"missing: MONGO_URL (not set, or empty)",
        ".env in /srv/m: passed over: larger than 1048576 bytes"}},
      {"Unreadable",
       {"", "old", "new"},
       {Fate::kUnreadable, EACCES, 0},
       {"missing: MONGO_URL (not set, or empty)",
        ".env in /srv/m: could not be read: Permission denied"}},
      {"Read",
       {"", "", "new"},
       {Fate::kRead, 0, 0},
       {"missing: MONGO_URL, DATABASE_OLD (not set, or empty)",
        ".env in /srv/m: read; the missing variables are not in it, or are "
        "empty there or in the environment, which wins"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ConfigurationHints(c.config, c.env_file, "/srv/m"), c.want);
  }
}

}  // namespace
