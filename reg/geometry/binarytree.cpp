#include "reg/geometry/binarytree.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "reg/core/host.h"
#include "reg/core/output.h"

namespace reg::binarytree {

namespace {

// Nodes are ordered by (value, insertion number): the in-order sequence of the plain tree built
// by the same insertions, where an equal key goes right of the keys inserted before it. All
// recursion below is bounded by the height, at most about 1.44·log2(n + 2).

int heightOf(const treeNode* n) {
  return n ? n->height : 0;
}
int sizeOf(const treeNode* n) {
  return n ? n->size : 0;
}

void refresh(treeNode* n) {
  n->height = 1 + std::max(heightOf(n->left), heightOf(n->right));
  n->size = 1 + sizeOf(n->left) + sizeOf(n->right);
  n->first = n->order;
  if (n->left) n->first = std::min(n->first, n->left->first);
  if (n->right) n->first = std::min(n->first, n->right->first);
}

treeNode* rotateLeft(treeNode* n) {
  treeNode* r = n->right;
  n->right = r->left;
  r->left = n;
  refresh(n);
  refresh(r);
  return r;
}

treeNode* rotateRight(treeNode* n) {
  treeNode* l = n->left;
  n->left = l->right;
  l->right = n;
  refresh(n);
  refresh(l);
  return l;
}

treeNode* rebalance(treeNode* n) {
  refresh(n);
  const int balance = heightOf(n->right) - heightOf(n->left);
  if (balance > 1) {
    if (heightOf(n->right->left) > heightOf(n->right->right)) n->right = rotateRight(n->right);
    return rotateLeft(n);
  }
  if (balance < -1) {
    if (heightOf(n->left->right) > heightOf(n->left->left)) n->left = rotateLeft(n->left);
    return rotateRight(n);
  }
  return n;
}

// The new node's insertion number exceeds every other, so it goes right of equal keys, and no
// smallest insertion number on its path changes. Only the sizes change all the way up; heights
// (and with them the children, which a rebalance reads) are looked at only while the subtree
// below has grown taller, which AVL insertion stops after O(1) levels on average.
treeNode* insertNode(treeNode* node, const payload& p, int order, bool& taller) {
  if (node == nullptr) {
    treeNode* n = host::allocateArray<treeNode>(1);
    n->data = p;
    n->left = nullptr;
    n->right = nullptr;
    n->order = order;
    refresh(n);
    taller = true;
    return n;
  }
  ++node->size;
  if (p.value >= node->data.value) {
    node->right = insertNode(node->right, p, order, taller);
  } else {
    node->left = insertNode(node->left, p, order, taller);
  }
  if (!taller) return node;
  const int before = node->height;
  treeNode* top = rebalance(node);
  taller = top->height > before;
  return top;
}

// The node at which the plain tree's walk steps off the tree, for a walk that goes right exactly
// at the nodes where goRight(key) holds (a prefix of the key order). The walk ends between the
// last node of that prefix and the first node after it; of those two in-order neighbours, the
// one inserted later hangs below the other, and its null link is where the walk ends.
template <class GoRight>
const treeNode* lastVisited(const treeNode* node, GoRight goRight, const treeNode** after) {
  const treeNode* before = nullptr;
  *after = nullptr;
  while (node != nullptr) {
    if (goRight(node->data.value)) {
      before = node;
      node = node->right;
    } else {
      *after = node;
      node = node->left;
    }
  }
  if (before == nullptr) return *after;
  if (*after == nullptr) return before;
  return before->order > (*after)->order ? before : *after;
}

// The plain tree's root: the first node inserted.
const treeNode* firstInserted(const treeNode* node) {
  while (node->order != node->first) {
    node = node->left != nullptr && node->left->first == node->first ? node->left : node->right;
  }
  return node;
}

// A walk that stops at a node: k + 0.5 for an even rank k, k - 0.5 for an odd one (fmod keeps the
// sign, so a negative odd index does not count as odd).
double stopAt(const treeNode* n) {
  return std::fmod(n->data.index, 2.0) == 1.0 ? n->data.index - 0.5 : n->data.index + 0.5;
}

}  // namespace

treeNode* Insert(treeNode* node, payload p, treeNode* /*parent*/) {
  if (std::isnan(p.value)) return node;
  bool taller = false;
  return insertNode(node, p, sizeOf(node), taller);
}

void free_Binarytree(treeNode* node) {
  if (node == nullptr) return;
  free_Binarytree(node->left);
  free_Binarytree(node->right);
  host::release(node);
}

int queryLower(treeNode* node, double x, treeNode* /*parent*/) {
  if (node == nullptr) return 0;
  const treeNode* after;
  const treeNode* P = lastVisited(
      node, [x](double key) { return x > key; }, &after);
  return P->data.value >= x ? P->data.index : P->data.index + 1;
}

int queryUpper(treeNode* node, double x, treeNode* /*parent*/) {
  if (node == nullptr) return -1;
  const treeNode* after;
  const treeNode* P = lastVisited(
      node, [x](double key) { return x >= key; }, &after);
  return x >= P->data.value ? P->data.index : P->data.index - 1;
}

double queryMiddle(treeNode* node, double x, treeNode* /*parent*/) {
  if (node == nullptr) return -0.5;
  // A value that is not a number compares neither way with the root, where the walk stops.
  if (std::isnan(x)) return stopAt(firstInserted(node));
  const treeNode* after;
  const treeNode* P = lastVisited(
      node, [x](double key) { return x > key; }, &after);
  // The walk stops at the first node with key x it meets: the earliest inserted such node, which
  // is the first of the equal keys in order.
  if (after != nullptr && after->data.value == x) return stopAt(after);
  return P->data.value > x ? P->data.index - 0.5 : P->data.index + 0.5;
}

void PrintInorder(treeNode* node) {
  if (node == nullptr) return;
  PrintInorder(node->left);
  char text[64];
  std::snprintf(text, sizeof(text), "%d %f ", node->data.index, node->data.value);
  out::write(text);
  PrintInorder(node->right);
}

int size_Binarytree(treeNode* node) {
  return sizeOf(node);
}

int count_pointers_Binarytree(treeNode* node) {
  return node ? node->size + 1 : 0;
}

}  // namespace reg::binarytree
