// The text that --version prints: the tool's version, the commit it was
// built from where the build knew it, and the version of the C driver that
// the process actually runs with (the shared library's, which may be newer
// than the headers it was built against).
#ifndef CREDIT_MIGRATE_OPERATOR_VERSION_H_
#define CREDIT_MIGRATE_OPERATOR_VERSION_H_

#include <string>
#include <string_view>

// "credit-migrate 1.0.0 (commit abc1234)\nlibmongoc 1.23.1\n", without the
// parenthesis when the build knew no commit.
std::string VersionText();

// The pieces of the text, for the run report; `commit` is empty when the
// build knew none.
struct VersionParts {
  std::string version;
  std::string commit;
  std::string driver_version;
};
VersionParts CurrentVersion();

// The same text from its pieces; an empty commit leaves out the parenthesis.
std::string FormatVersionText(std::string_view version, std::string_view commit,
                              std::string_view driver_version);

#endif  // CREDIT_MIGRATE_OPERATOR_VERSION_H_
