/*
 * Exercises the binary tree of vq/bintree.h, its iterators and the stack Push and Pop work on.
 * Most tests share a fixture that sets up a tree ordered by an integer key, owns the records and
 * frees the tree afterwards; they check returned pointers, counts, node shapes and walk order. One
 * test drives thousands of random edits against a std::multiset. The death tests run calls that
 * must end the program in child processes and match exit status and message, some under a capped
 * address space. Diagnostics go to stderr, so tests capture it either to compare the text or to
 * keep it out of the output.
 */
#include <vq/bintree.h>

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <iterator>
#include <random>
#include <set>
#include <vector>

#include "fixtures.h"

namespace {

using vq::BintreeNode;

// The tree orders records by key alone, since CompareRec does not look at tag; a test can
// therefore store equal keys and still see which record it got back.
struct Rec {
  int key;
  int tag;  // tells equal keys apart
};

// Overwritten by each CompareRec call, so it holds the parameter of the latest comparison only. A
// test reading it must first make a call that compares at least once.
int LastParameter = 0;

// Compares instead of subtracting, which keeps the result to -1, 0 or 1 and cannot overflow for
// keys far apart.
int CompareRec(const void* record, const void* item, int parameter) {
  LastParameter = parameter;
  int a = static_cast<const Rec*>(record)->key;
  int b = static_cast<const Rec*>(item)->key;
  return a < b ? -1 : (a > b ? 1 : 0);
}

// Returns a nonzero parameter as its result, to feed undefined values.
int CompareOrParameter(const void* record, const void* item, int parameter) {
  // With parameter 0 this is an ordinary comparison, so a tree can be filled normally first; a
  // parameter of 2 then makes the next comparison return 2.
  return parameter != 0 ? parameter : CompareRec(record, item, 0);
}

Rec* At(BintreeNode* node) { return static_cast<Rec*>(node->item); }

// A tree over records the fixture owns; records stay put (deque).
class BintreeTest : public testing::Test {
 protected:
  void SetUp() override { vq::InitBintree(&tree, CompareRec); }
  void TearDown() override { vq::FreeBintree(&tree); }

  // Growing a deque at its end leaves existing elements where they are, so the pointers stored in
  // the tree stay valid. Records are numbered in order of creation, which tests rely on when they
  // name records[1] or records[2].
  Rec* Make(int key, int tag = 0) { return &records.emplace_back(Rec{key, tag}); }
  // Inserts in list order, and that order decides the shape: {50, 30, 70} puts 50 at the root with
  // 30 and 70 as its children.
  void Build(std::initializer_list<int> keys) {
    for (int k : keys) vq::InsertToBintree(&tree, Make(k), 0);
  }
  std::vector<int> Keys(const std::vector<Rec*>& recs) {
    std::vector<int> keys;
    for (Rec* r : recs) keys.push_back(r->key);
    return keys;
  }
  // Walks until the iterator hands out null, so a null record could not be told from the end. It
  // also checks that a finished walk leaves the iterator itself null.
  std::vector<Rec*> InOrder() {
    std::vector<Rec*> out;
    vq::BintreeIterator it;
    vq::InitInOrderBintree(&tree, it);
    while (void* r = vq::InOrderBintree(it)) out.push_back(static_cast<Rec*>(r));
    EXPECT_EQ(it, nullptr);
    return out;
  }

