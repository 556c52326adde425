#include "migrate/orders.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Case {
  const char* name;
  std::vector<std::string> nitro_types;
  const char* joined;
};

const Case kCases[] = {
    {"no delivery entries give the empty text", {}, ""},
    {"one entry is kept unchanged", {"Nitro Boost"}, "Nitro Boost"},
    {"neighbours are separated by one semicolon", {"A", "B"}, "A;B"},
    {"an empty entry still takes its place", {"", "A"}, ";A"},
    {"empty entries on both ends", {"", "", ""}, ";;"},
    {"a semicolon inside an entry is copied", {"a;b", "c"}, "a;b;c"},
};

TEST(JoinNitroTypes, JoinsEveryEntryInOrder) {
  for (const Case& c : kCases) {
    OrderModelOld order;
    for (const std::string& type : c.nitro_types) {
      order.Filled.Info.push_back(OrderModelOld::DeliveryEntry{type});
    }
    EXPECT_EQ(JoinNitroTypes(order), c.joined) << c.name;
  }
}

}  // namespace
