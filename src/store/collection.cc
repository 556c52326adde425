#include "store/collection.h"

#include <mongoc/mongoc.h>

#include <string>

#include "connection/client.h"
#include "connection/driver_handles.h"
#include "store/network_failure.h"
#include "store/read_server.h"
#include "store/retryable_read.h"
#include "wire/command_reply.h"

namespace {

// One cursor command's outcome: the driver's, then the program's judgement
// of the reply and of the batch it carries.
Status JudgeCursorCommand(Client* client, bool driver_ok,
                          const bson_error_t& error, const bson_t& reply,
                          std::string_view command, CursorBatch* batch) {
  const bson_t* server_reply = nullptr;
  if (Status judged =
          client->JudgedReply(driver_ok, error, reply, &server_reply);
      !judged.ok()) {
    return judged;
  }
  return ParseCursorReply(*server_reply, command, batch);
}

// Options shared by every command of one read: the server that holds the
// cursor and the session it lives in.
void AppendCursorOptions(bson_t* opts, uint32_t server_id,
                         mongoc_client_session_t* session) {
  BSON_APPEND_INT32(opts, "serverId", static_cast<int32_t>(server_id));
  if (session != nullptr) {
    bson_error_t ignored;
    mongoc_client_session_append(session, opts, &ignored);
  }
}

}  // namespace

void DocumentSink::AcceptBatch(const CursorBatch& batch) {
  for (const CursorBatch::Document& view : batch.documents) {
    bson_t document;
    if (bson_init_static(&document, view.data, view.length)) Accept(document);
  }
}

Status ReadAllDocuments(const Collection& collection, DocumentSink* sink) {
  return ReadDocuments(collection, DocumentQuery{}, sink);
}

Status ReadDocuments(const Collection& collection, const DocumentQuery& query,
                     DocumentSink* sink) {
  Client* client = collection.database->client;
  mongoc_client_t* raw = client->raw();
  const char* database = collection.database->name.c_str();
  ReadPrefs primary(query.what_was_written
                        ? mongoc_read_prefs_new(MONGOC_READ_PRIMARY)
                        : nullptr);
  const mongoc_read_prefs_t* read_prefs =
      query.what_was_written ? primary.get()
                             : mongoc_client_get_read_prefs(raw);
  bson_error_t error;

  if (Status reachable = client->CheckReachable(Access::kRead);
      !reachable.ok()) {
    return reachable;
  }
  // The cursor lives on one server, in one session: every command of the
  // read goes there.
  client->BeginCommand();
  ServerDescription server;
  if (Status selected = SelectReadServer(client, read_prefs, &server);
      !selected.ok()) {
    client->EndOperation();
    return selected;
  }
  uint32_t server_id = mongoc_server_description_id(server.get());
  // Without session support (an old or a scripted server) there is none.
  ClientSession session(mongoc_client_start_session(raw, nullptr, &error));

  StackDocument find;
  BSON_APPEND_UTF8(find.get(), "find", collection.name.c_str());
  bson_t empty = BSON_INITIALIZER;
  BSON_APPEND_DOCUMENT(find.get(), "filter",
                       query.filter != nullptr ? query.filter : &empty);
  if (query.projection != nullptr) {
    BSON_APPEND_DOCUMENT(find.get(), "projection", query.projection);
  }
  // The writes a settling query looks for were acknowledged by the
  // primary; a stricter read concern could still hide them.
  ReadConcern local(query.what_was_written ? mongoc_read_concern_new()
                                           : nullptr);
  if (local != nullptr) mongoc_read_concern_set_level(local.get(), "local");
  const mongoc_read_concern_t* read_concern =
      local != nullptr ? local.get() : mongoc_client_get_read_concern(raw);
  StackDocument reply;
  CursorBatch batch;
  if (Status found = RunOpeningFind(client, database, *find.get(), read_prefs,
                                    read_concern, session.get(), &server_id,
                                    &reply, &batch);
      !found.ok()) {
    client->EndOperation();
    return found;
  }
  // Each fetch is an operation, ended before the sink sees its batch.
  client->EndOperation();
  sink->AcceptBatch(batch);

  Status status = Status::Ok();
  bool lost = false;
  while (batch.id != 0) {
    // A sink may write between batches, and another thread may run
    // operations meanwhile: each fetch is an operation of its own, and one
    // to a lost deployment fails at once.
    if (Status reachable = client->CheckReachable(Access::kRead);
        !reachable.ok()) {
      status = reachable;
      lost = true;
      break;
    }
    StackDocument get_more;
    BSON_APPEND_INT64(get_more.get(), "getMore", batch.id);
    BSON_APPEND_UTF8(get_more.get(), "collection", collection.name.c_str());
    StackDocument opts;
    AppendCursorOptions(opts.get(), server_id, session.get());
    client->BeginCommand();
    int64_t id = batch.id;
    bool more_ok = mongoc_client_command_with_opts(
        raw, database, get_more.get(), read_prefs, opts.get(), reply.Fresh(),
        &error);
    status = JudgeCursorCommand(client, more_ok, error, *reply.get(), "getMore",
                                &batch);
    if (!status.ok()) {
      // The server still holds the cursor it last named.
      batch.id = id;
      if (!more_ok && IsNetworkFailure(error)) {
        // The connection to the cursor's server failed, and as the command
        // names its server, none was selected: whether the deployment has
        // one left is asked here, so that the fetch counts as an operation
        // that found no server when it did.
        ServerDescription any;
        if (!SelectReadServer(client, read_prefs, &any).ok()) lost = true;
      }
      break;
    }
    client->EndOperation();
    sink->AcceptBatch(batch);
  }

  if (batch.id != 0 && !lost) {
    // Ends the cursor on the server; how that goes changes nothing here.
    StackDocument kill;
    BSON_APPEND_UTF8(kill.get(), "killCursors", collection.name.c_str());
    bson_t cursors;
    BSON_APPEND_ARRAY_BEGIN(kill.get(), "cursors", &cursors);
    BSON_APPEND_INT64(&cursors, "0", batch.id);
    bson_append_array_end(kill.get(), &cursors);
    StackDocument opts;
    AppendCursorOptions(opts.get(), server_id, session.get());
    client->BeginCommand();
    mongoc_client_command_with_opts(raw, database, kill.get(), read_prefs,
                                    opts.get(), reply.Fresh(), &error);
  }
  if (!status.ok()) client->EndOperation();
  return status;
}
