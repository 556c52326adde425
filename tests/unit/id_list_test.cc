#include "operator/id_list.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

TEST(IdList, GivesBackEachIdAsHandedOverInOrder) {
  // Lengths on each side of a length byte's 7 bits, and none at all.
  const std::vector<std::string> ids = {
      std::string(22, 'o'),    "",
      std::string(127, 'a'),   std::string(128, 'b'),
      std::string(20000, 'c'), std::string("\0\x80\xff", 3)};
  IdList list;
  EXPECT_TRUE(list.empty());
  list.reserve(2, 22);
  for (const std::string& id : ids) list.push_back(id);
  EXPECT_EQ(list.size(), ids.size());
  std::vector<std::string> back;
  for (std::string_view id : list) back.emplace_back(id);
  EXPECT_EQ(back, ids);

  IdList moved = std::move(list);
  EXPECT_EQ(moved.size(), ids.size());
  EXPECT_EQ(*moved.begin(), ids[0]);
}

}  // namespace
