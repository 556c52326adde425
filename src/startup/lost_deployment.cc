#include "startup/lost_deployment.h"

void LostDeployment::NoteTopology(
    const mongoc_topology_description_t* description) {
  const bool writable =
      mongoc_topology_description_has_writable_server(description);
  const bool readable =
      mongoc_topology_description_has_readable_server(description, read_prefs_);
  std::lock_guard<std::mutex> lock(mutex_);
  writable_ = writable;
  readable_ = readable;
}

void LostDeployment::NoteNoServer() {
  std::lock_guard<std::mutex> lock(mutex_);
  lost_ = true;
}

bool LostDeployment::StillLost(Access access) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!lost_) return false;
  // The last report decides, so a server that came back while the failing
  // operation gave up is not missed.
  const bool suitable = access == Access::kWrite ? writable_ : readable_;
  if (suitable) lost_ = false;
  return !suitable;
}
