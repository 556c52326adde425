#include "operator/version.h"

#include <mongoc/mongoc.h>

#include "build_commit.h"

std::string FormatVersionText(std::string_view version, std::string_view commit,
                              std::string_view driver_version) {
  std::string text = "credit-migrate ";
  text.append(version);
  if (!commit.empty()) {
    text.append(" (commit ").append(commit).append(")");
  }
  text.append("\nlibmongoc ").append(driver_version).append("\n");
  return text;
}

std::string VersionText() {
  return FormatVersionText(CREDIT_MIGRATE_VERSION, CREDIT_MIGRATE_COMMIT,
                           mongoc_get_version());
}
