#include "store/read_server.h"

#include "connection/client.h"

Status SelectReadServer(Client* client, const mongoc_read_prefs_t* read_prefs,
                        ServerDescription* server) {
  bson_error_t error;
  server->reset(
      mongoc_client_select_server(client->raw(), false, read_prefs, &error));
  if (*server != nullptr) return Status::Ok();
  return Status::Failure(client->FailureText(error));
}
