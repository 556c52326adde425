#include "store/insert_documents.h"

#include <mongoc/mongoc.h>

#include <algorithm>

#include "startup/client.h"
#include "startup/driver_handles.h"
#include "store/insert_settlement.h"
#include "store/retryable_write.h"
#include "store/write_limits.h"
#include "wire/command_reply.h"

namespace {

void InsertRange(const Collection& collection, const DocumentBatch& documents,
                 size_t begin, size_t end, size_t most,
                 const WriteLimits& limits, std::vector<Status>* outcomes);

// Sends documents [begin, end) as one ordered insert and appends the
// outcome of each document it settles. Returns where the next command
// starts: `end`, or the document after a write error.
size_t SendInsert(const Collection& collection, const DocumentBatch& documents,
                  size_t begin, size_t end, size_t most,
                  const WriteLimits& limits, std::vector<Status>* outcomes) {
  // Sized once for the whole command, so that it never grows by copying.
  size_t bytes = kCommandEnvelopeBytes + collection.name.size();
  for (size_t i = begin; i < end; ++i) bytes += 16 + documents.Length(i);
  BsonDocument insert(bson_sized_new(bytes));
  BSON_APPEND_UTF8(insert.get(), "insert", collection.name.c_str());
  BSON_APPEND_BOOL(insert.get(), "ordered", true);
  bson_t array;
  BSON_APPEND_ARRAY_BEGIN(insert.get(), "documents", &array);
  for (size_t i = begin; i < end; ++i) {
    char buffer[16];
    const char* key = nullptr;
    size_t key_length = bson_uint32_to_string(static_cast<uint32_t>(i - begin),
                                              &key, buffer, sizeof buffer);
    bson_t document;
    documents.View(i, &document);
    bson_append_document(&array, key, static_cast<int>(key_length), &document);
  }
  bson_append_array_end(insert.get(), &array);

  std::vector<DocumentOutcome> judged =
      SendOrderedInsert(collection, *insert.get(), end - begin);
  insert = BsonDocument();  // not needed again; documents may go out anew
  if (!judged.empty() && judged.front().unsettled) {
    // The server did not stop where the reply says: what it stored decides.
    // Outcomes stop where a send again found the deployment lost.
    size_t cut = end;
    SettleFromStore(
        collection, documents, begin, judged,
        [&](size_t again_begin, size_t again_end) {
          if (cut < end) return;
          InsertRange(collection, documents, again_begin, again_end, most,
                      limits, outcomes);
          if (outcomes->size() < again_end) cut = outcomes->size();
        },
        outcomes);
    if (cut < end) outcomes->erase(outcomes->begin() + cut, outcomes->end());
    return end;
  }
  // An ordered insert stops at its first write error: the documents after
  // it were not attempted, and go out again as a new command. Every other
  // document has its outcome, a write-concern error or a refusal included.
  for (size_t i = 0; i < judged.size(); ++i) {
    if (judged[i].fate == InsertFate::kNotAttempted) return begin + i;
    outcomes->push_back(judged[i].fate == InsertFate::kWritten
                            ? Status::Ok()
                            : Status::Failure(std::move(judged[i].failure)));
  }
  return end;
}

// Documents [begin, end) in commands of at most `most` documents.
void InsertRange(const Collection& collection, const DocumentBatch& documents,
                 size_t begin, size_t end, size_t most,
                 const WriteLimits& limits, std::vector<Status>* outcomes) {
  Client* client = collection.database->client;
  // Nothing more goes out to a lost deployment: the run stops there.
  while (begin < end && !client->DeploymentLost(Access::kWrite)) {
    size_t command_end =
        std::min(end, NextCommandEnd(documents, begin, most, limits));
    begin = SendInsert(collection, documents, begin, command_end, most, limits,
                       outcomes);
  }
}

}  // namespace

std::vector<DocumentOutcome> SendOrderedInsert(const Collection& collection,
                                               const bson_t& command,
                                               size_t count) {
  Client* client = collection.database->client;
  mongoc_client_t* raw = client->raw();
  auto all = [count](std::string text) {
    return std::vector<DocumentOutcome>(
        count, DocumentOutcome{InsertFate::kFailed, std::move(text)});
  };
  // A lost deployment fails each later command at once.
  if (Status reachable = client->CheckReachable(Access::kWrite);
      !reachable.ok()) {
    return all(reachable.message());
  }
  if (mongoc_write_concern_is_acknowledged(
          mongoc_client_get_write_concern(raw))) {
    return SendAcknowledgedInsert(client, collection.database->name, command,
                                  count);
  }
  StackDocument reply;
  bson_error_t error;
  client->BeginCommand();
  bool sent = mongoc_client_write_command_with_opts(
      raw, collection.database->name.c_str(), &command, nullptr, reply.Fresh(),
      &error);
  // Nothing comes back, so nothing can confirm the write.
  return all(sent ? std::string("unacknowledged write")
                  : client->FailureText(error));
}

std::vector<Status> InsertDocuments(const Collection& collection,
                                    const DocumentBatch& documents,
                                    size_t batch_size) {
  Client* client = collection.database->client;
  const bool acknowledged = mongoc_write_concern_is_acknowledged(
      mongoc_client_get_write_concern(client->raw()));
  const size_t most = acknowledged ? batch_size : 1;
  const WriteLimits limits = KnownWriteLimits(client);

  std::vector<Status> outcomes;
  outcomes.reserve(documents.size());
  InsertRange(collection, documents, 0, documents.size(), most, limits,
              &outcomes);
  return outcomes;
}
