// A report file: the record of one run, which never takes the place of
// anything that was there before it, and which a reader only ever sees
// whole.
//
// Its path must name nothing yet: an existing file (the record of an
// earlier run, or any other file), a folder, a named pipe, a device or a
// symbolic link, even a broken one, is refused when the file is claimed.
// Every write goes to a hidden temporary file in the same folder
// (".NAME.XXXXXX", mode 0600 whatever the umask), is flushed to disk and is
// then moved to the name: the first time only while the name is still free
// (so a file made there since the claim is kept, and the write fails), and
// later replacing what is there. The name itself is never followed, so a
// symbolic link put there is replaced, not written through. The folder is
// held open from the claim on, so every write lands where the claim looked.
//
// ReplacePace says when a report that follows its work is due again.
#ifndef CREDIT_MIGRATE_OPERATOR_REPORT_FILE_H_
#define CREDIT_MIGRATE_OPERATOR_REPORT_FILE_H_

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"

class ReportFile {
 public:
  // The failure text names the path: "cannot write the report PATH: ...".
  static Status Claim(const std::string& path,
                      std::unique_ptr<ReportFile>* file);
  ~ReportFile();
  ReportFile(const ReportFile&) = delete;
  ReportFile& operator=(const ReportFile&) = delete;

  const std::string& path() const { return path_; }

  // On failure the file is as it was, no temporary file is left, and the
  // text names the path and gives the system's reason. Not for two threads
  // at once.
  Status Write(std::string_view contents);

 private:
  ReportFile(std::string path, int folder, std::string name)
      : path_(std::move(path)), folder_(folder), name_(std::move(name)) {}

  Status Failure(std::string_view reason) const;

  const std::string path_;
  const int folder_;        // open on the folder, for the *at() calls
  const std::string name_;  // the last part of the path
  bool written_ = false;
};

// How the name of each temporary file is chosen: ".NAME.XXXXXX" with six
// random letters and digits, for the report's last path part NAME. A test
// may put a chooser of its own in (null puts that one back), so that a name
// meets something already there.
using TemporaryNamer = std::string (*)(const std::string& name);
void SetTemporaryNamer(TemporaryNamer namer);

// A report replaced while its work goes on: at most every kInterval, and
// only when its figures changed since it was last written. Times are
// monotonic nanoseconds.
class ReplacePace {
 public:
  static constexpr int64_t kInterval = 2'000'000'000;

  explicit ReplacePace(int64_t written_at) : written_at_(written_at) {}

  // The figures changed at `now`: whether the report is due.
  bool ChangedAt(int64_t now) {
    changed_ = true;
    return now - written_at_ >= kInterval;
  }
  // Whether a change is not in the file yet.
  bool changed() const { return changed_; }
  // Whether, at `now`, a change waits and the interval has passed.
  bool DueAt(int64_t now) const {
    return changed_ && now - written_at_ >= kInterval;
  }
  // How long from `now` until a waiting change is due; `idle` when none
  // waits.
  int64_t WaitFrom(int64_t now, int64_t idle) const {
    if (!changed_) return idle;
    return std::max<int64_t>(0, written_at_ + kInterval - now);
  }
  void WrittenAt(int64_t now) {
    written_at_ = now;
    changed_ = false;
  }

 private:
  int64_t written_at_;
  bool changed_ = false;
};

#endif  // CREDIT_MIGRATE_OPERATOR_REPORT_FILE_H_
