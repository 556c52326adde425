// The connection string is the one input that carries secrets: a password
// and up to three secret option values. This piece shows it masked, checks
// its structure before the MongoDB driver sees it (so that the failure texts
// are this program's own and never quote a secret), and lists its secrets so
// that texts coming from elsewhere, such as the driver's own failures, can be
// scrubbed before they are logged.
#ifndef CREDIT_MIGRATE_CONFIG_CONNECTION_STRING_H_
#define CREDIT_MIGRATE_CONFIG_CONNECTION_STRING_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

// The form the log shows: the password (everything from the first colon of
// the user information up to its last at sign, even when empty) and the
// values of the options authMechanismProperties, tlsCertificateKeyFilePassword
// and sslClientCertificateKeyPassword (names in any letter case, also when
// percent-encoded, wherever a malformed query puts them) replaced by "***";
// every other character unchanged.
std::string MaskConnectionString(std::string_view uri);

// The program's own structural checks, run before the driver sees the string.
// Ok, or a failure whose message is the exact text, already masked.
Status CheckConnectionString(std::string_view uri);

// The string as the driver is to read it, meaning what this program reads:
// empty entries of the host list dropped, and options separated by ";"
// separated by "&" instead (the driver splits at "&" only). For a string
// that CheckConnectionString accepted; anything else is returned unchanged.
std::string DriverConnectionString(std::string_view uri);

// Every secret the string carries, raw and percent-decoded (password, values
// of authMechanismProperties, tlsCertificateKeyFilePassword,
// sslClientCertificateKeyPassword), non-empty, longest first, no duplicates.
std::vector<std::string> ConnectionStringSecrets(std::string_view uri);

// Replaces every occurrence of each secret in `text` with "***". Where
// occurrences overlap or touch, the whole stretch becomes one "***", so no
// byte of any occurrence survives.
std::string ScrubSecrets(std::string_view text,
                         const std::vector<std::string>& secrets);

#endif  // CREDIT_MIGRATE_CONFIG_CONNECTION_STRING_H_
