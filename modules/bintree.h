// Unbalanced binary search tree of caller-owned record pointers, ordered by a
// caller's compare function, with its own pointer stack and iterators.
#pragma once

namespace vq {

// One cell of a pointer stack; the stack never owns what `item` points to.
struct StackCell {
  void* item;       // the pushed pointer
  StackCell* next;  // the cell below; null at the bottom
};

// A pointer stack is the pointer to its top cell; null means empty.
using Stack = StackCell*;

// Allocates a cell holding item on top of stack. Ends the process with
// "\nERROR: allocate Push\n" when no memory is left.
void Push(void* item, Stack& stack);
// Returns the top item and frees its cell. An empty stack ends the process
// with "\nERROR: Stack empty, cannot POP.\n".
void* Pop(Stack& stack);
// Frees every cell (never the items) and leaves stack null.
void ClearStack(Stack& stack);

// Orders a record (first: the record being inserted or the key searched
// for) against a stored item (second); the third argument is the caller's
// parameter passed through untouched. Must return exactly -1 (smaller),
// 0 (equal) or 1 (greater); any other value ends the process.
using BintreeCompare = int (*)(const void* record, const void* item,
                               int parameter);

// One stored record; nodes belong to the tree, records to the caller.
struct BintreeNode {
  void* item;          // the caller's record, only ever passed to compare
  BintreeNode* left;   // records that compare smaller
  BintreeNode* right;  // records that compare equal or greater
};

// The tree handle; the caller owns the handle (usually a local).
struct Bintree {
  BintreeNode* root;       // null when empty
  BintreeCompare compare;  // the ordering
  int count;               // number of nodes == number of stored records
};

// A stack of BintreeNode pointers; the iteration functions manage its cells.
using BintreeIterator = Stack;

// Order codes of IterateBintreeWithCallback.
constexpr int PREORDER = 1;   // node, left subtree, right subtree
constexpr int INORDER = 2;    // left subtree, node, right subtree
constexpr int POSTORDER = 3;  // left subtree, right subtree, node

// Called with one record per node; a nonzero result stops the walk.
using BintreeCallback = int (*)(void* record);

// Makes tree empty with the given ordering. No allocation.
void InitBintree(Bintree* tree, BintreeCompare compare);

// Stores record in a new node, also when equal records are stored already
// (an equal record comes after them in order). Ends the process with
// "\nERROR: allocate CreateNode.\n" when no memory is left, and on an
// undefined compare value.
void InsertToBintree(Bintree* tree, void* record, int parameter);
// Stores record unless an equal one is stored: returns null when inserted,
// else the stored equal record (nothing inserted, count unchanged, record
// stays wholly the caller's). Ends the process as InsertToBintree does.
void* InsertToBintreeNoDuplicates(Bintree* tree, void* record, int parameter);

// Returns the stored record equal to key, or null. A miss in a non-empty
// tree prints "ERROR: NOT FOUND\n" to stderr and goes on; an empty tree
// returns null silently. Undefined compare values end the process.
void* FindFromBintree(const Bintree* tree, const void* key, int parameter);

// Removes the node of a record equal to key and returns key itself (not the
// stored record, which stays the caller's), or null when nothing was removed
// (message and failures as FindFromBintree). Records may move between nodes.
void* DeleteNodeFromBintree(Bintree* tree, void* key, int parameter);
// Remove the smallest / greatest node and return its record (now the
// caller's alone); null for an empty tree.
void* DeleteMinimumFromBintree(Bintree* tree);
void* DeleteMaximumFromBintree(Bintree* tree);

// Frees every node (never the records); root null, count 0, compare kept,
// so the tree can be reused at once.
void FreeBintree(Bintree* tree);

// Walks the tree, printing "S " for the root and "L " or "R " per child to
// stderr; returns visited nodes minus count (0 when consistent). The walk
// stops after count + 21 nodes, so a cyclic tree cannot hang it.
int CheckBintree(const Bintree* tree);

// Pre-order iteration: each node before its subtrees, right subtree first.
// Init resets the iterator (clear an unfinished one first); each call
// returns the next record, null at the end (iterator then empty).
void InitPreOrderBintree(const Bintree* tree, BintreeIterator& iterator);
void* PreOrderBintree(BintreeIterator& iterator);
// In-order iteration: the records in ascending order, then null.
void InitInOrderBintree(const Bintree* tree, BintreeIterator& iterator);
void* InOrderBintree(BintreeIterator& iterator);
// Frees the cells of an unfinished iteration; the iterator becomes empty.
void ClearBintreeIterator(BintreeIterator& iterator);
// Any insert, delete or free invalidates an open iterator.

// Calls callback on every record in the given order (PREORDER, INORDER,
// POSTORDER; any other code calls nothing). Returns 0 when the walk is done
// or the tree empty, else the first nonzero callback result, which stops it.
// Recurses once per tree level.
int IterateBintreeWithCallback(const Bintree* tree, int order,
                               BintreeCallback callback);

}  // namespace vq
