#include "operator/report_file.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

class ReportFileTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::TempDir() + "report_file_" + std::to_string(getpid()) + "/";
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
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string Read(const std::string& name) const {
    std::ifstream in(dir_ + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  void Put(const std::string& name, const std::string& text) const {
    std::ofstream(dir_ + name) << text;
  }

  mode_t Mode(const std::string& name) const {
    struct stat info;
    EXPECT_EQ(lstat((dir_ + name).c_str(), &info), 0) << name;
    return info.st_mode;
  }

  std::string dir_;
};

TEST_F(ReportFileTest, APathThatNamesAnythingIsRefusedUntouched) {
  Put("old.json", "an earlier run's record");
  ASSERT_EQ(mkdir((dir_ + "folder").c_str(), 0700), 0);
  ASSERT_EQ(mkfifo((dir_ + "pipe").c_str(), 0600), 0);
  ASSERT_EQ(symlink("old.json", (dir_ + "link").c_str()), 0);
  ASSERT_EQ(symlink("nowhere.json", (dir_ + "broken").c_str()), 0);
  struct Case {
    std::string path;
    std::string failure;
  } const kCases[] = {
      {dir_ + "old.json", "it exists already (a file)"},
      {dir_ + "folder", "it exists already (a folder)"},
      {dir_ + "folder/", "it exists already (a folder)"},
      {dir_ + "pipe", "it exists already (a named pipe)"},
      {dir_ + "link", "it exists already (a symbolic link)"},
      {dir_ + "broken", "it exists already (a symbolic link)"},
      {"/dev/null", "it exists already (a device)"},
      {dir_ + "missing/run.json", "No such file or directory"},
      {dir_ + "old.json/run.json", "Not a directory"},
  };
  const std::vector<std::string> before = Names();
  for (const Case& c : kCases) {
    std::unique_ptr<ReportFile> file;
    Status claimed = ReportFile::Claim(c.path, &file);
    ASSERT_FALSE(claimed.ok()) << c.path;
    EXPECT_EQ(claimed.message(),
              "cannot write the report " + c.path + ": " + c.failure);
    EXPECT_EQ(file, nullptr);
  }
  EXPECT_EQ(Names(), before);
  EXPECT_EQ(Read("old.json"), "an earlier run's record");
  EXPECT_TRUE(S_ISFIFO(Mode("pipe")));
}

TEST_F(ReportFileTest, WritesWholeOwnerOnlyThenReplacesWithoutFollowing) {
  std::unique_ptr<ReportFile> file;
  ASSERT_TRUE(ReportFile::Claim(dir_ + "run.json", &file).ok());
  const mode_t umask_before = umask(0277);
  Status first = file->Write("{\"n\": 1}\n");
  umask(umask_before);
  ASSERT_TRUE(first.ok()) << first.message();
  EXPECT_EQ(Read("run.json"), "{\"n\": 1}\n");
  EXPECT_EQ(Mode("run.json") & 07777, 0600u);

  // A symbolic link put at the name is replaced; its target is untouched.
  Put("target", "not the report's");
  ASSERT_EQ(unlink((dir_ + "run.json").c_str()), 0);
  ASSERT_EQ(symlink("target", (dir_ + "run.json").c_str()), 0);
  ASSERT_TRUE(file->Write("{\"n\": 2}\n").ok());
  EXPECT_TRUE(S_ISREG(Mode("run.json")));
  EXPECT_EQ(Read("run.json"), "{\"n\": 2}\n");
  EXPECT_EQ(Read("target"), "not the report's");
  EXPECT_EQ(Names(), (std::vector<std::string>{"run.json", "target"}));
}

TEST_F(ReportFileTest, AFileMadeAtTheNameSinceTheClaimIsKept) {
  std::unique_ptr<ReportFile> file;
  ASSERT_TRUE(ReportFile::Claim(dir_ + "run.json", &file).ok());
  Put("run.json", "someone else's");
  Status written = file->Write("{}\n");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.message(),
            "cannot write the report " + dir_ + "run.json: it exists already");
  EXPECT_EQ(Read("run.json"), "someone else's");
  EXPECT_EQ(Names(), std::vector<std::string>{"run.json"});
}

