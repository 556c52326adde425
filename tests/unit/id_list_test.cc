#include "operator/id_list.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The bytes of {"_id": ObjectId} with the 12 bytes of `value`.
std::string ObjectIdDocument(std::string_view value) {
  return std::string("\x16\0\0\0\x07_id\0", 9) + std::string(value) +
         std::string(1, '\0');
}

TEST(IdList, GivesBackEachIdAsHandedOverInOrder) {
  const std::string object_id =
      ObjectIdDocument(std::string_view("\x65\x00\x80\xff\x01\x02"
                                        "abcdef",
                                        12));
  ASSERT_EQ(object_id.size(), 22u);
  std::string other_type = object_id;
  other_type[4] = '\x02';
  std::string unclosed = object_id;
  unclosed.back() = 'x';
  // Lengths on each side of a header byte's 7 bits, none at all, and
  // ObjectId _ids among 22-byte ones that only look alike.
  const std::vector<std::string> ids = {std::string(22, 'o'),
                                        "",
                                        object_id,
                                        std::string(63, 'a'),
                                        std::string(64, 'b'),
                                        std::string(20000, 'c'),
                                        std::string("\0\x80\xff", 3),
                                        other_type,
                                        unclosed,
                                        ObjectIdDocument("zzzzzzzzzzzz")};
  IdList list;
  EXPECT_TRUE(list.empty());
  list.reserve_object_ids(2);
  for (const std::string& id : ids) list.push_back(id);
  EXPECT_EQ(list.size(), ids.size());
  std::vector<std::string> back;
  for (std::string_view id : list) back.emplace_back(id);
  EXPECT_EQ(back, ids);

  IdList moved = std::move(list);
  EXPECT_EQ(moved.size(), ids.size());
  EXPECT_EQ(*moved.begin(), ids[0]);
}

TEST(IdList, EachIteratorRebuildsItsOwnObjectId) {
  IdList list;
  list.push_back(ObjectIdDocument("aaaaaaaaaaaa"));
  list.push_back(ObjectIdDocument("bbbbbbbbbbbb"));
  const IdList::const_iterator first = list.begin();
  const IdList::const_iterator second = std::next(first);
  const std::string_view a = *first;
  const std::string_view b = *second;
  EXPECT_EQ(a, ObjectIdDocument("aaaaaaaaaaaa"));
  EXPECT_EQ(b, ObjectIdDocument("bbbbbbbbbbbb"));
  EXPECT_EQ(std::next(second), list.end());
}

}  // namespace
