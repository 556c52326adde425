// Remembers that the deployment was lost, so that a run against a server
// that is gone ends in seconds rather than waiting the whole server
// selection timeout once per document.
//
// Once an operation has failed because no server could be selected, every
// later operation fails at once, for as long as the driver's monitor still
// sees no server that suits it. As soon as the monitor reports a suitable
// server, operations go through again, and the next failure waits the full
// timeout again. Until a first such failure nothing changes: a failover
// shorter than the selection timeout costs nothing.
//
// Topology reports arrive on the driver's monitoring threads; the checks
// run on the program's thread.
#ifndef CREDIT_MIGRATE_STARTUP_LOST_DEPLOYMENT_H_
#define CREDIT_MIGRATE_STARTUP_LOST_DEPLOYMENT_H_

#include <mongoc/mongoc.h>

#include <mutex>

enum class Access { kRead, kWrite };

class LostDeployment {
 public:
  // `read_prefs` decides which servers suit a read; it must outlive this.
  explicit LostDeployment(const mongoc_read_prefs_t* read_prefs)
      : read_prefs_(read_prefs) {}

  // A monitoring report: which kinds of access the deployment now serves.
  void NoteTopology(const mongoc_topology_description_t* description);

  // An operation found no server within the selection timeout.
  void NoteNoServer();

  // True when an operation of this kind should fail at once.
  bool StillLost(Access access);

 private:
  const mongoc_read_prefs_t* const read_prefs_;
  std::mutex mutex_;
  bool lost_ = false;
  bool readable_ = false;
  bool writable_ = false;
};

#endif  // CREDIT_MIGRATE_STARTUP_LOST_DEPLOYMENT_H_
