#include "store/retryable_read.h"

#include "connection/client.h"
#include "store/network_failure.h"
#include "store/read_server.h"
#include "store/retry_rules.h"

namespace {

bool RetryReadsOn(mongoc_client_t* client) {
  return mongoc_uri_get_option_as_bool(mongoc_client_get_uri(client),
                                       MONGOC_URI_RETRYREADS, true);
}

// One attempt; *retryable says whether its failure may be retried.
Status FindOnce(Client* client, const char* database, const bson_t& find,
                const mongoc_read_prefs_t* read_prefs,
                const mongoc_read_concern_t* read_concern,
                mongoc_client_session_t* session, uint32_t server_id,
                StackDocument* reply, CursorBatch* batch, bool* retryable) {
  mongoc_client_t* raw = client->raw();
  StackDocument opts;
  BSON_APPEND_INT32(opts.get(), "serverId", static_cast<int32_t>(server_id));
  if (session != nullptr) {
    bson_error_t ignored;
    mongoc_client_session_append(session, opts.get(), &ignored);
  }
  // The generic command path, which never retries, applies no read concern
  // of its own: it goes in as an option. Nothing is added for a read
  // concern that sets no level.
  ReadConcern concern(mongoc_read_concern_copy(read_concern));
  mongoc_read_concern_append(concern.get(), opts.get());

  bson_error_t error;
  client->BeginCommand();
  bool driver_ok = mongoc_client_command_with_opts(
      raw, database, &find, read_prefs, opts.get(), reply->Fresh(), &error);
  *retryable = false;
  const bson_t* server_reply = nullptr;
  Status failure = Status::Ok();
  if (!client->ServerReply(driver_ok, error, *reply->get(), &server_reply,
                           &failure)) {
    *retryable = FindFailureRetryable(IsNetworkFailure(error), nullptr);
    return failure;
  }
  if (Status judged = JudgeCommandReply(*server_reply, client->scrubber());
      !judged.ok()) {
    *retryable = FindFailureRetryable(false, server_reply);
    return judged;
  }
  return ParseCursorReply(*server_reply, "find", batch);
}

}  // namespace

Status RunOpeningFind(Client* client, const char* database, const bson_t& find,
                      const mongoc_read_prefs_t* read_prefs,
                      const mongoc_read_concern_t* read_concern,
                      mongoc_client_session_t* session, uint32_t* server_id,
                      StackDocument* reply, CursorBatch* batch) {
  mongoc_client_t* raw = client->raw();
  bool retryable = false;
  Status first = FindOnce(client, database, find, read_prefs, read_concern,
                          session, *server_id, reply, batch, &retryable);
  if (first.ok() || !retryable || !RetryReadsOn(raw)) return first;

  client->BeginCommand();
  ServerDescription again;
  // With no server, the first failure is told; the miss is noted all the
  // same.
  if (!SelectReadServer(client, read_prefs, &again).ok()) return first;
  const bson_t* hello = mongoc_server_description_hello_response(again.get());
  bson_iter_t it;
  if (hello == nullptr || !bson_iter_init_find(&it, hello, "maxWireVersion") ||
      !RetriesReads(bson_iter_as_int64(&it))) {
    return first;
  }
  *server_id = mongoc_server_description_id(again.get());
  return FindOnce(client, database, find, read_prefs, read_concern, session,
                  *server_id, reply, batch, &retryable);
}
