/*
 * Checks that LinkedList keeps the order of appending, closes the gap when a node leaves, and
 * refuses a node that is already linked.
 */
#include "base/containers/linked_list.h"

#include <vector>

#include "base/test/check_death.h"
#include "gtest/gtest.h"

namespace base {
namespace {

struct Item : LinkNode<Item> {
  explicit Item(int id) : id(id) {}
  int id;
};

// Stops at the root node, which is not part of an Item, so value() must not be used on it.
std::vector<int> Ids(const LinkedList<Item>& list) {
  std::vector<int> ids;
  for (LinkNode<Item>* node = list.head(); node != list.end();
       node = node->next()) {
    ids.push_back(node->value()->id);
  }
  return ids;
}

TEST(LinkedListTest, AppendsInOrderAndRemovesFromTheMiddle) {
  LinkedList<Item> list;
  EXPECT_TRUE(list.empty());
  Item a(1), b(2), c(3);
  list.Append(&a);
  list.Append(&b);
  list.Append(&c);
  EXPECT_EQ(Ids(list), (std::vector<int>{1, 2, 3}));
  b.RemoveFromList();
  EXPECT_EQ(Ids(list), (std::vector<int>{1, 3}));
  EXPECT_EQ(b.next(), nullptr);
  EXPECT_EQ(b.previous(), nullptr);
  a.RemoveFromList();
  c.RemoveFromList();
  EXPECT_TRUE(list.empty());
}

TEST(LinkedListDeathTest, InsertingALinkedNodeCrashes) {
  LinkedList<Item> list;
  Item a(1);
  list.Append(&a);
  EXPECT_CHECK_DEATH(list.Append(&a));
  // LinkNode has no destructor that unlinks, so the node is taken out before it goes out of scope.
  a.RemoveFromList();
}

}  // namespace
}  // namespace base
