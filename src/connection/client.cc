#include "connection/client.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "config/connection_string.h"
#include "config/driver_uri.h"
#include "connection/driver_handles.h"

namespace {

// The server types the driver reports, in the names failure texts use.
std::string_view ServerTypeName(std::string_view driver_name) {
  // "PossiblePrimary" is a driver-internal guess, not a confirmed type.
  if (driver_name == "PossiblePrimary") return "Unknown";
  return driver_name;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

void ReleaseDriverCounterName() {
  const std::string name = "/mongoc-" + std::to_string(getpid());
  shm_unlink(name.c_str());
}

Client* Client::Connect(const std::string& uri_text, Status* status) {
  if (Status check = CheckConnectionString(uri_text); !check.ok()) {
    *status = check;
    return nullptr;
  }
  std::vector<std::string> secrets = ConnectionStringSecrets(uri_text);

  mongoc_uri_t* uri = BuildDriverUri(uri_text, secrets, status);
  if (uri == nullptr) return nullptr;

  bson_error_t error;
  // For "mongodb+srv" the seed list is looked up here.
  mongoc_client_pool_t* pool = mongoc_client_pool_new_with_error(uri, &error);
  if (pool == nullptr) {
    *status = Status::Failure("error parsing uri: " +
                              ScrubSecrets(error.message, secrets));
    mongoc_uri_destroy(uri);
    return nullptr;
  }
  mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);

  ServerApi api(mongoc_server_api_new(MONGOC_SERVER_API_V1));
  if (!mongoc_client_pool_set_server_api(pool, api.get(), &error)) {
    *status = Status::Failure(ScrubSecrets(error.message, secrets));
    return nullptr;
  }

  Client* client = new Client(uri, std::move(secrets));
  ApmCallbacks callbacks(mongoc_apm_callbacks_new());
  mongoc_apm_set_command_started_cb(callbacks.get(), &Client::OnCommandStarted);
  mongoc_apm_set_server_heartbeat_succeeded_cb(callbacks.get(),
                                               &Client::OnHeartbeatSucceeded);
  mongoc_apm_set_server_heartbeat_failed_cb(callbacks.get(),
                                            &Client::OnHeartbeatFailed);
  mongoc_apm_set_topology_changed_cb(callbacks.get(),
                                     &Client::OnTopologyChanged);
  mongoc_client_pool_set_apm_callbacks(pool, callbacks.get(), client);

  // The monitors start with the first pop, already guarded.
  client->pool_ = pool;
  client->reply_guard_.SetScrubber(client->scrubber());
  client->reply_guard_.InstallOnPool(pool);
  client->client_ = mongoc_client_pool_pop(pool);
  client->reply_guard_.InstallOnClient(client->client_);
  // maxPoolSize=1 would otherwise leave the watch waiting for the
  // program's client for ever. The pool's own limit is the string's, at
  // least 1 (the driver's reading of it).
  const int32_t limit = std::max<int32_t>(
      1, mongoc_uri_get_option_as_int32(uri, MONGOC_URI_MAXPOOLSIZE, 100));
  mongoc_client_pool_max_size(pool, static_cast<uint32_t>(limit) + 1);
  client->watch_client_ = mongoc_client_pool_pop(pool);
  *status = Status::Ok();
  return client;
}

thread_local Client* Client::active_ = nullptr;

Client::Client(mongoc_uri_t* uri, std::vector<std::string> secrets)
    : home_(this),
      uri_(uri),
      secrets_(std::move(secrets)),
      own_lost_deployment_(std::make_unique<LostDeployment>(
          mongoc_uri_get_read_prefs_t(uri),
          [this](Access access) { return AwaitServer(access); })),
      lost_deployment_(own_lost_deployment_.get()) {
  for (const mongoc_host_list_t* host = mongoc_uri_get_hosts(uri_);
       host != nullptr; host = host->next) {
    known_servers_.push_back(host->host_and_port);
  }
}

Client::Client(Client* home, mongoc_client_t* client)
    : home_(home),
      uri_(home->uri_),
      client_(client),
      secrets_(home->secrets_),
      lost_deployment_(home->lost_deployment_) {
  reply_guard_.SetScrubber(scrubber());
  reply_guard_.InstallOnClient(client_);
}

Client* Client::ReadLane() {
  if (read_lane_ != nullptr || !read_lane_allowed_) return read_lane_;
  // Within the pool's limit, the string's plus one: the run's client, the
  // watch's and this one. With maxPoolSize=1 the first two fill it, and
  // the pool gives none.
  mongoc_client_t* raw = mongoc_client_pool_try_pop(pool_);
  if (raw == nullptr) return nullptr;
  read_lane_ = new Client(this, raw);
  return read_lane_;
}

bool Client::AwaitServer(Access access) {
  // A driver client serves one thread at a time: the watch has its own.
  bson_error_t error;
  ServerDescription server(mongoc_client_select_server(
      watch_client_, access == Access::kWrite,
      access == Access::kWrite ? nullptr : mongoc_uri_get_read_prefs_t(uri_),
      &error));
  return server != nullptr;
}

Status Client::Ping() {
  StackDocument command;
  BSON_APPEND_INT32(command.get(), "ping", 1);
  StackDocument reply;
  bson_error_t error;
  BeginCommand();
  bool driver_ok = mongoc_client_command_simple(client_, "admin", command.get(),
                                                nullptr, reply.Fresh(), &error);
  const bson_t* server_reply = nullptr;
  return JudgedReply(driver_ok, error, *reply.get(), &server_reply);
}

void Client::BeginCommand() {
  active_ = this;
  reply_guard_.BeginCommand();
  command_started_ = false;
  command_host_.clear();
}

std::string Client::Scrub(std::string_view text) const {
  return ScrubSecrets(text, secrets_);
}

bool Client::ServerReply(bool driver_ok, const bson_error_t& error,
                         const bson_t& reply, const bson_t** server_reply,
                         Status* failure) {
  // Whatever the driver concluded, a reply with "ok" came from the server
  // and is judged by the program; so is any reply of a call the driver
  // calls a success, "ok" or not.
  if (const bson_t* original = reply_guard_.Original()) {
    // The driver saw a defused copy; the program judges what was sent.
    *server_reply = original;
    return true;
  }
  bson_iter_t it;
  if (driver_ok || bson_iter_init_find(&it, &reply, "ok")) {
    *server_reply = &reply;
    return true;
  }
  *failure = Status::Failure(FailureText(error));
  return false;
}

Status Client::JudgedReply(bool driver_ok, const bson_error_t& error,
                           const bson_t& reply, const bson_t** server_reply) {
  Status failure = Status::Ok();
  if (!ServerReply(driver_ok, error, reply, server_reply, &failure)) {
    return failure;
  }
  return JudgeCommandReply(**server_reply, scrubber());
}

Status Client::CheckReachable(Access access) {
  if (!lost_deployment_->StillLost(access, &operations_)) {
    return Status::Ok();
  }
  return Status::Failure(NoServerText());
}

std::string Client::FailureText(const bson_error_t& error) {
  std::string text;
  if (error.domain == MONGOC_ERROR_SERVER_SELECTION) {
    lost_deployment_->NoteNoServer(&operations_);
    text = NoServerText();
  } else if (!reply_guard_.ConnectionFailure().empty()) {
    // The guard broke the connection off; the driver only saw it break.
    text = GuardFailureText();
  } else if (error.domain == MONGOC_ERROR_CLIENT &&
             error.code == MONGOC_ERROR_CLIENT_AUTHENTICATE) {
    text = AuthFailureText(error);
  } else if (error.domain == MONGOC_ERROR_STREAM ||
             error.domain == MONGOC_ERROR_PROTOCOL) {
    text = NetworkFailureText(error);
  } else {
    // Anything else (an option it rejects, a reply it could not take in)
    // is worded by the driver.
    text = Scrub(error.message);
  }
  if (text.empty() && !command_started_) {
    // The driver drops a hello reply with a field of the wrong type without
    // a word, and then fails the connection it was setting up.
    text =
        "connection() error occurred during connection handshake: invalid "
        "reply to hello";
  } else if (text.empty()) {
    // A driver failure without a message still says what failed.
    text = "driver error (domain " + std::to_string(error.domain) + ", code " +
           std::to_string(error.code) + ")";
  }
  return text;
}

std::string Client::NoServerText() {
  // Server descriptions the driver holds give type and round-trip time;
  // servers it has not reached yet are left out of them.
  std::map<std::string, std::string> entries;
  for (mongoc_server_description_t* description : KnownServers()) {
    std::string entry = "Type: ";
    entry += ServerTypeName(mongoc_server_description_type(description));
    const bson_t* hello = mongoc_server_description_hello_response(description);
    bson_iter_t it;
    if (hello != nullptr && bson_iter_init_find(&it, hello, "tags") &&
        BSON_ITER_HOLDS_DOCUMENT(&it)) {
      uint32_t length = 0;
      const uint8_t* data = nullptr;
      bson_iter_document(&it, &length, &data);
      bson_t tags;
      if (bson_init_static(&tags, data, length) && !bson_empty(&tags)) {
        char* json = bson_as_relaxed_extended_json(&tags, nullptr);
        if (json != nullptr) {
          entry += ", Tag sets: ";
          entry += Scrub(json);
          bson_free(json);
        }
      }
    }
    int64_t rtt_ms = mongoc_server_description_round_trip_time(description);
    if (rtt_ms >= 0) {
      entry += ", Average RTT: " + std::to_string(rtt_ms * 1000000);
    }
    entries[mongoc_server_description_host(description)->host_and_port] = entry;
  }

  std::string type;
  std::vector<std::string> servers;
  std::map<std::string, std::string> last_errors;
  {
    std::lock_guard<std::mutex> lock(home_->monitor_mutex_);
    type = home_->topology_type_;
    servers = home_->known_servers_;
    last_errors = home_->last_errors_;
  }
  for (const auto& [address, entry] : entries) {
    bool listed = false;
    for (const std::string& server : servers) listed |= server == address;
    if (!listed) servers.push_back(address);
  }

  std::string text =
      "server selection error: server selection timeout, current topology: "
      "{ Type: " +
      type + ", Servers: [";
  for (const std::string& address : servers) {
    text += "{ Addr: " + Scrub(address) + ", ";
    auto entry = entries.find(address);
    text += entry != entries.end() ? entry->second : "Type: Unknown";
    auto error = last_errors.find(address);
    if (error != last_errors.end()) {
      text += ", Last error: " + error->second;
    }
    text += " }, ";
  }
  text += "] }";
  return text;
}

std::string Client::GuardFailureText() {
  const std::string& why = reply_guard_.ConnectionFailure();
  if (!command_started_) {
    return "connection() error occurred during connection handshake: " + why;
  }
  // The guard's reason is in the program's words, the driver's in it
  // scrubbed already.
  return "connection(" + Scrub(ConnectionId()) + ") invalid reply: " + why;
}

std::string Client::ConnectionId() {
  std::string id = command_host_;
  auto seen = connections_.find(command_host_);
  if (seen != connections_.end()) {
    id += "[-" + std::to_string(seen->second.number) + "]";
    // The driver drops a connection that failed; the next one is new.
    seen->second.broken = true;
  }
  return id;
}

std::string Client::NetworkFailureText(const bson_error_t& error) {
  std::string_view message = error.message;
  if (!command_started_) {
    // Nothing was sent yet: the connection was being set up.
    return "connection() error occurred during connection handshake: " +
           Scrub(message);
  }
  // The driver wraps the cause as 'Failed to send "cmd" command with
  // database "db": <cause>' even when it was the reply that broke off.
  constexpr std::string_view kSendPrefix = "Failed to send \"";
  if (StartsWith(message, kSendPrefix)) {
    size_t colon = message.find("\": ", kSendPrefix.size());
    if (colon != std::string_view::npos) message.remove_prefix(colon + 3);
  }
  std::string what;
  if (StartsWith(message, "Failed to read 4 bytes")) {
    what = "incomplete read of message header";
  } else if (StartsWith(message, "Failed to read")) {
    what = "incomplete read of full message";
  } else {
    what = "unable to write wire message to network";
  }
  return "connection(" + Scrub(ConnectionId()) + ") " + what + ": " +
         Scrub(message);
}

std::string Client::AuthFailureText(const bson_error_t& error) {
  // The driver negotiates the mechanism; it uses SCRAM-SHA-256 unless the
  // connection string names another or the server is too old to offer it.
  std::string mechanism;
  if (const char* named = mongoc_uri_get_auth_mechanism(uri_)) {
    mechanism = Scrub(named);
  } else {
    mechanism = "SCRAM-SHA-256";
    for (mongoc_server_description_t* description : KnownServers()) {
      const bson_t* hello =
          mongoc_server_description_hello_response(description);
      bson_iter_t it;
      if (hello != nullptr &&
          bson_iter_init_find(&it, hello, "maxWireVersion") &&
          bson_iter_as_int64(&it) < 7) {
        mechanism = "SCRAM-SHA-1";
      }
    }
  }
  // The driver keeps the server's message but not its code name.
  return "connection() error occurred during connection handshake: auth "
         "error: sasl conversation error: unable to authenticate using "
         "mechanism \"" +
         mechanism + "\": (AuthenticationFailed) " + Scrub(error.message);
}

void Client::OnCommandStarted(const mongoc_apm_command_started_t* event) {
  // The report comes on the thread that runs the command.
  auto* self =
      active_ != nullptr
          ? active_
          : static_cast<Client*>(mongoc_apm_command_started_get_context(event));
  const mongoc_host_list_t* host = mongoc_apm_command_started_get_host(event);
  self->command_started_ = true;
  self->command_host_ = host->host_and_port;
  int64_t server_connection_id =
      mongoc_apm_command_started_get_server_connection_id(event);
  ConnectionSeen& seen = self->connections_[self->command_host_];
  bool is_new = seen.number == 0 || seen.broken ||
                (server_connection_id >= 0 && seen.server_connection_id >= 0 &&
                 server_connection_id != seen.server_connection_id);
  if (is_new) seen.number = ++self->home_->connections_opened_;
  seen.broken = false;
  seen.server_connection_id = server_connection_id;
}

void Client::OnHeartbeatSucceeded(
    const mongoc_apm_server_heartbeat_succeeded_t* event) {
  auto* self = static_cast<Client*>(
      mongoc_apm_server_heartbeat_succeeded_get_context(event));
  const mongoc_host_list_t* host =
      mongoc_apm_server_heartbeat_succeeded_get_host(event);
  std::lock_guard<std::mutex> lock(self->monitor_mutex_);
  self->last_errors_.erase(host->host_and_port);
}

void Client::OnHeartbeatFailed(
    const mongoc_apm_server_heartbeat_failed_t* event) {
  auto* self = static_cast<Client*>(
      mongoc_apm_server_heartbeat_failed_get_context(event));
  const mongoc_host_list_t* host =
      mongoc_apm_server_heartbeat_failed_get_host(event);
  bson_error_t error;
  mongoc_apm_server_heartbeat_failed_get_error(event, &error);
  // A reply the guard refused reached the driver as a broken connection.
  std::string why = self->reply_guard_.TakeMonitorFailure(host->host_and_port);
  std::lock_guard<std::mutex> lock(self->monitor_mutex_);
  self->last_errors_[host->host_and_port] =
      why.empty() ? self->Scrub(error.message) : why;
  self->RememberServer(host->host_and_port);
}

void Client::OnTopologyChanged(const mongoc_apm_topology_changed_t* event) {
  auto* self =
      static_cast<Client*>(mongoc_apm_topology_changed_get_context(event));
  const mongoc_topology_description_t* description =
      mongoc_apm_topology_changed_get_new_description(event);
  size_t count = 0;
  mongoc_server_description_t** servers =
      mongoc_topology_description_get_servers(description, &count);
  ServerDescriptions owned(servers, count);
  self->topology_changes_.fetch_add(1);
  self->lost_deployment_->NoteTopology(description);
  std::lock_guard<std::mutex> lock(self->monitor_mutex_);
  self->topology_type_ = mongoc_topology_description_type(description);
  for (mongoc_server_description_t* server : owned) {
    self->RememberServer(mongoc_server_description_host(server)->host_and_port);
  }
}

ServerDescriptions Client::KnownServers() const {
  size_t count = 0;
  mongoc_server_description_t** descriptions =
      mongoc_client_get_server_descriptions(client_, &count);
  return ServerDescriptions(descriptions, count);
}

void Client::RememberServer(const std::string& address) {
  for (const std::string& server : known_servers_) {
    if (server == address) return;
  }
  known_servers_.push_back(address);
}
