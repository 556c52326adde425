// The server a read goes to, chosen as the driver chooses one for the read
// preference. When none can be chosen, the miss is noted on the Client as
// any failure without a server is (the lost-deployment watch counts it), so
// that a caller that only asks whether the deployment still has a server
// for reads still counts as an operation that found none.
#ifndef CREDIT_MIGRATE_STORE_READ_SERVER_H_
#define CREDIT_MIGRATE_STORE_READ_SERVER_H_

#include <mongoc/mongoc.h>

#include "base/status.h"
#include "connection/driver_handles.h"

class Client;

// Ok with the server in *server; or the no-server failure, *server null.
Status SelectReadServer(Client* client, const mongoc_read_prefs_t* read_prefs,
                        ServerDescription* server);

#endif  // CREDIT_MIGRATE_STORE_READ_SERVER_H_
