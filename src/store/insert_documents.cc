#include "store/insert_documents.h"

#include <mongoc/mongoc.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <utility>

#include "connection/client.h"
#include "connection/driver_handles.h"
#include "store/command_sizer.h"
#include "store/insert_settlement.h"
#include "store/retryable_write.h"
#include "store/write_limits.h"
#include "wire/command_reply.h"

namespace {

// Documents [begin, end) of a batch.
struct Stretch {
  size_t begin = 0;
  size_t end = 0;
};

// Sends documents [begin, end) as one ordered insert.
std::vector<DocumentOutcome> SendCommand(const Collection& collection,
                                         DocumentBatch& documents, size_t begin,
                                         size_t end) {
  if (begin == 0 && end == documents.size()) {
    // The whole batch: the command it is held as.
    bson_t whole;
    documents.Command(&whole);
    return SendOrderedInsert(collection, whole, end);
  }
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
  return SendOrderedInsert(collection, *insert.get(), end - begin);
}

// What became of one command's documents: each one's outcome, or sent
// again. An ordered insert stops at its first write error: the documents
// after it were not attempted. Every other document has its outcome, a
// write-concern error or a refusal included; a reply in doubt is settled
// by what is stored.
std::vector<SettledDocument> Settle(
    const Collection& collection, const DocumentBatch& documents, size_t begin,
    const std::vector<DocumentOutcome>& judged) {
  const bool in_doubt =
      std::any_of(judged.begin(), judged.end(),
                  [](const DocumentOutcome& o) { return o.unsettled; });
  if (in_doubt) return SettleFromStore(collection, documents, begin, judged);
  std::vector<SettledDocument> settled = DecideSettlement(judged, nullptr, {});
  // Everything from the first document not attempted goes out again.
  auto first_again = std::find_if(
      settled.begin(), settled.end(), [](const SettledDocument& document) {
        return document.kind == SettledDocument::Kind::kSendAgain;
      });
  for (auto it = first_again; it != settled.end(); ++it) {
    *it = SettledDocument{SettledDocument::Kind::kSendAgain, {}, false};
  }
  return settled;
}

// Documents [0, documents.size()) in commands of the sizes `sizer` gives,
// within `limits`; null limits: one document per command. One loop, with
// the stretches still to send in order, however many rounds settlement
// takes: each round settles at least one document, so there are at most
// as many as documents.
std::vector<InsertOutcome> InsertInCommands(const Collection& collection,
                                            DocumentBatch& documents,
                                            CommandSizer& sizer,
                                            const WriteLimits* limits) {
  std::vector<InsertOutcome> outcomes(documents.size());
  std::deque<Stretch> to_send;
  if (documents.size() > 0) to_send.push_back({0, documents.size()});
  Client* client = collection.database->client;
  while (!to_send.empty()) {
    // Nothing more of a batch goes out to a lost deployment: the run stops
    // there. The stretches go in order, so every document before this one
    // has its outcome. (A single document's next round finds it lost by
    // itself, and fails at once.)
    if (limits != nullptr && client->DeploymentLost(Access::kWrite)) {
      outcomes.erase(outcomes.begin() + to_send.front().begin, outcomes.end());
      break;
    }
    const Stretch stretch = to_send.front();
    to_send.pop_front();
    const size_t begin = stretch.begin;
    const size_t end =
        limits == nullptr
            ? begin + 1
            : std::min(stretch.end,
                       NextCommandEnd(documents, begin, sizer.next(), *limits));
    std::vector<SettledDocument> settled =
        Settle(collection, documents, begin,
               SendCommand(collection, documents, begin, end));

    // What goes out again, in order, ahead of the rest of the stretch.
    std::vector<Stretch> again;
    size_t written = 0;
    size_t written_before_failure = 0;
    std::optional<size_t> first_failure;
    bool stopped = false;
    for (size_t i = 0; i < settled.size(); ++i) {
      SettledDocument& document = settled[i];
      switch (document.kind) {
        case SettledDocument::Kind::kWritten:
          outcomes[begin + i] = InsertOutcome{};
          ++written;
          break;
        case SettledDocument::Kind::kFailed:
          outcomes[begin + i] = InsertOutcome{
              Status::Failure(std::move(document.failure)), document.unknown};
          if (!first_failure) {
            first_failure = i;
            written_before_failure = written;
          }
          break;
        case SettledDocument::Kind::kSendAgain:
          stopped = stopped || first_failure.has_value();
          if (!again.empty() && again.back().end == begin + i) {
            again.back().end++;
          } else {
            again.push_back({begin + i, begin + i + 1});
          }
          break;
      }
    }
    if (stopped) {
      sizer.Stopped(written_before_failure);
    } else {
      sizer.Completed(written);
    }
    if (end < stretch.end) {
      if (!again.empty() && again.back().end == end) {
        again.back().end = stretch.end;
      } else {
        again.push_back({end, stretch.end});
      }
    }
    to_send.insert(to_send.begin(), again.begin(), again.end());
  }
  return outcomes;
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

std::vector<InsertOutcome> InsertDocuments(const Collection& collection,
                                           DocumentBatch& documents,
                                           CommandSizer* sizer) {
  Client* client = collection.database->client;
  const WriteLimits limits = KnownWriteLimits(client);
  if (!mongoc_write_concern_is_acknowledged(
          mongoc_client_get_write_concern(client->raw()))) {
    CommandSizer alone(1);
    return InsertInCommands(collection, documents, alone, &limits);
  }
  return InsertInCommands(collection, documents, *sizer, &limits);
}

InsertOutcome InsertDocument(const Collection& collection,
                             const bson_t& document) {
  DocumentBatch one(collection.name);
  one.Append(document);
  CommandSizer alone(1);
  return std::move(InsertInCommands(collection, one, alone, nullptr).front());
}
