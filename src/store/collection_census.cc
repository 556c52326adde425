#include "store/collection_census.h"

#include <mongoc/mongoc.h>

#include <algorithm>

#include "startup/client.h"
#include "startup/driver_handles.h"
#include "wire/command_reply.h"

namespace {

// A failed check command, worded as any other command's failure: the
// server's refusal when it sent one, else the driver's failure.
Status CheckFailure(Client* client, const bson_error_t& error,
                    const bson_t& reply) {
  const bson_t* answer = nullptr;
  if (Status judged = client->JudgedReply(false, error, reply, &answer);
      !judged.ok()) {
    return judged;
  }
  return Status::Failure(client->FailureText(error));
}

}  // namespace

Status ExistingCollections(const Database& database,
                           const std::vector<std::string>& names,
                           std::vector<std::string>* existing) {
  existing->clear();
  StackDocument opts;
  bson_t filter;
  bson_t name;
  bson_t in;
  BSON_APPEND_DOCUMENT_BEGIN(opts.get(), "filter", &filter);
  BSON_APPEND_DOCUMENT_BEGIN(&filter, "name", &name);
  BSON_APPEND_ARRAY_BEGIN(&name, "$in", &in);
  for (size_t i = 0; i < names.size(); i++) {
    bson_append_utf8(&in, std::to_string(i).c_str(), -1, names[i].data(),
                     static_cast<int>(names[i].size()));
  }
  bson_append_array_end(&name, &in);
  bson_append_document_end(&filter, &name);
  bson_append_document_end(opts.get(), &filter);
  BSON_APPEND_BOOL(opts.get(), "nameOnly", true);

  Client* client = database.client;
  DatabaseHandle handle(
      mongoc_client_get_database(client->raw(), database.name.c_str()));
  client->BeginCommand();
  Cursor cursor(
      mongoc_database_find_collections_with_opts(handle.get(), opts.get()));
  std::vector<std::string> found;
  const bson_t* document = nullptr;
  while (mongoc_cursor_next(cursor.get(), &document)) {
    bson_iter_t it;
    if (bson_iter_init_find(&it, document, "name") &&
        BSON_ITER_HOLDS_UTF8(&it)) {
      uint32_t length = 0;
      const char* text = bson_iter_utf8(&it, &length);
      found.emplace_back(text, length);
    }
  }
  bson_error_t error;
  const bson_t* reply = nullptr;
  if (mongoc_cursor_error_document(cursor.get(), &error, &reply)) {
    return CheckFailure(client, error, *reply);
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
