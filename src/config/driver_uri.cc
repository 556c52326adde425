#include "config/driver_uri.h"

#include <strings.h>

#include <string>

#include "config/connection_string.h"

namespace {

// The options that count milliseconds, which the driver takes at any
// 32-bit value: a negative one would make it give up at once (a connect,
// a selection) and be told as a server that took too long, or wait for
// ever. 0 keeps its meaning (the default, or no limit). The driver itself
// refuses a heartbeatFrequencyMS under 500 and a negative wTimeoutMS.
constexpr const char* kMillisecondOptions[] = {
    MONGOC_URI_CONNECTTIMEOUTMS,      MONGOC_URI_SERVERSELECTIONTIMEOUTMS,
    MONGOC_URI_SOCKETTIMEOUTMS,       MONGOC_URI_LOCALTHRESHOLDMS,
    MONGOC_URI_MAXIDLETIMEMS,         MONGOC_URI_WAITQUEUETIMEOUTMS,
    MONGOC_URI_SOCKETCHECKINTERVALMS,
};

// The driver's names are all lower case; the operator wrote them in the
// documented case.
constexpr const char* kDocumentedNames[] = {
    "connectTimeoutMS",      "serverSelectionTimeoutMS",
    "socketTimeoutMS",       "localThresholdMS",
    "maxIdleTimeMS",         "waitQueueTimeoutMS",
    "socketCheckIntervalMS",
};
static_assert(std::size(kMillisecondOptions) == std::size(kDocumentedNames));

}  // namespace

Status CheckMillisecondOptions(const mongoc_uri_t* uri) {
  for (size_t i = 0; i < std::size(kMillisecondOptions); ++i) {
    const char* option = kMillisecondOptions[i];
    if (!mongoc_uri_has_option(uri, option)) continue;
    // The fallback stands for a 0, which the driver reads as "not set".
    const int32_t value = mongoc_uri_get_option_as_int32(uri, option, 0);
    if (value >= 0) continue;
    return Status::Failure("error parsing uri: Invalid \"" +
                           std::string(kDocumentedNames[i]) + "\" of " +
                           std::to_string(value) + ": must be at least 0");
  }
  return Status::Ok();
}

mongoc_uri_t* BuildDriverUri(const std::string& uri_text,
                             const std::vector<std::string>& secrets,
                             Status* status) {
  bson_error_t error;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(
      DriverConnectionString(uri_text).c_str(), &error);
  if (uri == nullptr) {
    *status = Status::Failure("error parsing uri: " +
                              ScrubSecrets(error.message, secrets));
    return nullptr;
  }
  if (Status millis = CheckMillisecondOptions(uri); !millis.ok()) {
    *status = millis;
    mongoc_uri_destroy(uri);
    return nullptr;
  }
  if (const char* mechanism = mongoc_uri_get_auth_mechanism(uri);
      mechanism != nullptr && strcasecmp(mechanism, "MONGODB-X509") == 0 &&
      !mongoc_uri_get_tls(uri)) {
    *status = Status::Failure(
        "error validating uri: the MONGODB-X509 authentication mechanism "
        "requires TLS");
    mongoc_uri_destroy(uri);
    return nullptr;
  }
  // The driver would end any command after 5 minutes, and reads a 0 in
  // the string, which means no limit, as its default. A dead peer is still
  // found by the keepalive the driver sets on every socket.
  if (mongoc_uri_get_option_as_int32(uri, MONGOC_URI_SOCKETTIMEOUTMS, 0) == 0) {
    mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SOCKETTIMEOUTMS,
                                   kNoSocketTimeoutMs);
  }
  // The driver's own connect timeout is shorter than the one users expect.
  if (!mongoc_uri_has_option(uri, MONGOC_URI_CONNECTTIMEOUTMS)) {
    mongoc_uri_set_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS,
                                   kDefaultTimeoutMs);
  }
  if (!mongoc_uri_has_option(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS)) {
    mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS,
                                   kDefaultTimeoutMs);
  }
  *status = Status::Ok();
  return uri;
}
