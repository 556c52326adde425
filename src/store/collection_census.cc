#include "store/collection_census.h"

#include <mongoc/mongoc.h>

#include <algorithm>
#include <string_view>

#include "connection/client.h"
#include "connection/driver_handles.h"
#include "wire/command_reply.h"

namespace {

// One batch of the listing, judged; the documents it holds go to *found,
// as their bytes.
Status ListingBatch(Client* client, bool sent, const bson_error_t& error,
                    const bson_t& reply, std::string_view command,
                    CursorBatch* batch, std::vector<std::string>* found) {
  const bson_t* answer = nullptr;
  if (Status judged = client->JudgedReply(sent, error, reply, &answer);
      !judged.ok()) {
    return judged;
  }
  if (Status parsed = ParseCursorReply(*answer, command, batch); !parsed.ok()) {
    return parsed;
  }
  for (const CursorBatch::Document& view : batch->documents) {
    found->emplace_back(reinterpret_cast<const char*>(view.data), view.length);
  }
  return Status::Ok();
}

// Runs a listing command and its getMores (on `cursor_collection`) on one
// server, into the bytes of every document listed.
Status RunListing(const Database& database, const bson_t& command,
                  const char* cursor_collection,
                  std::vector<std::string>* found) {
  // The reply is judged as a find's is, batch by batch, never by the
  // driver's cursor: every command of the listing goes to one server.
  Client* client = database.client;
  mongoc_client_t* raw = client->raw();
  const char* database_name = database.name.c_str();
  bson_iter_t first;
  std::string name = bson_iter_init(&first, &command) && bson_iter_next(&first)
                         ? bson_iter_key(&first)
                         : "";
  bson_error_t error;
  client->BeginCommand();
  ServerDescription server(
      mongoc_client_select_server(raw, false, nullptr, &error));
  if (server.get() == nullptr) {
    return Status::Failure(client->FailureText(error));
  }
  StackDocument opts;
  BSON_APPEND_INT32(
      opts.get(), "serverId",
      static_cast<int32_t>(mongoc_server_description_id(server.get())));

  StackDocument reply;
  CursorBatch batch;
  client->BeginCommand();
  bool sent = mongoc_client_command_with_opts(
      raw, database_name, &command, nullptr, opts.get(), reply.Fresh(), &error);
  Status status =
      ListingBatch(client, sent, error, *reply.get(), name, &batch, found);
  if (!status.ok()) return status;
  while (batch.id != 0) {
    StackDocument get_more;
    BSON_APPEND_INT64(get_more.get(), "getMore", batch.id);
    BSON_APPEND_UTF8(get_more.get(), "collection", cursor_collection);
    const int64_t id = batch.id;
    client->BeginCommand();
    sent = mongoc_client_command_with_opts(raw, database_name, get_more.get(),
                                           nullptr, opts.get(), reply.Fresh(),
                                           &error);
    status = ListingBatch(client, sent, error, *reply.get(), "getMore", &batch,
                          found);
    if (!status.ok()) {
      // Ends the cursor the server still holds; how that goes changes
      // nothing here.
      StackDocument kill;
      BSON_APPEND_UTF8(kill.get(), "killCursors", cursor_collection);
      bson_t cursors;
      BSON_APPEND_ARRAY_BEGIN(kill.get(), "cursors", &cursors);
      BSON_APPEND_INT64(&cursors, "0", id);
      bson_append_array_end(kill.get(), &cursors);
      client->BeginCommand();
      mongoc_client_command_with_opts(raw, database_name, kill.get(), nullptr,
                                      opts.get(), reply.Fresh(), &error);
      return status;
    }
  }
  return Status::Ok();
}

}  // namespace

Status ExistingCollections(const Database& database,
                           const std::vector<std::string>& names,
                           std::vector<std::string>* existing) {
  existing->clear();
  StackDocument command;
  BSON_APPEND_INT32(command.get(), "listCollections", 1);
  bson_t filter;
  bson_t name;
  bson_t in;
  BSON_APPEND_DOCUMENT_BEGIN(command.get(), "filter", &filter);
  BSON_APPEND_DOCUMENT_BEGIN(&filter, "name", &name);
  BSON_APPEND_ARRAY_BEGIN(&name, "$in", &in);
  for (size_t i = 0; i < names.size(); i++) {
    bson_append_utf8(&in, std::to_string(i).c_str(), -1, names[i].data(),
                     static_cast<int>(names[i].size()));
  }
  bson_append_array_end(&name, &in);
  bson_append_document_end(&filter, &name);
  bson_append_document_end(command.get(), &filter);
  BSON_APPEND_BOOL(command.get(), "nameOnly", true);

  std::vector<std::string> listed;
  if (Status status =
          RunListing(database, *command.get(), "$cmd.listCollections", &listed);
      !status.ok()) {
    return status;
  }
  std::vector<std::string> found;
  for (const std::string& bytes : listed) {
    bson_t entry;
    bson_iter_t it;
    if (bson_init_static(&entry, reinterpret_cast<const uint8_t*>(bytes.data()),
                         bytes.size()) &&
        bson_iter_init_find(&it, &entry, "name") && BSON_ITER_HOLDS_UTF8(&it)) {
      uint32_t length = 0;
      const char* text = bson_iter_utf8(&it, &length);
      found.emplace_back(text, length);
    }
  }
  // The server's order is its own; keep the caller's.
  for (const std::string& wanted : names) {
    if (std::find(found.begin(), found.end(), wanted) != found.end()) {
      existing->push_back(wanted);
    }
  }
  return Status::Ok();
}

Status CountDocuments(const Collection& collection, int64_t* count) {
  Client* client = collection.database->client;
  mongoc_client_t* raw = client->raw();
  StackDocument command;
  BSON_APPEND_UTF8(command.get(), "count", collection.name.c_str());
  StackDocument reply;
  bson_error_t error;
  client->BeginCommand();
  bool sent = mongoc_client_read_command_with_opts(
      raw, collection.database->name.c_str(), command.get(),
      mongoc_client_get_read_prefs(raw), nullptr, reply.Fresh(), &error);
  const bson_t* answer = nullptr;
  if (Status judged = client->JudgedReply(sent, error, *reply.get(), &answer);
      !judged.ok()) {
    return judged;
  }
  return ParseCountReply(*answer, count);
}

Status ListIndexes(const Collection& collection,
                   std::vector<std::string>* indexes) {
  indexes->clear();
  StackDocument command;
  BSON_APPEND_UTF8(command.get(), "listIndexes", collection.name.c_str());
  return RunListing(*collection.database, *command.get(),
                    collection.name.c_str(), indexes);
}
