// What a dry run asks of the databases before it reads anything: which
// collections exist, how many documents a collection holds and which
// indexes it has. Only a dry
// run calls them; the one other read of the new database is a batch's
// settlement (store/insert_settlement.h). Failures are worded as every
// other failed command is.
#ifndef CREDIT_MIGRATE_STORE_COLLECTION_CENSUS_H_
#define CREDIT_MIGRATE_STORE_COLLECTION_CENSUS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"
#include "store/database.h"

// Those of `names` that exist in `database`, in the order of `names`: one
// "listCollections" with nameOnly, filtered to these names.
Status ExistingCollections(const Database& database,
                           const std::vector<std::string>& names,
                           std::vector<std::string>* existing);

// The documents of the collection by the "count" command; a collection that
// does not exist holds 0.
Status CountDocuments(const Collection& collection, int64_t* count);

// The index specifications of an existing collection, each as the bytes
// of the document "listIndexes" gives, in the server's order.
Status ListIndexes(const Collection& collection,
                   std::vector<std::string>* indexes);

#endif  // CREDIT_MIGRATE_STORE_COLLECTION_CENSUS_H_
