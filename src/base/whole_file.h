// Replacing a file so that a reader only ever sees it whole: the new
// contents go to a temporary file beside it (same folder, so the rename
// cannot cross file systems), are flushed to disk, and are renamed over it.
// The file is created readable and writable by its owner only.
#ifndef CREDIT_MIGRATE_BASE_WHOLE_FILE_H_
#define CREDIT_MIGRATE_BASE_WHOLE_FILE_H_

#include <string>
#include <string_view>

#include "base/status.h"

// On failure the file is as it was, no temporary file is left, and the
// failure text is the system's (e.g. "No such file or directory").
Status ReplaceFileWhole(const std::string& path, std::string_view contents);

#endif  // CREDIT_MIGRATE_BASE_WHOLE_FILE_H_
