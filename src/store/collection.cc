#include "store/collection.h"

#include <mongoc/mongoc.h>

#include <string>

#include "startup/client.h"
#include "startup/driver_handles.h"
#include "store/extended_json.h"

namespace {

// The cursor part of a "find" or "getMore" reply.
struct CursorBatch {
  int64_t id = 0;
  bson_iter_t documents;
  bool has_documents = false;
};

bool ParseCursor(const bson_t& reply, const char* batch_key,
                 CursorBatch* batch) {
  bson_iter_t it;
  bson_iter_t cursor;
  if (!bson_iter_init_find(&it, &reply, "cursor") ||
      !BSON_ITER_HOLDS_DOCUMENT(&it) || !bson_iter_recurse(&it, &cursor)) {
    return false;
  }
  bool has_id = false;
  batch->has_documents = false;
  while (bson_iter_next(&cursor)) {
    const char* key = bson_iter_key(&cursor);
    if (strcmp(key, "id") == 0) {
      batch->id = bson_iter_as_int64(&cursor);
      has_id = true;
    } else if (strcmp(key, batch_key) == 0 && BSON_ITER_HOLDS_ARRAY(&cursor)) {
      batch->has_documents = bson_iter_recurse(&cursor, &batch->documents);
    }
  }
  return has_id;
}

void DeliverBatch(CursorBatch* batch, DocumentSink* sink) {
  if (!batch->has_documents) return;
  while (bson_iter_next(&batch->documents)) {
    if (!BSON_ITER_HOLDS_DOCUMENT(&batch->documents)) continue;
    uint32_t length = 0;
    const uint8_t* data = nullptr;
    bson_iter_document(&batch->documents, &length, &data);
    bson_t document;
    if (bson_init_static(&document, data, length)) sink->Accept(document);
  }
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

bool IsOk(const bson_t* reply) {
  bson_iter_t it;
  return reply != nullptr && bson_iter_init_find(&it, reply, "ok") &&
         bson_iter_as_double(&it) == 1;
}

std::string Text(const bson_iter_t& it) {
  if (!BSON_ITER_HOLDS_UTF8(&it)) return std::string();
  uint32_t length = 0;
  const char* text = bson_iter_utf8(&it, &length);
  return std::string(text, length);
}

// "errmsg", or "errmsg: {errInfo}" when the write error carries details.
std::string WriteErrorText(const bson_iter_t& error_it) {
  bson_iter_t it;
  std::string errmsg;
  std::string details;
  if (!BSON_ITER_HOLDS_DOCUMENT(&error_it)) return errmsg;
  bson_iter_recurse(&error_it, &it);
  while (bson_iter_next(&it)) {
    const char* key = bson_iter_key(&it);
    if (strcmp(key, "errmsg") == 0) {
      errmsg = Text(it);
    } else if (strcmp(key, "errInfo") == 0 && BSON_ITER_HOLDS_DOCUMENT(&it)) {
      uint32_t length = 0;
      const uint8_t* data = nullptr;
      bson_iter_document(&it, &length, &data);
      bson_t info;
      if (bson_init_static(&info, data, length)) details = DetailsText(info);
    }
  }
  return details.empty() ? errmsg : errmsg + ": " + details;
}

// "(codeName) errmsg", or the errmsg alone.
std::string WriteConcernErrorText(const bson_iter_t& error_it) {
  std::string code_name;
  std::string errmsg;
  bson_iter_t it;
  if (BSON_ITER_HOLDS_DOCUMENT(&error_it) &&
      bson_iter_recurse(&error_it, &it)) {
    while (bson_iter_next(&it)) {
      const char* key = bson_iter_key(&it);
      if (strcmp(key, "codeName") == 0) code_name = Text(it);
      if (strcmp(key, "errmsg") == 0) errmsg = Text(it);
    }
  }
  return code_name.empty() ? errmsg : "(" + code_name + ") " + errmsg;
}

// Judges an acknowledged reply with "ok" 1: success, or the write exception.
Status WriteOutcome(const bson_t& reply) {
  std::string write_errors;
  std::string concern_error;
  bool has_write_errors = false;
  bool has_concern_error = false;
  bson_iter_t it;
  if (bson_iter_init(&it, &reply)) {
    while (bson_iter_next(&it)) {
      const char* key = bson_iter_key(&it);
      if (strcmp(key, "writeErrors") == 0 && BSON_ITER_HOLDS_ARRAY(&it)) {
        bson_iter_t errors;
        bson_iter_recurse(&it, &errors);
        while (bson_iter_next(&errors)) {
          if (has_write_errors) write_errors += ", ";
          write_errors += WriteErrorText(errors);
          has_write_errors = true;
        }
      } else if (strcmp(key, "writeConcernError") == 0) {
        concern_error = WriteConcernErrorText(it);
        has_concern_error = true;
      }
    }
  }
  if (!has_write_errors && !has_concern_error) return Status::Ok();
  std::string text = "write exception: ";
  if (has_concern_error) text += "write concern error: " + concern_error;
  if (has_concern_error && has_write_errors) text += ", ";
  if (has_write_errors) text += "write errors: [" + write_errors + "]";
  return Status::Failure(text);
}

}  // namespace

Status ReadAllDocuments(const Collection& collection, DocumentSink* sink) {
  Client* client = collection.database->client;
  mongoc_client_t* raw = client->raw();
  const char* database = collection.database->name.c_str();
  const mongoc_read_prefs_t* read_prefs = mongoc_client_get_read_prefs(raw);
  bson_error_t error;

  // The cursor lives on one server, in one session: every command of the
  // read goes there.
  client->BeginCommand();
  ServerDescription server(
      mongoc_client_select_server(raw, false, read_prefs, &error));
  if (server.get() == nullptr) {
    return Status::Failure(client->FailureText(error, nullptr));
  }
  uint32_t server_id = mongoc_server_description_id(server.get());
  // Without session support (an old or a scripted server) there is none.
  ClientSession session(mongoc_client_start_session(raw, nullptr, &error));

  StackDocument find;
  BSON_APPEND_UTF8(find.get(), "find", collection.name.c_str());
  bson_t filter = BSON_INITIALIZER;
  BSON_APPEND_DOCUMENT(find.get(), "filter", &filter);
  StackDocument find_opts;
  AppendCursorOptions(find_opts.get(), server_id, session.get());

  StackDocument reply;
  client->BeginCommand();
  if (!mongoc_client_read_command_with_opts(raw, database, find.get(),
                                            read_prefs, find_opts.get(),
                                            reply.Fresh(), &error)) {
    return Status::Failure(client->FailureText(error, reply.get()));
  }
  CursorBatch batch;
  if (!ParseCursor(*reply.get(), "firstBatch", &batch)) {
    return Status::Failure("invalid reply to find: no cursor");
  }
  DeliverBatch(&batch, sink);

  Status status = Status::Ok();
  while (batch.id != 0) {
    StackDocument get_more;
    BSON_APPEND_INT64(get_more.get(), "getMore", batch.id);
    BSON_APPEND_UTF8(get_more.get(), "collection", collection.name.c_str());
    StackDocument opts;
    AppendCursorOptions(opts.get(), server_id, session.get());
    client->BeginCommand();
    int64_t id = batch.id;
    if (!mongoc_client_command_with_opts(raw, database, get_more.get(),
                                         read_prefs, opts.get(), reply.Fresh(),
                                         &error)) {
      status = Status::Failure(client->FailureText(error, reply.get()));
      batch.id = id;
      break;
    }
    if (!ParseCursor(*reply.get(), "nextBatch", &batch)) {
      status = Status::Failure("invalid reply to getMore: no cursor");
      batch.id = id;
      break;
    }
    DeliverBatch(&batch, sink);
  }

  if (batch.id != 0) {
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
  return status;
}

Status InsertDocument(const Collection& collection, const bson_t& document) {
  Client* client = collection.database->client;
  mongoc_client_t* raw = client->raw();
  StackDocument insert;
  BSON_APPEND_UTF8(insert.get(), "insert", collection.name.c_str());
  BSON_APPEND_BOOL(insert.get(), "ordered", true);
  bson_t documents;
  BSON_APPEND_ARRAY_BEGIN(insert.get(), "documents", &documents);
  BSON_APPEND_DOCUMENT(&documents, "0", &document);
  bson_append_array_end(insert.get(), &documents);

  StackDocument reply;
  bson_error_t error;
  client->BeginCommand();
  bool sent = mongoc_client_write_command_with_opts(
      raw, collection.database->name.c_str(), insert.get(), nullptr,
      reply.Fresh(), &error);

  if (!mongoc_write_concern_is_acknowledged(
          mongoc_client_get_write_concern(raw))) {
    // Nothing comes back, so nothing can confirm the write.
    if (!sent) return Status::Failure(client->FailureText(error, reply.get()));
    return Status::Failure("unacknowledged write");
  }
  const bson_t* answer = reply.get();
  bson_iter_t it;
  bool has_ok = answer != nullptr && bson_iter_init_find(&it, answer, "ok");
  if (has_ok && IsOk(answer)) {
    // A server may quote what it was sent, secrets included.
    Status outcome = WriteOutcome(*answer);
    if (outcome.ok()) return outcome;
    return Status::Failure(client->Scrub(outcome.message()));
  }
  if (has_ok) return Status::Failure(client->FailureText(error, answer));
  if (!sent) return Status::Failure(client->FailureText(error, nullptr));
  return Status::Failure("invalid reply to insert: no ok field");
}
