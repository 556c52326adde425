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
#include <cstdint>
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

  // Where one thread's operations stand, for a deployment that several
  // threads reach at once: each keeps its own, and every operation that
  // ends counts in the one row of misses, in the order they end. A miss
  // counts only for an operation that began after the last counted one,
  // so that misses that waited at the same time count once. Without one,
  // the caller's are the default ones.
  struct Operations {
    bool missed = false;      // the operation under way had a miss
    bool ended = false;       // and it was told to have ended (EndOperation)
    uint64_t started_at = 0;  // the misses counted when it started
  };

  // The operation under way found no server within the selection timeout.
  // Counts once per operation, however many of its commands fail so.
  void NoteNoServer(Operations* operations = nullptr);

  // Called as each operation starts: true when it should fail at once.
  // The caller's operation before it ends here, unless told already; as
  // the time it ended is not known, it breaks the row of misses only when
  // no other thread's operation has missed since it started.
  bool StillLost(Access access, Operations* operations = nullptr);

  // The operation under way has ended: where operations of several threads
  // interleave, one that reached a server breaks the row of misses when it
  // ends, not only when its thread starts the next one.
  void EndOperation(Operations* operations);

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
  Access access_ = Access::kWrite;  // of the latest operation
  Operations operations_;           // the default caller's
  int misses_in_a_row_ = 0;
  uint64_t misses_counted_ = 0;  // ever, by every thread
  bool lost_ = false;
  bool readable_ = false;
  bool writable_ = false;
  bool stopping_ = false;
  std::thread watch_;
};

#endif  // CREDIT_MIGRATE_CONNECTION_LOST_DEPLOYMENT_H_
