// Sees every message a server sends on any of the process's connections,
// the application's and the driver's monitoring ones alike, before the
// driver parses it, and keeps the driver from tripping over one.
//
// Each reply is taken off the connection whole and judged by the
// connection's own guard (connection_guard.h): it must answer the request
// in flight, in the one form the driver reads correctly. A reply that
// fails any check fails its connection: the driver sees the connection
// break, and the guard keeps the reason, which the program's failure text
// gives.
//
// A reply the driver would abort on reaches it defused (see
// defused_reply.h); the guard keeps the reply as sent, tied to the request
// it answers, so that a command is judged by its own reply and never by
// one to an earlier request (a handshake hello, say).
//
// Setting up an application connection (opening it, its handshake and its
// authentication) is bounded by the connect timeout as a whole; the socket
// timeout the driver passes only bounds the replies to commands.
#ifndef CREDIT_MIGRATE_CONNECTION_REPLY_GUARD_H_
#define CREDIT_MIGRATE_CONNECTION_REPLY_GUARD_H_

#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "wire/bson_owner.h"
#include "wire/command_reply.h"
#include "wire/defused_reply.h"

class ReplyGuard {
 public:
  // Wraps the monitoring connections of `pool`; before its first pop,
  // which starts the monitors.
  void InstallOnPool(mongoc_client_pool_t* pool);
  // What takes the secrets out of the driver's words that a failure of
  // the guard quotes; set before InstallOnPool. The guard's own words are
  // never scrubbed, so a short secret cannot eat into them.
  void SetScrubber(Scrubber scrub) { scrub_ = std::move(scrub); }
  // Wraps the application connections of `client`, the one taken from
  // that pool. The guard must outlive both; the program keeps all three
  // for the whole run.
  void InstallOnClient(mongoc_client_t* client);

  // Called before each command: forgets the last command's request, its
  // reply and any failure.
  void BeginCommand();

  // The reply to the command's own request as the server sent it, when
  // the driver got a defused copy of it; null otherwise.
  const bson_t* Original() const;

  // Why the guard failed an application connection since BeginCommand;
  // empty when it did not.
  const std::string& ConnectionFailure() const { return failure_; }

  // Why the guard last failed a monitoring connection to `host` ("host:port"),
  // forgotten once taken; empty when it did not.
  std::string TakeMonitorFailure(const std::string& host);

  // For the application streams, on the program's own thread.
  void NoteCommandRequest(int32_t request_id);
  void NoteOriginal(int32_t response_to, BsonDocument original);
  void NoteConnectionFailure(std::string text) { failure_ = std::move(text); }
  // For the monitoring streams, on the driver's threads.
  void NoteMonitorFailure(const std::string& host, std::string text);

 private:
  static mongoc_stream_t* InitiateApplication(const mongoc_uri_t* uri,
                                              const mongoc_host_list_t* host,
                                              void* user_data,
                                              bson_error_t* error);
  static mongoc_stream_t* InitiateMonitor(const mongoc_uri_t* uri,
                                          const mongoc_host_list_t* host,
                                          void* user_data, bson_error_t* error);
  mongoc_stream_t* Initiate(const mongoc_uri_t* uri,
                            const mongoc_host_list_t* host, bool application,
                            bson_error_t* error);

  // The client whose settings (TLS) every connection is opened with; the
  // monitors may start before it is known and wait for it.
  std::mutex client_mutex_;
  std::condition_variable client_known_;
  mongoc_client_t* client_ = nullptr;

  // The current command: its latest request and a kept original.
  bool command_sent_ = false;
  int32_t command_request_id_ = 0;
  int32_t original_response_to_ = 0;
  BsonDocument original_;
  std::string failure_;
  Scrubber scrub_;

  std::mutex monitor_mutex_;
  std::map<std::string, std::string> monitor_failures_;
};

#endif  // CREDIT_MIGRATE_CONNECTION_REPLY_GUARD_H_
