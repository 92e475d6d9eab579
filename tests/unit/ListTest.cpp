// SPDX-License-Identifier: BSD-2-Clause-Patent

#include <gtest/gtest.h>

#include "NtfsList.h"

namespace {

// Checks a typed view over an NTFS_LIST head whose links sit inside the items themselves. Each
// test builds its items on the stack, links them through the view, then compares both the order a
// range-for walk gives, collected by Values, and the raw head and link pointers. Link is not the
// first field, so the view has to convert between link and item addresses by the offset it is
// given.
struct Item {
  UINT8 Pad;
  int Value;
  NTFS_LIST_LINK Link;
};

using ItemList = NtfsListView<Item, offsetof(Item, Link)>;

std::vector<int> Values(const ItemList &List) {
  std::vector<int> Out;
  for (Item *I : List) {
    Out.push_back(+I->Value);
  }
  return Out;
}

TEST(NtfsList, AppendKeepsOrderAndCount) {
  NTFS_LIST Head = {};
  ItemList List(&Head);
  Item A{0, 1, {}}, B{0, 2, {}}, C{0, 3, {}};
  List.Append(&A);
  EXPECT_EQ(+Head.First, &A.Link);
  EXPECT_EQ(+A.Link.Prev, nullptr);
  List.Append(&B);
  List.Append(&C);
  EXPECT_EQ(+Head.Count, 3u);
  EXPECT_EQ(Values(List), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(List.First(), &A);
  EXPECT_EQ(List.Last(), &C);
  EXPECT_EQ(ItemList::Next(&A), &B);
  EXPECT_EQ(ItemList::Prev(&C), &B);
}

TEST(NtfsList, UnlinkFirstMiddleLastAndOnly) {
  NTFS_LIST Head = {};
  ItemList List(&Head);
  Item A{0, 1, {}}, B{0, 2, {}}, C{0, 3, {}};
  List.Append(&A);
  List.Append(&B);
  List.Append(&C);

  List.Unlink(&B);
  EXPECT_EQ(Values(List), (std::vector<int>{1, 3}));
  // Packed fields go through unary + so that no reference binds to them.
  // The unlinked link keeps its own pointers, so a walk can go on from it.
  EXPECT_EQ(+B.Link.Next, &C.Link);
  EXPECT_EQ(+B.Link.Prev, &A.Link);

  List.Unlink(&A);
  EXPECT_EQ(+Head.First, &C.Link);
  EXPECT_EQ(+C.Link.Prev, nullptr);
  List.Unlink(&C);
  EXPECT_EQ(+Head.Count, 0u);
  EXPECT_EQ(+Head.First, nullptr);
  EXPECT_EQ(+Head.Last, nullptr);
}

TEST(NtfsList, MoveToTailAndUnlinkWhileIterating) {
  NTFS_LIST Head = {};
  ItemList List(&Head);
  Item Items[4] = {{0, 1, {}}, {0, 2, {}}, {0, 3, {}}, {0, 4, {}}};
  for (Item &I : Items) {
    List.Append(&I);
  }
  List.MoveToTail(&Items[0]);
  EXPECT_EQ(Values(List), (std::vector<int>{2, 3, 4, 1}));
  // The loop unlinks the very item it stands on, so the iterator must still reach the next one
  // afterwards. Walking 2, 3, 4, 1 drops 2 and 4.
  for (Item *I : List) {
    if (I->Value % 2 == 0) {
      List.Unlink(I);
    }
  }
  EXPECT_EQ(Values(List), (std::vector<int>{3, 1}));
  EXPECT_EQ(+Head.Count, 2u);
}

}  // namespace
