#include "startup/driver_uri.h"

#include <strings.h>

#include "startup/connection_string.h"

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
