// Binary search tree of caller-owned records with its pointer stack.
#include <vq/bintree.h>

#include <cassert>
#include <memory>
#include <new>

#include <vq/interfc.h>

namespace vq {

namespace {

// Nodes and cells come from plain allocators: one small block each, with no
// per-node bookkeeping beyond the three pointers.
StackCell* CreateCell(void* item, StackCell* next) {
  try {
    StackCell* cell = std::allocator<StackCell>().allocate(1);
    return std::construct_at(cell, StackCell{item, next});
  } catch (const std::bad_alloc&) {
    ExitOutOfMemory("\nERROR: allocate Push\n");
  }
}

void FreeCell(StackCell* cell) { std::allocator<StackCell>().deallocate(cell, 1); }

BintreeNode* CreateNode(void* item) {
  try {
    BintreeNode* node = std::allocator<BintreeNode>().allocate(1);
    return std::construct_at(node, BintreeNode{item, nullptr, nullptr});
  } catch (const std::bad_alloc&) {
    ExitOutOfMemory("\nERROR: allocate CreateNode.\n");
  }
}

void FreeNode(BintreeNode* node) { std::allocator<BintreeNode>().deallocate(node, 1); }

void PushNode(BintreeNode* node, Stack& stack) { Push(node, stack); }

BintreeNode* PopNode(Stack& stack) { return static_cast<BintreeNode*>(Pop(stack)); }

// Returns the compare result, ending the process on anything but -1, 0, 1;
// `operation` names the caller in the message.
int Compare(const Bintree* tree, const void* record, const void* item, int parameter,
            const char* operation) {
  int result = tree->compare(record, item, parameter);
  if (result < -1 || result > 1) {
    ErrorMessage("ERROR: %s undefined compare value.\n", operation);
    ExitProcessing(-1);
  }
  return result;
}

// Descends from the root to the node equal to key; father is set to its
// parent (null at the root). Returns null when the descent meets a null child.
BintreeNode* SearchNodeAndFather(const Bintree* tree, const void* key, int parameter,
                                 BintreeNode*& father) {
  father = nullptr;
  BintreeNode* node = tree->root;
  while (node != nullptr) {
    int result = Compare(tree, key, node->item, parameter, "SearchNodeAndFather");
    if (result == 0) return node;
    father = node;
    node = result < 0 ? node->left : node->right;
  }
  return nullptr;
}

// The search of find and delete: an empty tree yields null quietly, a key
// the tree lacks is reported.
BintreeNode* LookUp(const Bintree* tree, const void* key, int parameter, BintreeNode*& father) {
  father = nullptr;
  if (tree->root == nullptr) return nullptr;
  BintreeNode* node = SearchNodeAndFather(tree, key, parameter, father);
  if (node == nullptr) ErrorMessage("ERROR: NOT FOUND\n");
  return node;
}

// The child pointer of father (or the root pointer) that holds node.
BintreeNode*& LinkTo(Bintree* tree, BintreeNode* father, BintreeNode* node) {
  if (father == nullptr) return tree->root;
  return father->left == node ? father->left : father->right;
}

// A direction through the tree: the child toward one end of the order, and
// the opposite child. Minimum and maximum are the same operations mirrored.
using Child = BintreeNode* BintreeNode::*;

// Removes target, which has no child on the `toward` side, from below father.
// When target has a subtree on the `away` side it stays in place and takes
// the record nearest to it there (successor or predecessor), and that
// record's node is unlinked instead.
void DeleteEndNode(BintreeNode* father, BintreeNode* target, Child toward, Child away) {
  assert(target != NULL);
  assert(target->*toward == NULL);
  assert(father != NULL);
  assert(father->left == target || father->right == target);
  if (target->*away != nullptr) {
    BintreeNode* parent = target;
    BintreeNode* s = target->*away;
    while (s->*toward != nullptr) {
      parent = s;
      s = s->*toward;
    }
    target->item = s->item;
    if (parent == target) {
      target->*away = s->*away;
    } else {
      parent->*toward = s->*away;
    }
    FreeNode(s);
  } else {
    (father->left == target ? father->left : father->right) = target->*toward;
    FreeNode(target);
  }
}

void DeleteMinimumBintreeNode(BintreeNode* father, BintreeNode* target) {
  DeleteEndNode(father, target, &BintreeNode::left, &BintreeNode::right);
}

void DeleteMaximumBintreeNode(BintreeNode* father, BintreeNode* target) {
  DeleteEndNode(father, target, &BintreeNode::right, &BintreeNode::left);
}

// Removes the node at the `toward` end of the order and returns its record.
void* DeleteEnd(Bintree* tree, Child toward, Child away,
                void (*removeBelowFather)(BintreeNode*, BintreeNode*)) {
  if (tree->root == nullptr) return nullptr;
  BintreeNode* father = nullptr;
  BintreeNode* m = tree->root;
  while (m->*toward != nullptr) {
    father = m;
    m = m->*toward;
  }
  void* record = m->item;
  if (father == nullptr) {
    tree->root = m->*away;
    FreeNode(m);
  } else {
    removeBelowFather(father, m);
  }
  tree->count--;
  return record;
}

int IterateWithCallback(const BintreeNode* node, int order, BintreeCallback callback) {
  int result = 0;
  if (order == PREORDER) result = callback(node->item);
  if (node->left != nullptr && result == 0)
    result = IterateWithCallback(node->left, order, callback);
  if (order == INORDER && result == 0) result = callback(node->item);
  if (node->right != nullptr && result == 0)
    result = IterateWithCallback(node->right, order, callback);
  if (order == POSTORDER && result == 0) result = callback(node->item);
  return result;
}

void PushLeftSpine(BintreeNode* node, BintreeIterator& iterator) {
  for (; node != nullptr; node = node->left) PushNode(node, iterator);
}

// Shared by both inserts: attaches a new node where the descent ends.
// Equal records go right, or end the insertion when duplicates are refused.
void* Insert(Bintree* tree, void* record, int parameter, bool duplicates) {
  BintreeNode** link = &tree->root;
  while (*link != nullptr) {
    BintreeNode* node = *link;
    int result = Compare(tree, record, node->item, parameter, "InsertToBintree");
    if (result == 0 && !duplicates) return node->item;
    link = result < 0 ? &node->left : &node->right;
  }
  *link = CreateNode(record);
  tree->count++;
  return nullptr;
}

}  // namespace

void Push(void* item, Stack& stack) { stack = CreateCell(item, stack); }

void* Pop(Stack& stack) {
  if (stack == nullptr) {
    ErrorMessage("\nERROR: Stack empty, cannot POP.\n");
    ExitProcessing(-1);
  }
  StackCell* top = stack;
  void* item = top->item;
  stack = top->next;
  FreeCell(top);
  return item;
}

void ClearStack(Stack& stack) {
  while (stack != nullptr) {
    StackCell* top = stack;
    stack = top->next;
    FreeCell(top);
  }
}

void InitBintree(Bintree* tree, BintreeCompare compare) {
  tree->root = nullptr;
  tree->compare = compare;
  tree->count = 0;
}

void InsertToBintree(Bintree* tree, void* record, int parameter) {
  Insert(tree, record, parameter, true);
}

void* InsertToBintreeNoDuplicates(Bintree* tree, void* record, int parameter) {
  return Insert(tree, record, parameter, false);
}

void* FindFromBintree(const Bintree* tree, const void* key, int parameter) {
  BintreeNode* father = nullptr;
  BintreeNode* node = LookUp(tree, key, parameter, father);
  return node != nullptr ? node->item : nullptr;
}

void* DeleteNodeFromBintree(Bintree* tree, void* key, int parameter) {
  BintreeNode* father = nullptr;
  BintreeNode* node = LookUp(tree, key, parameter, father);
  if (node == nullptr) return nullptr;
  BintreeNode*& link = LinkTo(tree, father, node);
  if (node->left == nullptr) {
    link = node->right;
    FreeNode(node);
  } else {
    BintreeNode* parent = node;
    BintreeNode* t = node->left;
    while (t->right != nullptr) {
      parent = t;
      t = t->right;
    }
    if (t == node->left) {
      t->right = node->right;
      link = t;
      FreeNode(node);
    } else {
      node->item = t->item;
      DeleteMaximumBintreeNode(parent, t);
    }
  }
  tree->count--;
  return key;
}

void* DeleteMinimumFromBintree(Bintree* tree) {
  return DeleteEnd(tree, &BintreeNode::left, &BintreeNode::right, DeleteMinimumBintreeNode);
}

void* DeleteMaximumFromBintree(Bintree* tree) {
  return DeleteEnd(tree, &BintreeNode::right, &BintreeNode::left, DeleteMaximumBintreeNode);
}

void FreeBintree(Bintree* tree) {
  // Rotates each left child up until the node in hand has none, then frees
  // it and goes right: no stack, so freeing never allocates and cannot fail
  // half-way (a failure caught by an error handler would leave a tree whose
  // root points at freed nodes).
  BintreeNode* node = tree->root;
  while (node != nullptr) {
    if (node->left != nullptr) {
      BintreeNode* left = node->left;
      node->left = left->right;
      left->right = node;
      node = left;
    } else {
      BintreeNode* right = node->right;
      FreeNode(node);
      node = right;
    }
  }
  tree->root = nullptr;
  tree->count = 0;
}

int CheckBintree(const Bintree* tree) {
  if (tree->root == nullptr) return 0 - tree->count;
  Stack stack = nullptr;
  // The cells are freed also when a failure unwinds the walk.
  struct Cells {
    Stack& stack;
    ~Cells() { ClearStack(stack); }
  } cells{stack};
  PushNode(tree->root, stack);
  ErrorMessage("S ");
  int visited = 0;
  while (stack != nullptr) {
    BintreeNode* node = PopNode(stack);
    if (node->left != nullptr) {
      PushNode(node->left, stack);
      ErrorMessage("L ");
    }
    if (node->right != nullptr) {
      PushNode(node->right, stack);
      ErrorMessage("R ");
    }
    // A cycle or a wrong count would otherwise keep the walk going forever.
    if (++visited > tree->count + 20) break;
  }
  ClearStack(stack);
  return visited - tree->count;
}

// The iterators start from an empty stack; an empty tree pushes nothing, so
// the first call returns null.
void InitPreOrderBintree(const Bintree* tree, BintreeIterator& iterator) {
  iterator = nullptr;
  if (tree->root != nullptr) PushNode(tree->root, iterator);
}

void* PreOrderBintree(BintreeIterator& iterator) {
  if (iterator == nullptr) return nullptr;
  BintreeNode* node = PopNode(iterator);
  if (node->left != nullptr) PushNode(node->left, iterator);
  if (node->right != nullptr) PushNode(node->right, iterator);
  return node->item;
}

void InitInOrderBintree(const Bintree* tree, BintreeIterator& iterator) {
  iterator = nullptr;
  PushLeftSpine(tree->root, iterator);
}

void* InOrderBintree(BintreeIterator& iterator) {
  if (iterator == nullptr) return nullptr;
  BintreeNode* node = PopNode(iterator);
  PushLeftSpine(node->right, iterator);
  return node->item;
}

void ClearBintreeIterator(BintreeIterator& iterator) { ClearStack(iterator); }

int IterateBintreeWithCallback(const Bintree* tree, int order, BintreeCallback callback) {
  if (tree->root == nullptr) return 0;
  assert(callback != nullptr || order < PREORDER || order > POSTORDER);
  return IterateWithCallback(tree->root, order, callback);
}

}  // namespace vq
