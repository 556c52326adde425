#include "operator/version.h"

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <string>

namespace {

TEST(FormatVersionText, NamesCommitOnlyWhenKnown) {
  struct Case {
    const char* name;
    const char* commit;
    std::string text;
  };
  const Case kCases[] = {
      {"built from a checkout", "abc1234",
       "credit-migrate 1.2.3 (commit abc1234)\nlibmongoc 1.23.1\n"},
      {"built from changed files", "abc1234-dirty",
       "credit-migrate 1.2.3 (commit abc1234-dirty)\nlibmongoc 1.23.1\n"},
      {"built from a tarball", "", "credit-migrate 1.2.3\nlibmongoc 1.23.1\n"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(FormatVersionText("1.2.3", c.commit, "1.23.1"), c.text) << c.name;
  }
}

TEST(VersionText, NamesTheDriverLoadedAtRunTime) {
  const std::string text = VersionText();
  EXPECT_EQ(
      text.rfind(std::string("credit-migrate ") + CREDIT_MIGRATE_VERSION, 0),
      0u)
      << text;
  EXPECT_NE(
      text.find(std::string("\nlibmongoc ") + mongoc_get_version() + "\n"),
      std::string::npos)
      << text;
}

}  // namespace
