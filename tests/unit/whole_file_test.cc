#include "base/whole_file.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

class WholeFileTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::TempDir() + "whole_file_" + std::to_string(getpid()) + "/";
    ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
  }
  void TearDown() override {
    for (const std::string& name : Names()) {
      const std::string path = dir_ + name;
      if (rmdir(path.c_str()) != 0) unlink(path.c_str());
    }
    rmdir(dir_.c_str());
  }

  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    DIR* listing = opendir(dir_.c_str());
    while (dirent* entry = readdir(listing)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(listing);
    return names;
  }

  std::string Read(const std::string& name) const {
    std::ifstream in(dir_ + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string dir_;
};

TEST_F(WholeFileTest, ReplacesTheFileOwnerOnlyAndLeavesNothingBeside) {
  {
    std::ofstream old(dir_ + "run.json");
    old << "an older, longer report that must not show through";
  }
  chmod((dir_ + "run.json").c_str(), 0644);

  ASSERT_TRUE(ReplaceFileWhole(dir_ + "run.json", "{}\n").ok());

  EXPECT_EQ(Read("run.json"), "{}\n");
  struct stat info;
  ASSERT_EQ(stat((dir_ + "run.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(Names(), std::vector<std::string>{"run.json"});
}

TEST_F(WholeFileTest, AFailureLeavesNoTemporaryFile) {
  ASSERT_EQ(mkdir((dir_ + "folder").c_str(), 0700), 0);
  struct Case {
    const char* name;
    std::string path;
    const char* failure;
  } const kCases[] = {
      {"MissingFolder", dir_ + "missing/run.json", "No such file or directory"},
      {"AFolder", dir_ + "folder", "Is a directory"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Status written = ReplaceFileWhole(c.path, "{}\n");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.message(), c.failure);
    EXPECT_EQ(Names(), std::vector<std::string>{"folder"});
  }
}

}  // namespace
