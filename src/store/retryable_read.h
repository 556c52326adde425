// The "find" that opens a read, retried once as the official drivers retry
// reads: after a network failure, or a command error with one of the codes
// of wire/retryable_error.h, it goes out once more, in the same session, to
// a server chosen anew for the connection's read preference. The driver's
// own retry of reads is not used: it misses some of those codes, and it
// would add a third attempt to this one. A "getMore" is never retried, as a
// cursor lives on the server that gave it.
//
// The failure reported is the retry's, or the first one's when no server
// could be chosen for the retry or the one chosen is too old to retry reads
// (before 3.6). retryReads=false in the connection string sends the find
// once.
#ifndef CREDIT_MIGRATE_STORE_RETRYABLE_READ_H_
#define CREDIT_MIGRATE_STORE_RETRYABLE_READ_H_

#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <cstdint>

#include "base/status.h"
#include "connection/driver_handles.h"
#include "wire/command_reply.h"

class Client;

// Sends `find` to `database` on the server `*server_id`, in `session` (null
// when the deployment keeps none), with `read_prefs` (which also chooses the
// retry's server) and `read_concern`, and judges the reply. On success
// *server_id names the server that answered, where the cursor lives, and
// *batch holds the first batch, pointing into the reply, which `reply` keeps
// until its next use.
Status RunOpeningFind(Client* client, const char* database, const bson_t& find,
                      const mongoc_read_prefs_t* read_prefs,
                      const mongoc_read_concern_t* read_concern,
                      mongoc_client_session_t* session, uint32_t* server_id,
                      StackDocument* reply, CursorBatch* batch);

#endif  // CREDIT_MIGRATE_STORE_RETRYABLE_READ_H_
