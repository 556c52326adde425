#include "verify/target_census.h"

#include <thread>

#include "base/collection_names.h"
#include "base/log.h"
#include "connection/client.h"
#include "store/collection_census.h"
#include "store/database.h"

namespace {

// A server that counts by reading every document (FerretDB does) makes a
// count cost as long as a read of its collection: the counts go out at
// once, each on a client of its own, as far as the pool has room.
constexpr size_t kCountingLanes = 3;

// Counts on `databases`' clients, the first one on the calling thread.
TargetCensus CountOn(const std::vector<Database>& databases) {
  std::vector<int64_t> counts(kNewCollections.size(), 0);
  std::vector<Status> outcomes(kNewCollections.size(), Status::Ok());
  // Client k counts the collections k, k + clients, ...: each client
  // serves one thread.
  auto count_share = [&](size_t first) {
    for (size_t i = first; i < kNewCollections.size(); i += databases.size()) {
      outcomes[i] = CountDocuments(
          OpenCollection(&databases[first], kNewCollections[i]), &counts[i]);
    }
  };
  std::vector<std::thread> counting;
  for (size_t lane = 1; lane < databases.size(); lane++) {
    counting.emplace_back(count_share, lane);
  }
  count_share(0);
  for (std::thread& thread : counting) thread.join();

  TargetCensus census;
  for (size_t i = 0; i < kNewCollections.size(); i++) {
    if (!outcomes[i].ok()) {
      census.failures.push_back(JoinLogOperands(
          "Failed to count " + kNewCollections[i] + ", error:", outcomes[i]));
      counts[i] = -1;
    }
    census.documents.push_back(counts[i]);
  }
  return census;
}

}  // namespace

TargetCensus TakeTargetCensus() {
  // The run's client and the lanes the pool gives; with none, one count
  // after another on the run's client.
  std::vector<Database> databases{*NewDatabase};
  for (size_t lane = 0;
       lane < kCountingLanes && databases.size() < kNewCollections.size();
       lane++) {
    Client* client = NewDatabase->client->Lane(lane);
    if (client == nullptr) break;
    databases.push_back(Database{client, NewDatabase->name});
  }
  return CountOn(databases);
}

std::vector<Client*> CountingLanes() {
  std::vector<Client*> lanes;
  for (size_t lane = 0; lane < kNewCollections.size(); lane++) {
    Client* client = NewDatabase->client->Lane(lane);
    if (client == nullptr) return {};
    lanes.push_back(client);
  }
  return lanes;
}

TargetCensus TakeTargetCensusOn(const std::vector<Client*>& lanes) {
  std::vector<Database> databases;
  for (Client* lane : lanes) {
    databases.push_back(Database{lane, NewDatabase->name});
  }
  return CountOn(databases);
}
std::vector<CountChange> CensusChanges(const TargetCensus& before,
                                       const TargetCensus& after) {
  std::vector<CountChange> changes;
  for (size_t i = 0; i < kNewCollections.size() &&
                     i < before.documents.size() && i < after.documents.size();
       i++) {
    if (before.documents[i] < 0 || after.documents[i] < 0) continue;
    if (before.documents[i] != after.documents[i]) {
      changes.push_back(CountChange{kNewCollections[i], before.documents[i],
                                    after.documents[i]});
    }
  }
  return changes;
}
