#include "verify/target_census.h"

#include "base/collection_names.h"
#include "base/log.h"
#include "store/collection_census.h"
#include "store/database.h"

TargetCensus TakeTargetCensus() {
  TargetCensus census;
  for (const std::string& name : kNewCollections) {
    int64_t count = 0;
    Status counted = CountDocuments(OpenCollection(NewDatabase, name), &count);
    if (!counted.ok()) {
      census.failures.push_back(
          JoinLogOperands("Failed to count " + name + ", error:", counted));
      count = -1;
    }
    census.documents.push_back(count);
  }
  return census;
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
