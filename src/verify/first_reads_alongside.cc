#include "verify/first_reads_alongside.h"

#include <utility>

#include "base/collection_names.h"
#include "connection/client.h"
#include "store/collection.h"
#include "store/database.h"

namespace {

class FoundAlongside final : public DocumentSink {
 public:
  FoundAlongside(DocumentComparison* comparison, size_t* documents)
      : comparison_(comparison), documents_(documents) {}
  void Accept(const bson_t& document) override {
    comparison_->Find(document);
    (*documents_)++;
  }

 private:
  DocumentComparison* const comparison_;
  size_t* const documents_;
};

}  // namespace

FirstReadsAlongside::FirstReadsAlongside(
    std::deque<DocumentComparison>* comparisons,
    std::vector<Client*> census_lanes)
    : comparisons_(comparisons),
      census_lanes_(std::move(census_lanes)),
      documents_(comparisons->size(), 0),
      outcomes_(comparisons->size(), Status::Ok()) {
  Client* lane = NewDatabase->client->Lane(0);
  if (lane == nullptr) return;
  reading_ = std::thread([this, lane] {
    if (!census_lanes_.empty()) census_ = TakeTargetCensusOn(census_lanes_);
    const Database database{lane, NewDatabase->name};
    for (size_t i = 0; i < comparisons_->size(); i++) {
      DocumentComparison& comparison = (*comparisons_)[i];
      FoundAlongside sink(&comparison, &documents_[i]);
      outcomes_[i] = ReadAllDocuments(
          OpenCollection(&database, comparison.collection()), &sink);
    }
  });
}

FirstReadsAlongside::~FirstReadsAlongside() {
  if (reading_.joinable()) reading_.join();
}

void FirstReadsAlongside::Finish(RunTally* tally, std::vector<Status>* reads) {
  reading_.join();
  finished_ = true;
  for (size_t i = 0; i < comparisons_->size(); i++) {
    tally->Read((*comparisons_)[i].collection()).documents += documents_[i];
    reads->push_back(std::move(outcomes_[i]));
  }
}
