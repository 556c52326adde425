// A driver failure that came from the network: the connection broke while a
// command was written or its reply read, or could not be set up. The
// command may or may not have reached the server, which is what makes it
// worth retrying where the server can tell a repeat from a new command.
#ifndef CREDIT_MIGRATE_STORE_NETWORK_FAILURE_H_
#define CREDIT_MIGRATE_STORE_NETWORK_FAILURE_H_

#include <mongoc/mongoc.h>

inline bool IsNetworkFailure(const bson_error_t& error) {
  // The driver reports a reply it could not take apart as a broken stream
  // too, and drops the connection for it.
  return error.domain == MONGOC_ERROR_STREAM ||
         (error.domain == MONGOC_ERROR_PROTOCOL &&
          error.code == MONGOC_ERROR_PROTOCOL_INVALID_REPLY);
}

#endif  // CREDIT_MIGRATE_STORE_NETWORK_FAILURE_H_
