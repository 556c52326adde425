#include "migrate/dry_run_writer.h"

void DryRunWriter::Take(const Collection& collection, BsonDocument,
                        std::string_view failure_label) {
  Settle(collection, Status::Ok(), failure_label);
}

void DryRunWriter::Note(std::string joined) { LogJoined(joined); }