  vq::Bintree tree;
  std::deque<Rec> records;
};

TEST_F(BintreeTest, NoDuplicatesHandsBackStoredRecord) {
  for (int k : {5, 3, 8}) EXPECT_EQ(vq::InsertToBintreeNoDuplicates(&tree, Make(k), 0), nullptr);
  // The second record made, the one with key 3.
  Rec* stored = &records[1];
  Rec* twin = Make(3, 1);
  EXPECT_EQ(vq::InsertToBintreeNoDuplicates(&tree, twin, 0), stored);
  EXPECT_EQ(tree.count, 3);
  std::vector<Rec*> order = InOrder();
  EXPECT_EQ(Keys(order), (std::vector<int>{3, 5, 8}));
  for (Rec* r : order) EXPECT_NE(r, twin);
}

TEST_F(BintreeTest, DuplicatesKeepInsertionOrder) {
  vq::InsertToBintree(&tree, Make(4), 0);
  for (int tag = 1; tag <= 3; ++tag) vq::InsertToBintree(&tree, Make(7, tag), 0);
  vq::InsertToBintree(&tree, Make(9), 0);
  // Added after the equal keys and sorting before them, so the three sevens must stay together and
  // in order at positions 2 to 4.
  vq::InsertToBintree(&tree, Make(6), 0);
  EXPECT_EQ(tree.count, 6);
  std::vector<Rec*> order = InOrder();
  ASSERT_EQ(Keys(order), (std::vector<int>{4, 6, 7, 7, 7, 9}));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(order[2 + i]->tag, i + 1);
}

TEST_F(BintreeTest, PassesParameterToCompare) {
  Build({5, 2});
  vq::InsertToBintree(&tree, Make(1), 77);
  EXPECT_EQ(LastParameter, 77);
  Rec key{1, 0};
  // Build made records 0 and 1, so records[2] is the one inserted with 77. The search must return
  // that stored record, not the address of the key.
  EXPECT_EQ(vq::FindFromBintree(&tree, &key, 78), &records[2]);
  EXPECT_EQ(LastParameter, 78);
  EXPECT_EQ(vq::DeleteNodeFromBintree(&tree, &key, 79), &key);
  EXPECT_EQ(LastParameter, 79);
}

TEST_F(BintreeTest, FindAndDeleteReportMissesButGoOn) {
  Rec key{3, 0};
  testing::internal::CaptureStderr();
  EXPECT_EQ(vq::FindFromBintree(&tree, &key, 0), nullptr);
  EXPECT_EQ(vq::DeleteNodeFromBintree(&tree, &key, 0), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // empty tree: silent

  Build({5, 1, 9});
  testing::internal::CaptureStderr();
  EXPECT_EQ(vq::FindFromBintree(&tree, &key, 0), nullptr);
  EXPECT_EQ(vq::DeleteNodeFromBintree(&tree, &key, 0), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: NOT FOUND\nERROR: NOT FOUND\n");
  EXPECT_EQ(tree.count, 3);
  key.key = 9;
  // A miss must leave the tree usable: the record with key 9, the third built, is still found.
  EXPECT_EQ(vq::FindFromBintree(&tree, &key, 0), &records[2]);
}

TEST_F(BintreeTest, DeleteReturnsTheKeyNotTheRecord) {
  Build({6});
  Rec key{6, 0};
  EXPECT_EQ(vq::DeleteNodeFromBintree(&tree, &key, 0), &key);
  EXPECT_EQ(tree.root, nullptr);
  EXPECT_EQ(tree.count, 0);
  EXPECT_EQ(records[0].key, 6);  // the record is left alone
}

// Node shapes after deleting the root 50 of two trees with two children.
TEST_F(BintreeTest, DeleteWithTwoChildrenReplacesByPredecessor) {
  // The predecessor of 50 is 30 itself, the left child. Its node becomes the root, keeps 20 on its
  // left and takes over 70 on its right.
  Build({50, 30, 70, 20});  // 30 has no right child: it moves up
  BintreeNode* thirty = tree.root->left;
  Rec key{50, 0};
  vq::DeleteNodeFromBintree(&tree, &key, 0);
  EXPECT_EQ(tree.root, thirty);
  EXPECT_EQ(At(tree.root->left)->key, 20);
  EXPECT_EQ(At(tree.root->right)->key, 70);
  vq::FreeBintree(&tree);

  // Here the predecessor 40 lies deeper, as the right child of 30. Its record moves into the root
  // node, and 35 becomes the right child of 30.
  Build({50, 30, 70, 20, 40, 35});  // the root node stays, with 40's record
  BintreeNode* root = tree.root;
  vq::DeleteNodeFromBintree(&tree, &key, 0);
  EXPECT_EQ(tree.root, root);
  EXPECT_EQ(At(root)->key, 40);
  EXPECT_EQ(At(root->left->right)->key, 35);  // 40's left child took its place
  EXPECT_EQ(Keys(InOrder()), (std::vector<int>{20, 30, 35, 40, 70}));
  EXPECT_EQ(tree.count, 5);
}

TEST_F(BintreeTest, DeleteMinimumAndMaximumWithSubtrees) {
  // The minimum 20 has no left child but a right subtree of 30, 25 and 35, so its successor is 25.
  // The maximum 80 mirrors this with 70, 75 and 65, and its predecessor is 75.
  Build({50, 20, 80, 30, 25, 35, 70, 75, 65});
  std::vector<int> keys = Keys(InOrder());
  BintreeNode* minNode = tree.root->left;
  Rec* r = static_cast<Rec*>(vq::DeleteMinimumFromBintree(&tree));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->key, 20);
  EXPECT_EQ(At(minNode)->key, 25);  // the node kept its place, successor's record
  keys.erase(keys.begin());
  EXPECT_EQ(Keys(InOrder()), keys);

  BintreeNode* maxNode = tree.root->right;
  r = static_cast<Rec*>(vq::DeleteMaximumFromBintree(&tree));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->key, 80);
  EXPECT_EQ(At(maxNode)->key, 75);
  keys.pop_back();
  EXPECT_EQ(Keys(InOrder()), keys);
  EXPECT_EQ(tree.count, 7);
  // CheckBintree writes its trace to stderr; the text is captured and dropped because only the
  // result matters here.
  testing::internal::CaptureStderr();
  EXPECT_EQ(vq::CheckBintree(&tree), 0);
  testing::internal::GetCapturedStderr();
}

TEST_F(BintreeTest, DeleteMinimumAndMaximumAtTheRoot) {
  EXPECT_EQ(vq::DeleteMinimumFromBintree(&tree), nullptr);
  EXPECT_EQ(vq::DeleteMaximumFromBintree(&tree), nullptr);
  Build({5, 8, 2});
  vq::DeleteMinimumFromBintree(&tree);
  // With 2 gone, 5 is both the minimum and the root, so the root pointer itself must change to its
  // right child 8.
  ASSERT_EQ(static_cast<Rec*>(vq::DeleteMinimumFromBintree(&tree))->key, 5);  // root
  EXPECT_EQ(At(tree.root)->key, 8);
  ASSERT_EQ(static_cast<Rec*>(vq::DeleteMaximumFromBintree(&tree))->key, 8);
  EXPECT_EQ(tree.root, nullptr);
  EXPECT_EQ(tree.count, 0);
}

std::vector<int> Visited;
// Returning 0 asks the walk to go on, so this callback sees the whole tree.
int Collect(void* record) {
  Visited.push_back(static_cast<Rec*>(record)->key);
  return 0;
}
// A nonzero result stops the walk and becomes the result of the iteration. The record is noted
// before the test, so 6 itself appears in Visited.
int StopAtSix(void* record) {
  Visited.push_back(static_cast<Rec*>(record)->key);
  return static_cast<Rec*>(record)->key == 6 ? 66 : 0;
}

TEST_F(BintreeTest, WalksInEveryOrder) {
  Build({4, 2, 6, 1, 3, 5, 7});
  std::vector<Rec*> pre;
  vq::BintreeIterator it;
  vq::InitPreOrderBintree(&tree, it);
  while (void* r = vq::PreOrderBintree(it)) pre.push_back(static_cast<Rec*>(r));
  EXPECT_EQ(it, nullptr);
  // The iterator goes right before left, unlike the callback walk below, whose PREORDER gives 4,
  // 2, 1, 3, 6, 5, 7 for the same tree.
  EXPECT_EQ(Keys(pre), (std::vector<int>{4, 6, 7, 5, 2, 3, 1}));  // right first

  struct Case {
    int order;
    std::vector<int> keys;
  };
  // The last two orders, 0 and 4, name no walk: the callback must not be called and the result is
  // still 0.
  const Case cases[] = {
      {vq::PREORDER, {4, 2, 1, 3, 6, 5, 7}},
      {vq::INORDER, {1, 2, 3, 4, 5, 6, 7}},
      {vq::POSTORDER, {1, 3, 2, 5, 7, 6, 4}},
      {0, {}},
      {4, {}},
  };
  for (const Case& c : cases) {
    Visited.clear();
    EXPECT_EQ(vq::IterateBintreeWithCallback(&tree, c.order, Collect), 0);
    EXPECT_EQ(Visited, c.keys) << "order " << c.order;
  }
  Visited.clear();
  EXPECT_EQ(vq::IterateBintreeWithCallback(&tree, vq::INORDER, StopAtSix), 66);
  EXPECT_EQ(Visited, (std::vector<int>{1, 2, 3, 4, 5, 6}));
}

TEST_F(BintreeTest, IteratorsEndCleanly) {
  vq::BintreeIterator it = nullptr;
  vq::InitInOrderBintree(&tree, it);
  EXPECT_EQ(vq::InOrderBintree(it), nullptr);
  vq::InitPreOrderBintree(&tree, it);
  EXPECT_EQ(vq::PreOrderBintree(it), nullptr);
  Visited.clear();
  EXPECT_EQ(vq::IterateBintreeWithCallback(&tree, vq::INORDER, StopAtSix), 0);
  EXPECT_TRUE(Visited.empty());

  Build({2, 1, 3});
  vq::InitInOrderBintree(&tree, it);
  for (int k = 1; k <= 3; ++k) EXPECT_EQ(static_cast<Rec*>(vq::InOrderBintree(it))->key, k);
  EXPECT_EQ(vq::InOrderBintree(it), nullptr);
  EXPECT_EQ(it, nullptr);
  // Asking again after the end is allowed and gives null once more.
  EXPECT_EQ(vq::InOrderBintree(it), nullptr);

  vq::InitInOrderBintree(&tree, it);
  // One step leaves the walk unfinished, so the iterator still holds state that
  // ClearBintreeIterator has to drop.
  vq::InOrderBintree(it);
  EXPECT_NE(it, nullptr);
  vq::ClearBintreeIterator(it);
  EXPECT_EQ(it, nullptr);
}

TEST_F(BintreeTest, CheckTracesTheWalk) {
  EXPECT_EQ(vq::CheckBintree(&tree), 0);
  Build({50, 30, 70, 20, 40});
  testing::internal::CaptureStderr();
  EXPECT_EQ(vq::CheckBintree(&tree), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "S L R L R ");

  // The result is the nodes met minus the count: five nodes against a count of 2 give 3.
  tree.count = 2;
  testing::internal::CaptureStderr();
  EXPECT_EQ(vq::CheckBintree(&tree), 3);
  // A cycle: the walk gives up after count + 21 nodes.
  BintreeNode* leaf = tree.root->right;
  leaf->left = tree.root;
  // With the count still 2, the walk stops at 2 + 21 = 23 nodes, and 23 - 2 = 21 is returned.
  EXPECT_EQ(vq::CheckBintree(&tree), 21);
  testing::internal::GetCapturedStderr();
  // The cycle must be broken and the count restored before the tree is freed and used again.
  leaf->left = nullptr;
  tree.count = 5;

  vq::BintreeCompare compare = tree.compare;
  vq::FreeBintree(&tree);
  EXPECT_EQ(tree.root, nullptr);
  EXPECT_EQ(tree.count, 0);
  // The comparison function survives the free, which is why the Build below needs no new
  // InitBintree.
  EXPECT_EQ(tree.compare, compare);
  tree.count = 3;  // an empty tree with a wrong count
  EXPECT_EQ(vq::CheckBintree(&tree), -3);
  tree.count = 0;
  Build({1, 0});  // usable again after the free
  EXPECT_EQ(Keys(InOrder()), (std::vector<int>{0, 1}));
}

// Random inserts and deletes of every kind against std::multiset; after every
// step the tree checks out and walks in the reference's order.
TEST_F(BintreeTest, MatchesOrderedReferenceThroughRandomEdits) {
  // The fixed seed gives the same edits on each run, so a failing step number can be reproduced.
  std::mt19937 rng(12345);
  std::multiset<int> reference;
  std::multiset<Rec*> live;  // the record pointers the tree must hold
  testing::internal::CaptureStderr();  // traces and misses
  for (int step = 0; step < 6000; ++step) {
    // Only 60 different keys over 6000 steps make duplicates and repeated hits common.
    int key = static_cast<int>(rng() % 60);
    // Below 20 records, 0 to 5 insert. From 20 on, 0 to 2 insert, 3 and 4 insert without
    // duplicates, and 5 to 7 delete by key. At either size 6 and 7 delete by key, 8 takes the
    // minimum and 9 the maximum.
    unsigned op = rng() % 10;
    // Grow while small, then hold the size steady.
    if (op < 3 || (reference.size() < 20 && op < 6)) {
      Rec* r = Make(key, step);
      vq::InsertToBintree(&tree, r, 0);
      reference.insert(key);
      live.insert(r);
    } else if (op < 5) {
      Rec* r = Make(key, step);
      Rec* stored = static_cast<Rec*>(vq::InsertToBintreeNoDuplicates(&tree, r, 0));
      if (reference.count(key) != 0) {
        ASSERT_NE(stored, nullptr);
        ASSERT_EQ(stored->key, key);
        ASSERT_EQ(live.count(stored), 1u);
      } else {
        ASSERT_EQ(stored, nullptr);
        reference.insert(key);
        live.insert(r);
      }
    } else if (op < 8) {
      Rec probe{key, -1};
      // Deleting returns the probe, not the record removed, so the search beforehand tells which
      // of several equal records should go. If the two calls picked different ones, the comparison
      // with live at the end of the step would fail.
      Rec* stored = static_cast<Rec*>(vq::FindFromBintree(&tree, &probe, 0));
      void* removed = vq::DeleteNodeFromBintree(&tree, &probe, 0);
      if (reference.count(key) != 0) {
        ASSERT_NE(stored, nullptr);
        ASSERT_EQ(removed, &probe);
        // Erasing through an iterator removes one copy; erasing by key would remove all equal
        // ones.
        reference.erase(reference.find(key));
        ASSERT_EQ(live.count(stored), 1u);
        live.erase(live.find(stored));
      } else {
        ASSERT_EQ(stored, nullptr);
        ASSERT_EQ(removed, nullptr);
      }
    } else {
      bool minimum = op == 8;
      Rec* r = static_cast<Rec*>(minimum ? vq::DeleteMinimumFromBintree(&tree)
                                         : vq::DeleteMaximumFromBintree(&tree));
      if (reference.empty()) {
        ASSERT_EQ(r, nullptr);
      } else {
        ASSERT_NE(r, nullptr);
        auto it = minimum ? reference.begin() : std::prev(reference.end());
        ASSERT_EQ(r->key, *it);
        reference.erase(it);
        ASSERT_EQ(live.count(r), 1u);
        live.erase(live.find(r));
      }
    }
    ASSERT_EQ(vq::CheckBintree(&tree), 0) << "step " << step;
    ASSERT_EQ(tree.count, static_cast<int>(reference.size()));
    std::vector<Rec*> order = InOrder();
    ASSERT_EQ(Keys(order), std::vector<int>(reference.begin(), reference.end())) << "step " << step;
    // Equal keys could hide a lost or swapped record, so the pointers are compared too, as
    // multisets because their order by address means nothing.
    ASSERT_EQ(std::multiset<Rec*>(order.begin(), order.end()), live) << "step " << step;
  }
  testing::internal::GetCapturedStderr();
}

TEST(BintreeDeathTest, PopOfEmptyStackEndsTheProgram) {
  vq::Stack stack = nullptr;
  // EXPECT_EXIT runs the call in a child process, so the test itself lives on. A status keeps only
  // its low 8 bits, so -1 would also arrive as 255.
  EXPECT_EXIT(vq::Pop(stack), testing::ExitedWithCode(255),
              "^\nERROR: Stack empty, cannot POP\\.\n$");
}

TEST(BintreeDeathTest, UndefinedCompareValueEndsTheProgram) {
  struct Case {
    const char* name;
    void (*call)(vq::Bintree*, Rec*, int);
    const char* message;
  };
  const Case cases[] = {
      {"insert", [](vq::Bintree* t, Rec* r, int p) { vq::InsertToBintree(t, r, p); },
       "^ERROR: InsertToBintree undefined compare value\\.\n$"},
      {"insert once",
       [](vq::Bintree* t, Rec* r, int p) { vq::InsertToBintreeNoDuplicates(t, r, p); },
       "^ERROR: InsertToBintree undefined compare value\\.\n$"},
      {"find", [](vq::Bintree* t, Rec* r, int p) { vq::FindFromBintree(t, r, p); },
       "^ERROR: SearchNodeAndFather undefined compare value\\.\n$"},
      {"delete", [](vq::Bintree* t, Rec* r, int p) { vq::DeleteNodeFromBintree(t, r, p); },
       "^ERROR: SearchNodeAndFather undefined compare value\\.\n$"},
  };
  Rec stored{1, 0}, probe{2, 0};
  vq::Bintree tree;
  vq::InitBintree(&tree, CompareOrParameter);
  // The tree needs one record, since inserting into or searching an empty one has nothing to
  // compare; parameter 0 keeps this insertion valid.
  vq::InsertToBintree(&tree, &stored, 0);
  for (const Case& c : cases) {
    // One value on each side of zero, both outside -1, 0 and 1, so a mere test of the sign would
    // not pass.
    for (int bad : {2, -2}) {
      EXPECT_EXIT(c.call(&tree, &probe, bad), testing::ExitedWithCode(255), c.message)
          << c.name << " " << bad;
    }
  }
  vq::FreeBintree(&tree);
}

// Caps the address space a little above what the process uses now.
void LimitMemory() {
  // The first number in statm is the program's total size in pages. If it cannot be read, 0 leaves
  // a cap of 16 MiB alone.
  long pages = 0;
  if (FILE* f = fopen("/proc/self/statm", "r")) {
    if (fscanf(f, "%ld", &pages) != 1) pages = 0;
    fclose(f);
  }
  // Counts 4096 bytes a page and adds 16 MiB: 50000 pages give 204800000 + 16777216 = 221577216
  // bytes. It is called inside EXPECT_EXIT, so only the child process is capped.
  fixtures::LimitAddressSpace(static_cast<rlim_t>(pages) * 4096 + (16 << 20));
}

// Orders the pointer values themselves and reads nothing through them, because the records of the
// memory test are made-up addresses.
int CompareAddress(const void* record, const void* item, int) {
  auto a = reinterpret_cast<std::uintptr_t>(record);
  auto b = reinterpret_cast<std::uintptr_t>(item);
  return a < b ? -1 : (a > b ? 1 : 0);
}

TEST(BintreeDeathTest, ExhaustedMemoryEndsTheProgram) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator reports exhaustion itself";
#endif
  EXPECT_EXIT(
      {
        LimitMemory();
        vq::Bintree tree;
        vq::InitBintree(&tree, CompareAddress);
        // Bit-reversed counters keep the tree shallow; records are never read.
        for (std::uint32_t i = 1;; ++i) {
          // Counters 1, 2, 3 become 0x80000000, 0x40000000 and 0xC0000000: a root, then its left
          // and right child. Rising values would form one long chain, and each insertion would
          // have to walk all of it.
          std::uint32_t r = 0;
          for (int b = 0; b < 32; ++b) r |= ((i >> b) & 1u) << (31 - b);
          vq::InsertToBintree(&tree, reinterpret_cast<void*>(static_cast<std::uintptr_t>(r)), 0);
        }
      },
      testing::ExitedWithCode(255), "^\nERROR: allocate CreateNode\\.\n$");
  // Pushing a null pointer still takes memory for each entry, so the endless loop ends when an
  // allocation fails.
  EXPECT_EXIT(
      {
        LimitMemory();
        vq::Stack stack = nullptr;
        for (;;) vq::Push(nullptr, stack);
      },
      testing::ExitedWithCode(255), "^\nERROR: allocate Push\n$");
}

}  // namespace
