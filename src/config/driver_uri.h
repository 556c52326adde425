// The driver's settings built from the connection string, as this program
// means them: the string read as CheckConnectionString reads it, an option
// counting milliseconds refused when negative, an X.509 login refused
// without TLS (the driver's monitor would crash on it), and
// the program's own defaults where the string is silent: 30-second connect
// and server selection timeouts, and no socket timeout at all.
#ifndef CREDIT_MIGRATE_CONFIG_DRIVER_URI_H_
#define CREDIT_MIGRATE_CONFIG_DRIVER_URI_H_

#include <mongoc/mongoc.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/status.h"

constexpr int32_t kDefaultTimeoutMs = 30000;
// The longest wait the driver can express, about 24.8 days: a command then
// waits for its reply as long as the server takes.
constexpr int32_t kNoSocketTimeoutMs = std::numeric_limits<int32_t>::max();

// For a string that CheckConnectionString accepted. Returns the parsed
// settings (the caller owns them), or nullptr with *status set to the
// failure text, `secrets` scrubbed out of it.
mongoc_uri_t* BuildDriverUri(const std::string& uri_text,
                             const std::vector<std::string>& secrets,
                             Status* status);

// Ok, or the failure that names the first option that counts milliseconds
// (connectTimeoutMS, serverSelectionTimeoutMS, socketTimeoutMS,
// localThresholdMS, maxIdleTimeMS, waitQueueTimeoutMS,
// socketCheckIntervalMS) and holds a negative value.
Status CheckMillisecondOptions(const mongoc_uri_t* uri);

#endif  // CREDIT_MIGRATE_CONFIG_DRIVER_URI_H_
