// Which documents of a run the target's unique indexes would refuse, worked
// out by a dry run before it sends anything. Prepare reads the indexes of
// "Keys", "Order", "Customer" and "Bank" (those that exist) and, for each
// unique index it can model, the keys that the documents already there
// hold, reading only the fields the index needs. Each record the run would
// write is then handed over in run order: it fails when its key is held
// already, by a document there or by one the run writes before it, and only
// a document that is written takes its keys in every index.
//
// Modelled: single and compound keys of top-level fields, ascending or
// descending, with the simple collation; "sparse" (a document lacking every
// key field is left out) and a "partialFilterExpression" of equalities,
// "$exists", "$type" and "$and" of them. Keys compare as the server's
// index compares them: numbers by value whatever their type, texts byte for
// byte, and a missing field as null. Any other unique index is named as one
// whose collisions are not foreseen.
#ifndef CREDIT_MIGRATE_MIGRATE_UNIQUE_INDEX_FORECAST_H_
#define CREDIT_MIGRATE_MIGRATE_UNIQUE_INDEX_FORECAST_H_

#include <bson/bson.h>

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/run_tally.h"
#include "operator/dry_run_report.h"
#include "store/database.h"

class UniqueIndexForecast {
 public:
  UniqueIndexForecast();
  ~UniqueIndexForecast();
  UniqueIndexForecast(const UniqueIndexForecast&) = delete;
  UniqueIndexForecast& operator=(const UniqueIndexForecast&) = delete;

  // Lists the indexes of the new collections that exist and reads the keys
  // already held. A failure is kept in the result, never fatal.
  void Prepare();
  // True when some index is modelled: the records must then say where they
  // come from, so the failures can be named.
  bool models_any() const { return !indexes_.empty(); }

  // One record the run would write, in run order: its encoded document and
  // where it comes from (null when the tally keeps no failures). True when
  // an index would refuse it.
  bool Foresee(const std::string& collection, const bson_t& document,
               const FailureRecord* origin);

  const IndexForecast& result() const { return result_; }

 private:
  struct Index;
  std::vector<std::unique_ptr<Index>> indexes_;
  IndexForecast result_;
};

#endif  // CREDIT_MIGRATE_MIGRATE_UNIQUE_INDEX_FORECAST_H_