TEST_F(ReportFileTest, AFailedWriteLeavesTheFileAsItWasAndNoTemporary) {
  ASSERT_EQ(mkdir((dir_ + "sub").c_str(), 0700), 0);
  std::unique_ptr<ReportFile> file;
  ASSERT_TRUE(ReportFile::Claim(dir_ + "sub/run.json", &file).ok());
  ASSERT_TRUE(file->Write("{\"n\": 1}\n").ok());
  // The name taken by a folder: the replace fails, nothing is left beside.
  ASSERT_EQ(rename((dir_ + "sub/run.json").c_str(), (dir_ + "kept").c_str()),
            0);
  ASSERT_EQ(mkdir((dir_ + "sub/run.json").c_str(), 0700), 0);
  Status written = file->Write("{\"n\": 2}\n");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.message(),
            "cannot write the report " + dir_ + "sub/run.json: Is a directory");
  DIR* listing = opendir((dir_ + "sub").c_str());
  std::vector<std::string> names;
  while (dirent* entry = readdir(listing)) names.push_back(entry->d_name);
  closedir(listing);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "run.json"}));
  rmdir((dir_ + "sub/run.json").c_str());
}

// The temporary names a test chooses, in turn; then names of their own.
std::vector<std::string> chosen_names;
std::string ChosenName(const std::string& name) {
  if (chosen_names.empty()) return "." + name + ".later";
  std::string chosen = chosen_names.front();
  chosen_names.erase(chosen_names.begin());
  return chosen;
}

// Something at the temporary name already, as another process could put
// there between the choice and the open: it is passed over untouched, never
// written through nor taken for the report.
TEST_F(ReportFileTest, ATemporaryNameThatIsTakenIsPassedOver) {
  struct Case {
    const char* name;
    bool link;  // a symbolic link to "target", or else a file
  } const kCases[] = {{"a symbolic link", true}, {"a file", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string taken = ".run.json.taken";
    const std::string planted = "planted there first, and longer than a report";
    Put("target", planted);
    if (c.link) {
      ASSERT_EQ(symlink("target", (dir_ + taken).c_str()), 0);
    } else {
      Put(taken, planted);
    }
    chosen_names = {taken, ".run.json.free"};
    SetTemporaryNamer(&ChosenName);
    std::unique_ptr<ReportFile> file;
    ASSERT_TRUE(ReportFile::Claim(dir_ + "run.json", &file).ok());
    Status written = file->Write("{\"n\": 1}\n");
    SetTemporaryNamer(nullptr);

    EXPECT_TRUE(written.ok()) << written.message();
    EXPECT_EQ(Read("run.json"), "{\"n\": 1}\n");
    EXPECT_TRUE(S_ISREG(Mode("run.json")));
    EXPECT_EQ(Read("target"), planted);
    EXPECT_EQ(c.link, S_ISLNK(Mode(taken)));
    EXPECT_EQ(Read(taken), planted);
    EXPECT_EQ(Names(), (std::vector<std::string>{taken, "run.json", "target"}));
    for (const std::string& name : Names()) unlink((dir_ + name).c_str());
  }
}

TEST(ReplacePace, AtMostEveryIntervalAndOnlyAfterAChange) {
  constexpr int64_t kSecond = 1'000'000'000;
  ReplacePace pace(10 * kSecond);
  EXPECT_FALSE(pace.changed());
  struct Step {
    int64_t at;
    bool due;
  } const kSteps[] = {
      {10 * kSecond, false},
      {11 * kSecond, false},
      {12 * kSecond - 1, false},
      {12 * kSecond, true},
  };
  for (const Step& step : kSteps) {
    EXPECT_EQ(pace.ChangedAt(step.at), step.due) << step.at;
    EXPECT_TRUE(pace.changed());
  }
  pace.WrittenAt(12 * kSecond);
  EXPECT_FALSE(pace.changed());
  EXPECT_FALSE(pace.ChangedAt(13 * kSecond));
  EXPECT_TRUE(pace.ChangedAt(14 * kSecond + 5));
}

}  // namespace
