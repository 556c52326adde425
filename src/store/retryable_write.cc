#include "store/retryable_write.h"

#include <mongoc/mongoc.h>

#include <cstdint>
#include <string_view>
#include <utility>

#include "base/status.h"
#include "connection/client.h"
#include "connection/driver_handles.h"
#include "store/insert_settlement.h"
#include "store/network_failure.h"
#include "store/retry_rules.h"
#include "wire/retryable_error.h"

namespace {

using SessionOpts =
    DriverHandle<mongoc_session_opt_t, mongoc_session_opts_destroy>;

// What the rules need to know of a server chosen for a write.
struct WriteServer {
  uint32_t id = 0;
  bool takes_retryable_writes = false;
  ReplyingServer replying;
};

WriteServer Describe(const mongoc_server_description_t* description) {
  WriteServer server;
  server.id = mongoc_server_description_id(description);
  const std::string_view type = mongoc_server_description_type(description);
  const bson_t* hello = mongoc_server_description_hello_response(description);
  bson_iter_t it;
  if (hello != nullptr && bson_iter_init_find(&it, hello, "maxWireVersion")) {
    server.replying.max_wire_version = bson_iter_as_int64(&it);
  }
  server.replying.is_mongos = type == "Mongos";
  const bool keeps_sessions =
      hello != nullptr &&
      bson_iter_init_find(&it, hello, "logicalSessionTimeoutMinutes") &&
      !BSON_ITER_HOLDS_NULL(&it);
  // A load balancer stands for servers that keep sessions; its own hello
  // says nothing about them.
  server.takes_retryable_writes =
      type == "LoadBalancer" || (keeps_sessions && type != "Standalone");
  return server;
}

// The run's one write session. A server takes a transaction number only
// when it is larger than any its session used before; this session carries
// nothing but these inserts, so counting from 1 is enough. It lives as long
// as the client, to the end of the process.
class WriteSession {
 public:
  // Null when the deployment keeps no sessions.
  mongoc_client_session_t* Get(mongoc_client_t* client) {
    if (session_ == nullptr) {
      // Like the session the driver would lend a single write: no causal
      // ordering to wait for.
      SessionOpts opts(mongoc_session_opts_new());
      mongoc_session_opts_set_causal_consistency(opts.get(), false);
      bson_error_t ignored;
      session_.reset(mongoc_client_start_session(client, opts.get(), &ignored));
    }
    return session_.get();
  }
  int64_t NextTransaction() { return ++transaction_; }

  RetryableWritesVerdict& verdict() { return verdict_; }

