// Feeds arbitrary bytes as the _id of a failure to the run report's
// writer: as the holder document itself, and each element of the bytes
// read as a document (its length header fixed up, as decode_record_fuzz
// does) as an _id of its own. Whatever the _id holds (odd bytes in any
// text, any nesting, any type), the report must be strict JSON.
#include <bson/bson.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "../unit/strict_json.h"
#include "fitted_document.h"
#include "operator/run_report.h"
#include "store/document_id.h"

namespace {

void CheckReportWith(const std::string& id) {
  RunTally tally;
  tally.KeepFailures();
  FailureRecord failure;
  failure.line = "error decoding key claims: no";
  failure.collection = "keys";
  failure.document_id = id;
  failure.source_collection = "keys";
  failure.source_id = id;
  tally.NoteFailure(failure);
  ReportSetting setting;
  setting.version = "1.0.0";
  ReportState state;
  state.state = "finished";
  state.exit_status = 1;
  if (!IsStrictJson(ComposeRunReport(setting, state, &tally))) std::abort();
}

void CheckEachElement(const bson_t& document) {
  bson_iter_t it;
  if (!bson_iter_init(&it, &document)) return;
  for (int i = 0; i < 8 && bson_iter_next(&it); i++) {
    CheckReportWith(DocumentIdFrom(*bson_iter_value(&it)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckReportWith(std::string(reinterpret_cast<const char*>(data), size));

  WithFittedDocument(
      data, size, [](const bson_t& document) { CheckEachElement(document); });
  return 0;
}
