#include "connection/lost_deployment.h"

#include <chrono>

LostDeployment::~LostDeployment() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  lost_changed_.notify_all();
  if (watch_.joinable()) watch_.join();
}

void LostDeployment::NoteTopology(
    const mongoc_topology_description_t* description) {
  NoteSuitable(
      mongoc_topology_description_has_readable_server(description, read_prefs_),
      mongoc_topology_description_has_writable_server(description));
}

void LostDeployment::NoteSuitable(bool readable, bool writable) {
  std::lock_guard<std::mutex> lock(mutex_);
  writable_ = writable;
  readable_ = readable;
}

void LostDeployment::NoteNoServer(Operations* operations) {
  std::lock_guard<std::mutex> lock(mutex_);
  Operations& under_way = operations != nullptr ? *operations : operations_;
  if (under_way.missed) return;
  under_way.missed = true;
  // An operation that began before another's miss waited out the same
  // stretch of the outage, not the whole timeout after it: the two are one
  // miss, so that an outage shorter than two timeouts never loses the
  // deployment however many threads meet it.
  if (under_way.started_at != misses_counted_) return;
  ++misses_counted_;
  if (++misses_in_a_row_ < 2 || lost_) return;
  lost_ = true;
  // Started with the first loss and kept for the rest of the run.
  if (!watch_.joinable()) watch_ = std::thread([this] { Watch(); });
  lost_changed_.notify_all();
}

bool LostDeployment::StillLost(Access access, Operations* operations) {
  std::lock_guard<std::mutex> lock(mutex_);
  Operations& ended = operations != nullptr ? *operations : operations_;
  // An operation that ended without a miss reached a server.
  if (!ended.ended && !ended.missed && ended.started_at == misses_counted_) {
    misses_in_a_row_ = 0;
  }
  ended.missed = false;
  ended.ended = false;
  ended.started_at = misses_counted_;
  access_ = access;
  if (!lost_) return false;
  // The last report decides, so a server that came back while the failing
  // operation gave up is not missed.
  if (!Suits(access)) return true;
  lost_ = false;
  misses_in_a_row_ = 0;
  return false;
}

void LostDeployment::EndOperation(Operations* operations) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!operations->missed) misses_in_a_row_ = 0;
  operations->ended = true;
}

bool LostDeployment::LostFor(Access access) {
  std::lock_guard<std::mutex> lock(mutex_);
  return lost_ && !Suits(access);
}

void LostDeployment::Watch() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    lost_changed_.wait(lock, [this] { return lost_ || stopping_; });
    if (stopping_) return;
    const Access access = access_;
    const auto began = std::chrono::steady_clock::now();
    lock.unlock();
    const bool found = probe_(access);
    lock.lock();
    if (found && lost_) {
      lost_ = false;
      misses_in_a_row_ = 0;
    } else if (!found) {
      // A selection that gave up at once (a timeout of 0) would otherwise
      // spin; the monitor checks no more often than this anyway.
      lost_changed_.wait_until(lock, began + std::chrono::milliseconds(500),
                               [this] { return !lost_ || stopping_; });
    }
  }
}