 private:
  ClientSession session_;
  int64_t transaction_ = 0;
  RetryableWritesVerdict verdict_;
};

WriteSession& RunWriteSession() {
  static WriteSession* session = new WriteSession;
  return *session;
}

bool RetryWritesOn(mongoc_client_t* client) {
  return mongoc_uri_get_option_as_bool(mongoc_client_get_uri(client),
                                       MONGOC_URI_RETRYWRITES, true);
}

std::vector<DocumentOutcome> AllFailed(size_t count, std::string text) {
  return std::vector<DocumentOutcome>(
      count, DocumentOutcome{InsertFate::kFailed, std::move(text)});
}

// One attempt, judged at once: a failure's wording depends on what the
// client saw of this attempt, which the next one replaces.
struct Attempt {
  std::vector<DocumentOutcome> outcomes;
  bool retryable = false;
  bool wrote_nothing = false;
  // It went out and no reply came that could be trusted: the server may
  // have applied it.
  bool lost = false;
  std::optional<size_t> duplicate_at;  // see FirstDuplicateKey
};

// The outcomes the attempt reports, in doubt where its reply was lost.
std::vector<DocumentOutcome> Reported(Attempt attempt) {
  if (attempt.lost) MarkReplyLost(&attempt.outcomes);
  return std::move(attempt.outcomes);
}

Attempt SendOnce(Client* client, const std::string& database,
                 const bson_t& command, size_t count, const bson_t* opts,
                 const ReplyingServer& server) {
  StackDocument reply;
  bson_error_t error;
  bool sent = mongoc_client_write_command_with_opts(
      client->raw(), database.c_str(), &command, opts, reply.Fresh(), &error);
  Attempt attempt;
  const bson_t* server_reply = nullptr;
  Status failure = Status::Ok();
  if (!client->ServerReply(sent, error, *reply.get(), &server_reply,
                           &failure)) {
    attempt.outcomes = AllFailed(count, failure.message());
    attempt.retryable = IsNetworkFailure(error);
    attempt.lost = attempt.retryable && client->CommandSent();
    return attempt;
  }
  attempt.outcomes = JudgeInsertReply(*server_reply, count, client->scrubber());
  attempt.retryable = IsRetryableWriteReply(*server_reply, server);
  attempt.wrote_nothing = WroteNothing(*server_reply);
  attempt.duplicate_at = FirstDuplicateKey(*server_reply, count);
  return attempt;
}

// The options of one attempt: its server, the session and the number.
void AppendAttemptOptions(bson_t* opts, uint32_t server_id,
                          mongoc_client_session_t* session,
                          int64_t transaction) {
  BSON_APPEND_INT32(opts, "serverId", static_cast<int32_t>(server_id));
  bson_error_t ignored;
  mongoc_client_session_append(session, opts, &ignored);
  // Options the driver does not know of go into the command as they are.
  BSON_APPEND_INT64(opts, "txnNumber", transaction);
}

// The second attempt, to a server chosen anew; *retry holds it when sent.
WriteRetry SendRetry(Client* client, const std::string& database,
                     const bson_t& command, size_t count,
                     mongoc_client_session_t* session, int64_t transaction,
                     Attempt* retry) {
  client->BeginCommand();
  bson_error_t error;
  ServerDescription again(
      mongoc_client_select_server(client->raw(), true, nullptr, &error));
  if (again == nullptr) {
    // Not reported, but a miss of the lost-deployment rule all the same.
    client->FailureText(error);
    return WriteRetry::kNoServer;
  }
  const WriteServer second = Describe(again.get());
  if (!second.takes_retryable_writes) return WriteRetry::kNotRetryable;
  StackDocument retry_opts;
  AppendAttemptOptions(retry_opts.get(), second.id, session, transaction);
  *retry = SendOnce(client, database, command, count, retry_opts.get(),
                    second.replying);
  return retry->wrote_nothing ? WriteRetry::kWroteNothing
                              : WriteRetry::kAnswered;
}

}  // namespace

std::vector<DocumentOutcome> SendAcknowledgedInsert(Client* client,
                                                    const std::string& database,
                                                    const bson_t& command,
                                                    size_t count) {
  mongoc_client_t* raw = client->raw();
  WriteSession& run = RunWriteSession();
  client->BeginCommand();
  // Sent exactly as without retries; the driver chooses the server.
  auto plain = [&] {
    return Reported(SendOnce(client, database, command, count, nullptr, {}));
  };
  if (!RetryWritesOn(raw) || run.verdict().Refused(client->TopologyChanges())) {
    return plain();
  }
  // Read before the server is chosen, so that a change during the choice
  // is not missed.
  const uint64_t topology_changes = client->TopologyChanges();
  bson_error_t error;
  ServerDescription chosen(
      mongoc_client_select_server(raw, true, nullptr, &error));
  if (chosen == nullptr) return AllFailed(count, client->FailureText(error));
  const WriteServer first = Describe(chosen.get());
  mongoc_client_session_t* session =
      first.takes_retryable_writes ? run.Get(raw) : nullptr;
  if (session == nullptr) {
    run.verdict().NoteRefused(topology_changes);
    return plain();
  }

  const int64_t transaction = run.NextTransaction();
  StackDocument opts;
  AppendAttemptOptions(opts.get(), first.id, session, transaction);
  Attempt attempt =
      SendOnce(client, database, command, count, opts.get(), first.replying);
  if (!attempt.retryable) return Reported(std::move(attempt));

  // Once more, to whichever server is writable now.
  Attempt retry;
  const WriteRetry what =
      SendRetry(client, database, command, count, session, transaction, &retry);
  if (ReportedWriteAttempt(what) == ReportedAttempt::kFirst) {
    return Reported(std::move(attempt));
  }
  // A server that does not recognise the repeat meets the first attempt's
  // documents under their own _id.
  if (retry.duplicate_at) {
    MarkRetryDuplicate(&retry.outcomes, *retry.duplicate_at);
  }
  return Reported(std::move(retry));
}
