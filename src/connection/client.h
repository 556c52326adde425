// Client is the process's one connection to the deployment: a driver client
// pool built from the connection string with the Stable API declared, and the
// one client taken from it for the whole run. It also keeps what the driver's
// monitoring reports, so that a failure can be worded the way this program
// reports failures (no server, command failure, network failure).
//
// A Client is created once and never destroyed: destroying the pool would
// wait for monitoring in flight, and the process simply ends with it.
//
// A driver client serves one thread at a time. A reader on a thread of its
// own takes the read lane (ReadLane): a Client of its own, with its own
// client from the pool, its own connections and its own judging of each
// command, and the deployment's state (what monitoring reports, the lost
// deployment) shared with the run's Client.
#ifndef CREDIT_MIGRATE_CONNECTION_CLIENT_H_
#define CREDIT_MIGRATE_CONNECTION_CLIENT_H_

#include <mongoc/mongoc.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/status.h"
#include "connection/driver_handles.h"
#include "connection/lost_deployment.h"
#include "connection/reply_guard.h"
#include "wire/command_reply.h"

// The driver maps a shared-memory segment of diagnostic counters, named after
// the process, as the library loads, and removes the name only in its own
// cleanup, which this program never runs. Dropping the name at once keeps
// runs from leaving files in /dev/shm; the mapping itself stays valid.
void ReleaseDriverCounterName();

class Client {
 public:
  // Checks the connection string, builds the settings (Stable API "1",
  // 30-second connect and server selection timeouts where the string is
  // silent) and connects. Returns nullptr and sets *status on failure.
  static Client* Connect(const std::string& uri, Status* status);

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs {"ping": 1} on "admin" against a primary.
  Status Ping();

  mongoc_client_t* raw() const { return client_; }

  // The Client for reads on one other thread, made on the first call (from
  // the run's thread); null until AllowReadLane, and when the connection
  // string's maxPoolSize leaves no room in the pool for a second client.
  Client* ReadLane();
  // A run that writes in batches reads on a lane of its own; every other
  // run does one operation at a time, on one client.
  void AllowReadLane() { read_lane_allowed_ = true; }

  // Marks the start of one command, so that a failure can tell a connection
  // being set up from an established one.
  void BeginCommand();

  // After one driver call that returned `driver_ok`, `error` and `reply`:
  // true when a server's reply is at hand for the caller to judge (in
  // *server_reply), false when the call failed without one, with the
  // program's wording of the driver's failure in *failure.
  bool ServerReply(bool driver_ok, const bson_error_t& error,
                   const bson_t& reply, const bson_t** server_reply,
                   Status* failure);

  // ServerReply, then the reply's "ok" judged: Ok with the server's reply in
  // *server_reply, or the failure, worded as any failed command is.
  Status JudgedReply(bool driver_ok, const bson_error_t& error,
                     const bson_t& reply, const bson_t** server_reply);

  // How many times the driver's view of the deployment has changed. The
  // driver reports a change only when a server's description changed, so
  // what was judged of the servers holds while this stays the same.
  uint64_t TopologyChanges() const { return topology_changes_.load(); }

  // Fails at once with the no-server text while the deployment is lost
  // (see LostDeployment); Ok when the operation should go ahead.
  Status CheckReachable(Access access);

  // The operation this Client has under way has ended (see
  // LostDeployment::EndOperation).
  void EndOperation() { lost_deployment_->EndOperation(&operations_); }

  // At a check point: true once the deployment counts as lost and no
  // server that suits `access` has been seen since (LostDeployment); it
  // then stays true, and the run stops.
  bool DeploymentLost(Access access) {
    if (!run_stops_) run_stops_ = lost_deployment_->LostFor(access);
    return run_stops_;
  }

  // Whether the current command went out on a connection: false when it
  // failed while the connection was being set up.
  bool CommandSent() const { return command_started_; }

  // The program's wording of a driver failure that brought no reply.
  std::string FailureText(const bson_error_t& error);

  // Replaces every secret of the connection string in `text` with "***";
  // for the pieces of a failure text that come from the driver or a server.
  std::string Scrub(std::string_view text) const;
  Scrubber scrubber() const {
    return [this](std::string_view text) { return Scrub(text); };
  }

 private:
  Client(mongoc_uri_t* uri, std::vector<std::string> secrets);
  // A lane of `home`, on `client`, a further client of its pool.
  Client(Client* home, mongoc_client_t* client);

  // The Client that started a command last on the calling thread: the one
  // whose command the driver's command-started report belongs to.
  static thread_local Client* active_;

  std::string NoServerText();
  std::string NetworkFailureText(const bson_error_t& error);
  // For a connection the reply guard broke off.
  std::string GuardFailureText();
  // The current command's connection as failure texts name it.
  std::string ConnectionId();
  std::string AuthFailureText(const bson_error_t& error);
  ServerDescriptions KnownServers() const;
  // Adds a server to the summary's list; monitor_mutex_ must be held.
  void RememberServer(const std::string& address);

  static void OnCommandStarted(const mongoc_apm_command_started_t* event);
  static void OnHeartbeatSucceeded(
      const mongoc_apm_server_heartbeat_succeeded_t* event);
  static void OnHeartbeatFailed(
      const mongoc_apm_server_heartbeat_failed_t* event);
  static void OnTopologyChanged(const mongoc_apm_topology_changed_t* event);

  // Waits, on the lost deployment's watch, for a server that suits the
  // access: a server selection, which wakes the driver's monitor.
  bool AwaitServer(Access access);

  // The run's Client; itself for the run's Client. What the deployment
  // reports and the lost deployment live there, for every lane.
  Client* const home_;
  mongoc_client_pool_t* pool_ = nullptr;
  Client* read_lane_ = nullptr;
  bool read_lane_allowed_ = false;

  // Both from the pool, which is never destroyed.
  mongoc_uri_t* const uri_;
  mongoc_client_t* client_ = nullptr;
  // The watch's thread alone. One more than the pool's limit, so that the
  // program's own client is never waited for; it only selects servers,
  // which opens no connection of its own.
  mongoc_client_t* watch_client_ = nullptr;
  const std::vector<std::string> secrets_;

  // Only the thread that runs this Client's commands touches these.
  bool command_started_ = false;
  std::string command_host_;
  // Connections this process has been seen to use, numbered from 1 per
  // process; keyed by host, with the server's connection id when it tells.
  struct ConnectionSeen {
    int64_t server_connection_id = -1;
    int number = 0;
    bool broken = false;
  };
  std::map<std::string, ConnectionSeen> connections_;
  std::atomic<int> connections_opened_{0};  // the home's counts for all

  bool run_stops_ = false;  // DeploymentLost said so once
  std::atomic<uint64_t> topology_changes_{0};
  // The home's; a lane's points there.
  std::unique_ptr<LostDeployment> own_lost_deployment_;
  LostDeployment* const lost_deployment_;
  LostDeployment::Operations operations_;  // this Client's own
  ReplyGuard reply_guard_;

  // Monitoring runs on the driver's background threads.
  std::mutex monitor_mutex_;
  std::string topology_type_ = "Unknown";
  std::vector<std::string> known_servers_;
  std::map<std::string, std::string> last_errors_;
};

#endif  // CREDIT_MIGRATE_CONNECTION_CLIENT_H_
