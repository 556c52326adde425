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

VersionParts CurrentVersion() {
  return VersionParts{CREDIT_MIGRATE_VERSION, CREDIT_MIGRATE_COMMIT,
                      mongoc_get_version()};
}

std::string VersionText() {
  const VersionParts parts = CurrentVersion();
  return FormatVersionText(parts.version, parts.commit, parts.driver_version);
}
