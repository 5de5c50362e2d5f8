// A search tree of (value, index) pairs that turns a value into a position among sorted values.
// The rotation bound inserts point norms in ascending order with their ranks as indices and asks
// for the ranks whose norm lies in a window: queryLower(lo) to queryUpper(hi), both inclusive.
//
// The answers are those of the plain binary search tree built by the same insertions (keys equal
// to a node's key go right, so equal keys follow each other in insertion order), but the tree is
// kept height-balanced (AVL): the ascending keys of the rotation bound would otherwise make it a
// chain, with quadratic building time and recursion as deep as the number of keys. A walk of the
// plain tree ends at the null link between the two in-order neighbours of the search position,
// and that link belongs to whichever of them was inserted later (it lies in the subtree of the
// earlier one); the balanced tree keeps every node's insertion number to find that node.
//
// Nodes come from the host allocator. A tree is a pointer to its root; the empty tree is null.
#pragma once

namespace reg::binarytree {

struct payload {
  double value;  // the key
  int index;     // carried with the key
};

struct treeNode {
  payload data;
  treeNode* left;   // keys smaller than data.value
  treeNode* right;  // keys greater than or equal to data.value
  // Balance bookkeeping, not seen by the queries' results.
  int order;   // insertion number: 0 for the first node inserted, then 1, 2, ...
  int height;  // levels of this subtree (1 for a node without children)
  int size;    // nodes of this subtree
  int first;   // smallest insertion number in this subtree
};

// Inserts p into the tree whose root is `node` and returns the new root. A key that is not a
// number is ignored. `node` must be the root of a whole tree; `parent` is not used (pass null).
treeNode* Insert(treeNode* node, payload p, treeNode* parent);

// Releases every node of the tree.
void free_Binarytree(treeNode* node);

// Rank of the first key >= x (the number of keys when there is none), read from the indices as
// the plain tree's walk finds them. 0 for the empty tree.
int queryLower(treeNode* node, double x, treeNode* parent);

// Rank of the last key <= x (-1 when there is none). -1 for the empty tree, so that the window
// queryLower .. queryUpper of an empty tree is empty.
int queryUpper(treeNode* node, double x, treeNode* parent);

// Position of x among the keys: k + 0.5 strictly between ranks k and k + 1, -0.5 below all keys;
// for a key equal to x, the first node with that key gives k + 0.5 for an even rank k and k - 0.5
// for an odd one. -0.5 for the empty tree.
double queryMiddle(treeNode* node, double x, treeNode* parent);

// Prints "index value " for every node in key order, through the host's print function.
void PrintInorder(treeNode* node);

int size_Binarytree(treeNode* node);

// Number of null links: nodes + 1, or 0 for the empty tree.
int count_pointers_Binarytree(treeNode* node);

}  // namespace reg::binarytree
