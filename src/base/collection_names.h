// The collections a run reads and those it inserts into, in run order, for
// the pieces that report on all of them.
#ifndef CREDIT_MIGRATE_BASE_COLLECTION_NAMES_H_
#define CREDIT_MIGRATE_BASE_COLLECTION_NAMES_H_

#include <string>
#include <vector>

inline const std::vector<std::string> kOldCollections = {"keys", "orders"};
inline const std::vector<std::string> kNewCollections = {"Keys", "Order",
                                                         "Customer", "Bank"};

#endif  // CREDIT_MIGRATE_BASE_COLLECTION_NAMES_H_
