// Remembers that the deployment was lost, so that a run against a server
// that is gone ends in seconds rather than waiting the whole server
// selection timeout once per document, and so that a short outage costs no
// more than a few documents.
//
// An operation that finds no server within the selection timeout is a miss.
// The operation after a miss waits the whole timeout again; only a second
// miss in a row counts the deployment as lost. From then on every operation
// fails at once, until a server that suits it is seen again: by the
// driver's monitor, or by the watch, which while the deployment is lost
// keeps a server selection waiting on a client of its own. A waiting
// selection makes the driver's monitor check the servers every half second
// (its shortest heartbeat), so operations go through again within about
// half a second of the deployment's return. The next miss after that again
// waits the whole timeout.
//
// A run's migrations do not go on against a lost deployment: at their
// check points they ask whether it is lost (Client::DeploymentLost).
//
// Topology reports arrive on the driver's monitoring threads, the watch has
// a thread of its own, and the checks run on the program's thread.
#ifndef CREDIT_MIGRATE_CONNECTION_LOST_DEPLOYMENT_H_
#define CREDIT_MIGRATE_CONNECTION_LOST_DEPLOYMENT_H_

#include <mongoc/mongoc.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

enum class Access { kRead, kWrite };

class LostDeployment {
 public:
  // Waits for a server that suits the access, at most the selection
  // timeout; true when one was found. Runs on the watch's thread.
  using Probe = std::function<bool(Access)>;

  // `read_prefs` decides which servers suit a read; it must outlive this.
  LostDeployment(const mongoc_read_prefs_t* read_prefs, Probe probe)
      : read_prefs_(read_prefs), probe_(std::move(probe)) {}
  // Stops the watch; it must not be waiting on a real deployment then.
  ~LostDeployment();

  LostDeployment(const LostDeployment&) = delete;
  LostDeployment& operator=(const LostDeployment&) = delete;

  // A monitoring report: which kinds of access the deployment now serves.
  void NoteTopology(const mongoc_topology_description_t* description);
  void NoteSuitable(bool readable, bool writable);

  // The operation under way found no server within the selection timeout.
  // Counts once per operation, however many of its commands fail so.
  void NoteNoServer();

  // Called as each operation starts: true when it should fail at once.
  bool StillLost(Access access);

  // True when the deployment counts as lost and no server that suits
  // `access` has been reported since; it changes nothing.
  bool LostFor(Access access);

 private:
  void Watch();
  // Whether the last report named a server for `access`; mutex_ held.
  bool Suits(Access access) const {
    return access == Access::kWrite ? writable_ : readable_;
  }

  const mongoc_read_prefs_t* const read_prefs_;
  const Probe probe_;
  std::mutex mutex_;
  std::condition_variable lost_changed_;
  Access access_ = Access::kWrite;  // of the operation under way
  bool missed_ = false;             // the operation under way had a miss
  int misses_in_a_row_ = 0;
  bool lost_ = false;
  bool readable_ = false;
  bool writable_ = false;
  bool stopping_ = false;
  std::thread watch_;
};

#endif  // CREDIT_MIGRATE_CONNECTION_LOST_DEPLOYMENT_H_
