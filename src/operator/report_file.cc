#include "operator/report_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

const char* KindOf(mode_t mode) {
  if (S_ISREG(mode)) return "a file";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "something";
}

bool WriteAll(int fd, std::string_view contents) {
  while (!contents.empty()) {
    const ssize_t n = write(fd, contents.data(), contents.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    contents.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// ".NAME.XXXXXX" with six random letters and digits.
std::string TemporaryName(const std::string& name) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[6] = {};
  if (getrandom(random, sizeof random, 0) != sizeof random) {
    const int64_t mix = static_cast<int64_t>(getpid()) * 7919 + time(nullptr);
    std::memcpy(random, &mix, sizeof random);
  }
  std::string temporary = "." + name + ".";
  for (unsigned char byte : random) temporary.push_back(kAlphabet[byte % 62]);
  return temporary;
}

TemporaryNamer chosen_namer = nullptr;

// Moves `from` to `to` in `folder` unless something holds `to` already.
int RenameNoReplace(int folder, const char* from, const char* to) {
  if (renameat2(folder, from, folder, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without the flag: a hard link fails on any existing
  // name, a symbolic link included, and never follows it.
  if (linkat(folder, from, folder, to, 0) != 0) return -1;
  unlinkat(folder, from, 0);
  return 0;
}

}  // namespace

void SetTemporaryNamer(TemporaryNamer namer) { chosen_namer = namer; }

Status ReportFile::Claim(const std::string& path,
                         std::unique_ptr<ReportFile>* file) {
  const std::string named = "cannot write the report " + path + ": ";
  struct stat there;
  if (lstat(path.c_str(), &there) == 0) {
    return Status::Failure(named + "it exists already (" +
                           KindOf(there.st_mode) + ")");
  }
  if (errno != ENOENT) return Status::Failure(named + std::strerror(errno));
  const size_t slash = path.rfind('/');
  const std::string folder_path =
      slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string name =
      slash == std::string::npos ? path : path.substr(slash + 1);
  const int folder =
      open(folder_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return Status::Failure(named + std::strerror(errno));
  if (name.empty()) {
    close(folder);
    return Status::Failure(named + "it names a folder, not a file");
  }
  file->reset(new ReportFile(path, folder, name));
  return Status::Ok();
}

ReportFile::~ReportFile() { close(folder_); }

Status ReportFile::Failure(std::string_view reason) const {
  return Status::Failure("cannot write the report " + path_ + ": " +
                         std::string(reason));
}

Status ReportFile::Write(std::string_view contents) {
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
    temporary = (chosen_namer != nullptr ? chosen_namer : TemporaryName)(name_);
    fd = openat(folder_, temporary.c_str(),
                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return Failure(std::strerror(errno));
  // The umask may have taken bits off, never put any on.
  bool written =
      fchmod(fd, 0600) == 0 && WriteAll(fd, contents) && fsync(fd) == 0;
  int error = errno;
  if (close(fd) != 0 && written) {
    written = false;
    error = errno;
  }
  if (written) {
    const int moved =
        written_ ? renameat(folder_, temporary.c_str(), folder_, name_.c_str())
                 : RenameNoReplace(folder_, temporary.c_str(), name_.c_str());
    if (moved == 0) {
      written_ = true;
      return Status::Ok();
    }
    error = errno;
  }
  unlinkat(folder_, temporary.c_str(), 0);
  if (!written_ && error == EEXIST) return Failure("it exists already");
  return Failure(std::strerror(error));
}
