#include "base/whole_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

Status SystemFailure(int error) {
  return Status::Failure(std::strerror(error));
}

// "dir/.name.XXXXXX" for "dir/name": hidden, and in the same folder.
std::string TemporaryTemplate(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t name = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(0, name) + "." + path.substr(name) + ".XXXXXX";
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

}  // namespace

Status ReplaceFileWhole(const std::string& path, std::string_view contents) {
  std::string temporary = TemporaryTemplate(path);
  // mkstemp creates the file 0600, whatever the umask.
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return SystemFailure(errno);
  const bool written = WriteAll(fd, contents) && fsync(fd) == 0;
  int error = errno;
  if (close(fd) != 0 && written) {
    error = errno;
    unlink(temporary.c_str());
    return SystemFailure(error);
  }
  if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
    if (written) error = errno;
    unlink(temporary.c_str());
    return SystemFailure(error);
  }
  return Status::Ok();
}
