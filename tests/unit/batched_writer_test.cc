#include "migrate/batched_writer.h"

#include <bson/bson.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/run_tally.h"
#include "store/database.h"

namespace {

// What the writer sent, as "Collection count" per command, and what each
// document is answered: refused when its name starts with 'x', never sent
// once `lost_after` commands have gone.
std::vector<std::string> sent;
size_t lost_after = SIZE_MAX;

std::vector<InsertOutcome> AnswerByName(const Collection& collection,
                                        DocumentBatch& documents,
                                        CommandSizer*) {
  if (sent.size() >= lost_after) return {};
  sent.push_back(collection.name + " " + std::to_string(documents.size()));
  std::vector<InsertOutcome> outcomes;
  for (size_t i = 0; i < documents.size(); ++i) {
    bson_t document;
    documents.View(i, &document);
    bson_iter_t name;
    const bool refused = bson_iter_init_find(&name, &document, "name") &&
                         bson_iter_utf8(&name, nullptr)[0] == 'x';
    outcomes.push_back(refused ? InsertOutcome{Status::Failure("refused")}
                               : InsertOutcome{});
  }
  return outcomes;
}

const Database kNew{nullptr, "new"};
const Collection kCustomers{&kNew, "Customer"};
const Collection kOrders{&kNew, "Order"};

// Hands over "C name" (a customer), "O name" (an order) or "! text" (a
// line of the migration's own) in order, then flushes.
void HandOver(BatchedWriter& writer, const std::vector<std::string>& items,
              bool flush = true) {
  for (const std::string& item : items) {
    const std::string name = item.substr(2);
    if (item[0] == '!') {
      writer.LogFailure(kCustomers, "", name);
      continue;
    }
    BsonDocument document(BCON_NEW("name", BCON_UTF8(name.c_str())));
    writer.InsertEncoded(item[0] == 'C' ? kCustomers : kOrders, document,
                         item[0] == 'C' ? "customer" : "order");
  }
  if (flush) writer.Flush();
}

std::vector<std::string> LinesOf(const RunTally& tally) {
  std::vector<std::string> lines;
  for (const FailureRecord& failure : tally.failures()) {
    lines.push_back(failure.line);
  }
  return lines;
}

struct Case {
  const char* name;
  size_t batch_size;
  std::vector<std::string> items;
  std::vector<std::string> commands;
  std::vector<std::string> lines;
};

const Case kCases[] = {
    {"customers go out only as a whole batch or at the end",
     2,
     {"C a", "O a", "O a", "O a", "C b", "O b", "O b", "C c", "O c"},
     {"Order 2", "Customer 2", "Order 2", "Order 2", "Customer 1"},
     {}},
    {"a sent order's line waits for the customer handed over before it",
     2,
     {"C xa", "O xa1", "O xa2", "C b", "O xb"},
     {"Order 2", "Customer 2", "Order 1"},
     {"customer refused", "order refused", "order refused", "order refused"}},
    {"a line of the migration's own keeps its place among the outcomes",
     2,
     {"C xa", "O a", "! one", "O xb", "C c", "! two"},
     {"Order 2", "Customer 2"},
     {"customer refused", "one", "order refused", "two"}},
    {"with nothing waiting before it, a line is written at once",
     3,
     {"! first", "C xa", "O b"},
     {"Customer 1", "Order 1"},
     {"first", "customer refused"}},
};

TEST(BatchedWriter, SendsWholeBatchesAndSettlesInHandOverOrder) {
  for (const Case& c : kCases) {
    sent.clear();
    lost_after = SIZE_MAX;
    RunTally tally;
    tally.KeepFailures();
    BatchedWriter writer(&tally, c.batch_size, &AnswerByName);
    HandOver(writer, c.items);
    EXPECT_EQ(sent, c.commands) << c.name;
    EXPECT_EQ(LinesOf(tally), c.lines) << c.name;
    for (const char* name : {"Customer", "Order"}) {
      const WriteTally* write = tally.FindWrite(name);
      ASSERT_NE(write, nullptr) << c.name;
      EXPECT_EQ(write->in_flight, 0u) << c.name << " " << name;
      EXPECT_EQ(write->attempted, write->written + write->failed) << c.name;
    }
    EXPECT_EQ(writer.clean(), c.lines.empty()) << c.name;
  }
}

TEST(BatchedWriter, SentRecordsWaitingForAHeldOneAreCountedInFlight) {
  sent.clear();
  lost_after = SIZE_MAX;
  RunTally tally;
  BatchedWriter writer(&tally, 2, &AnswerByName);
  HandOver(writer, {"C a", "O a", "O a", "O a"}, /*flush=*/false);
  // The first two orders went out; the customer before them is held.
  EXPECT_EQ(sent, std::vector<std::string>{"Order 2"});
  EXPECT_EQ(tally.FindWrite("Order")->in_flight, 2u);
  EXPECT_EQ(tally.FindWrite("Order")->attempted, 0u);
  writer.Flush();
  EXPECT_EQ(tally.FindWrite("Order")->in_flight, 0u);
  EXPECT_EQ(tally.FindWrite("Order")->written, 3u);
  EXPECT_EQ(tally.FindWrite("Customer")->written, 1u);
}

TEST(BatchedWriter, ARareCollectionGoesOutBeforeTheWaitGrowsPastItsBound) {
  sent.clear();
  lost_after = SIZE_MAX;
  RunTally tally;
  const size_t batch = 2;
  BatchedWriter writer(&tally, batch, &AnswerByName);
  std::vector<std::string> items{"C a"};
  // With the customer, as many records as the bound lets wait.
  const size_t orders = BatchedWriter::kWaitingBatches * batch - 1;
  items.insert(items.end(), orders, "O a");
  HandOver(writer, items, /*flush=*/false);
  // Everything fits the bound so far: the customer still waits.
  EXPECT_EQ(tally.FindWrite("Order")->attempted, 0u);
  HandOver(writer, {"O a"}, /*flush=*/false);
  // One record more than the bound: the customer went out early, and
  // everything sent is settled.
  EXPECT_EQ(sent.back(), "Customer 1");
  EXPECT_EQ(tally.FindWrite("Customer")->written, 1u);
  EXPECT_EQ(tally.FindWrite("Order")->written, orders + 1);
  EXPECT_EQ(tally.FindWrite("Order")->in_flight, 0u);
}

TEST(BatchedWriter, RecordsNotSentToALostDeploymentAreNotAttempted) {
  sent.clear();
  lost_after = 1;  // the orders go out; then nothing more does
  RunTally tally;
  tally.KeepFailures();
  BatchedWriter writer(&tally, 2, &AnswerByName);
  HandOver(writer, {"C a", "O xa", "! after", "O b"});
  EXPECT_EQ(sent, std::vector<std::string>{"Order 2"});
  // The customer was never sent: no line, not attempted, and the line
  // of the migration's own after it belongs to what did not happen; the
  // orders' outcomes are told all the same.
  EXPECT_EQ(LinesOf(tally), std::vector<std::string>{"order refused"});
  EXPECT_EQ(tally.FindWrite("Customer")->attempted, 0u);
  EXPECT_EQ(tally.FindWrite("Order")->attempted, 2u);
  EXPECT_EQ(tally.FindWrite("Order")->in_flight, 0u);
}

}  // namespace
