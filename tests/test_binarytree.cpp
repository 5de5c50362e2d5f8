// The norm tree against the plain unbalanced binary search tree it stands in for, and the index
// sorting toolbox.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "reg/core/host.h"
#include "reg/geometry/binarytree.h"
#include "reg/geometry/util_sort.h"
#include "tests/support/capture.h"

namespace reg {
namespace {

using binarytree::payload;
using binarytree::treeNode;

// ---- The plain tree, as a reference
// --------------------------------------------------------------

// The unbalanced tree: equal keys go right, never rebalanced; walks written as loops so that a
// chain of any length is fine. A key that is not a number is never stored (the plain rules would
// store one into an empty tree and then ignore every later key).
class PlainTree {
 public:
  void insert(double value, int index) {
    if (std::isnan(value)) return;
    nodes_.push_back(std::make_unique<Node>(Node{value, index, nullptr, nullptr}));
    Node* n = nodes_.back().get();
    if (root_ == nullptr) {
      root_ = n;
      return;
    }
    for (Node* p = root_;;) {
      Node*& next = value >= p->value ? p->right : p->left;
      if (next == nullptr) {
        next = n;
        return;
      }
      p = next;
    }
  }

  int lower(double x) const {
    const Node* p = walk([x](const Node* n) { return x > n->value; });
    return p->value >= x ? p->index : p->index + 1;
  }

  int upper(double x) const {
    const Node* p = walk([x](const Node* n) { return x >= n->value; });
    return x >= p->value ? p->index : p->index - 1;
  }

  double middle(double x) const {
    const Node* p = nullptr;
    for (const Node* n = root_; n != nullptr;) {
      p = n;
      if (x > n->value) {
        n = n->right;
      } else if (n->value > x) {
        n = n->left;
      } else {
        return std::fmod(n->index, 2.0) == 1.0 ? n->index - 0.5 : n->index + 0.5;
      }
    }
    return p->value > x ? p->index - 0.5 : p->index + 0.5;
  }

  bool empty() const { return root_ == nullptr; }

 private:
  struct Node {
    double value;
    int index;
    Node* left;
    Node* right;
  };

  // The last node visited by a walk that goes right where goRight holds.
  template <class GoRight>
  const Node* walk(GoRight goRight) const {
    const Node* p = nullptr;
    for (const Node* n = root_; n != nullptr; n = goRight(n) ? n->right : n->left) p = n;
    return p;
  }

  Node* root_ = nullptr;
  std::vector<std::unique_ptr<Node>> nodes_;
};

// Owns a norm tree.
struct Tree {
  treeNode* root = nullptr;
  ~Tree() { binarytree::free_Binarytree(root); }
  void insert(double value, int index) {
    root = binarytree::Insert(root, payload{value, index}, nullptr);
  }
};

int heightOf(const treeNode* n) {
  return n == nullptr ? 0 : 1 + std::max(heightOf(n->left), heightOf(n->right));
}

// ---- Norm tree
// -----------------------------------------------------------------------------------

TEST(NormTree, FourKeyExample) {
  Tree t;
  t.insert(1, 0);
  t.insert(2, 1);
  t.insert(2, 2);
  t.insert(3, 3);
  struct Case {
    double x;
    int lower, upper;
    double middle;
  };
  const Case cases[] = {
      {2, 1, 2, 0.5}, {2.5, 3, 2, 2.5}, {0, 0, -1, -0.5},
      {4, 4, 3, 3.5}, {1, 0, 0, 0.5},   {3, 3, 3, 2.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(binarytree::queryLower(t.root, c.x, nullptr), c.lower);
    EXPECT_EQ(binarytree::queryUpper(t.root, c.x, nullptr), c.upper);
    EXPECT_EQ(binarytree::queryMiddle(t.root, c.x, nullptr), c.middle);
  }
  EXPECT_EQ(binarytree::size_Binarytree(t.root), 4);
  EXPECT_EQ(binarytree::count_pointers_Binarytree(t.root), 5);
  reg::fixture::captureOutput();
  binarytree::PrintInorder(t.root);
  EXPECT_EQ(reg::fixture::capturedOutput(), "0 1.000000 1 2.000000 2 2.000000 3 3.000000 ");
}

TEST(NormTree, EmptyTreeAnswersAnEmptyRange) {
  EXPECT_EQ(binarytree::queryLower(nullptr, 1.0, nullptr), 0);
  EXPECT_EQ(binarytree::queryUpper(nullptr, 1.0, nullptr), -1);
  EXPECT_EQ(binarytree::queryMiddle(nullptr, 1.0, nullptr), -0.5);
  EXPECT_EQ(binarytree::size_Binarytree(nullptr), 0);
  EXPECT_EQ(binarytree::count_pointers_Binarytree(nullptr), 0);
  reg::fixture::captureOutput();
  binarytree::PrintInorder(nullptr);
  EXPECT_EQ(reg::fixture::capturedOutput(), "");
  // Keys that are not numbers are ignored, also by an empty tree.
  Tree t;
  t.insert(std::nan(""), 7);
  EXPECT_EQ(t.root, nullptr);
  t.insert(1.5, 0);
  t.insert(std::nan(""), 8);
  EXPECT_EQ(binarytree::size_Binarytree(t.root), 1);
}

// Random insertion orders with duplicates, random indices (negative and odd ones too) and keys
// that are not numbers; queries at the keys, between and beside them, below and above all, and
// not a number.
TEST(NormTree, AnswersLikeThePlainTree) {
  std::mt19937_64 rng(17);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (int n : {1, 2, 3, 5, 8, 40, 300, 2000}) {
    for (int trial = 0; trial < 20; ++trial) {
      SCOPED_TRACE(std::to_string(n) + " keys, trial " + std::to_string(trial));
      std::uniform_int_distribution<int> smallKey(0, std::max(1, n / 3));
      std::uniform_int_distribution<int> index(-5, 3 * n);
      std::uniform_real_distribution<double> u(0, 1);
      PlainTree plain;
      Tree tree;
      std::vector<double> keys;
      const bool ascending = trial % 4 == 0;
      for (int k = 0; k < n; ++k) {
        double key;
        if (ascending) {
          key = k / 2;  // pairs of equal keys, in order
        } else if (u(rng) < 0.05) {
          key = nan;
        } else {
          key = u(rng) < 0.6 ? smallKey(rng) : u(rng) * n / 3;
        }
        const int idx = index(rng);
        plain.insert(key, idx);
        tree.insert(key, idx);
        if (!std::isnan(key)) keys.push_back(key);
      }
      if (plain.empty()) {
        EXPECT_EQ(tree.root, nullptr);
        continue;
      }
      std::vector<double> xs{nan, -1e300, 1e300, -std::numeric_limits<double>::infinity()};
      for (double key : keys) {
        xs.push_back(key);
        xs.push_back(std::nextafter(key, -1e300));
        xs.push_back(key + 0.5);
      }
      for (int q = 0; q < 50; ++q) xs.push_back(u(rng) * n / 2 - 1);
      for (double x : xs) {
        ASSERT_EQ(binarytree::queryLower(tree.root, x, nullptr), plain.lower(x)) << "x " << x;
        ASSERT_EQ(binarytree::queryUpper(tree.root, x, nullptr), plain.upper(x)) << "x " << x;
        ASSERT_EQ(binarytree::queryMiddle(tree.root, x, nullptr), plain.middle(x)) << "x " << x;
      }
      EXPECT_EQ(binarytree::size_Binarytree(tree.root), static_cast<int>(keys.size()));
      EXPECT_EQ(binarytree::count_pointers_Binarytree(tree.root),
                static_cast<int>(keys.size()) + 1);
    }
  }
}

// The rotation bound's use: a million ascending norms with their ranks. The plain tree would be a
// chain a million deep; the balanced one stays logarithmic.
TEST(NormTree, MillionAscendingKeys) {
  const int n = 1000000;
  Tree t;
  for (int k = 0; k < n; ++k) t.insert(0.001 * k, k);
  EXPECT_LE(heightOf(t.root), static_cast<int>(1.45 * std::log2(n + 2.0)));
  EXPECT_EQ(binarytree::size_Binarytree(t.root), n);
  for (int k = 0; k < n; k += 997) {
    // Keys 0.001·k are not exact, so ask just around them.
    const double key = 0.001 * k;
    ASSERT_EQ(binarytree::queryLower(t.root, key, nullptr), k);
    ASSERT_EQ(binarytree::queryUpper(t.root, key, nullptr), k);
    ASSERT_EQ(binarytree::queryLower(t.root, key + 0.0005, nullptr), k + 1);
    ASSERT_EQ(binarytree::queryUpper(t.root, key - 0.0005, nullptr), k - 1);
  }
  EXPECT_EQ(binarytree::queryUpper(t.root, -1.0, nullptr), -1);
  EXPECT_EQ(binarytree::queryLower(t.root, 1e9, nullptr), n);
}

// ---- Index sorting
// -------------------------------------------------------------------------------

// Owns an array from the host allocator.
template <class T>
struct HostResult {
  T* data;
  ~HostResult() { host::release(data); }
};

TEST(SortIndex, EdgeCases) {
  {
    double values[] = {3, 1, 2};
    HostResult<unsigned> idx{util::sort_index(values, 3)};
    EXPECT_EQ(std::vector<double>(values, values + 3), (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(std::vector<unsigned>(idx.data, idx.data + 3), (std::vector<unsigned>{1, 2, 0}));
  }
  {
    unsigned perm[] = {1, 2, 0};
    HostResult<unsigned> inv{util::sort_index(perm, 3)};
    EXPECT_EQ(std::vector<unsigned>(perm, perm + 3), (std::vector<unsigned>{0, 1, 2}));
    EXPECT_EQ(std::vector<unsigned>(inv.data, inv.data + 3), (std::vector<unsigned>{2, 0, 1}));
  }
  {
    double untouched = 5;
    HostResult<unsigned> none{util::sort_index(&untouched, 0)};
    EXPECT_NE(none.data, nullptr);
    EXPECT_EQ(untouched, 5);
  }
  unsigned idx[] = {2, 0, 1};
  double d[] = {10, 20, 30};
  util::sorted_by_index(d, idx, 3);
  EXPECT_EQ(std::vector<double>(d, d + 3), (std::vector<double>{30, 10, 20}));
  int i[] = {10, 20, 30};
  util::sorted_by_index(i, idx, 3);
  EXPECT_EQ(std::vector<int>(i, i + 3), (std::vector<int>{30, 10, 20}));
  double e[] = {10, 20, 30}, scratch[3];
  util::sorted_by_index2(e, idx, 3, scratch);
  EXPECT_EQ(std::vector<double>(e, e + 3), (std::vector<double>{30, 10, 20}));
  EXPECT_EQ(std::vector<double>(scratch, scratch + 3), (std::vector<double>{30, 10, 20}));
}

// Random values with duplicates, and values that are not numbers (sorted last): the values end
// sorted, and the result is the permutation that sorted them.
TEST(SortIndex, ReturnsTheSortingPermutation) {
  std::mt19937_64 rng(23);
  for (unsigned n : {1u, 2u, 10u, 1000u}) {
    for (bool withNaN : {false, true}) {
      std::vector<double> before(n);
      for (double& x : before) {
        x = static_cast<double>(rng() % (n / 2 + 1));
        if (withNaN && rng() % 10 == 0) x = std::nan("");
      }
      std::vector<double> values = before;
      HostResult<unsigned> idx{util::sort_index(values.data(), n)};
      std::vector<unsigned> seen(n, 0);
      for (unsigned k = 0; k < n; ++k) {
        ASSERT_LT(idx.data[k], n);
        ++seen[idx.data[k]];
        const double original = before[idx.data[k]];
        EXPECT_TRUE(values[k] == original || (std::isnan(values[k]) && std::isnan(original)));
        if (k > 0 && !std::isnan(values[k])) {
          EXPECT_FALSE(std::isnan(values[k - 1]));
          EXPECT_LE(values[k - 1], values[k]);
        }
      }
      EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](unsigned s) { return s == 1; }));
    }
  }
}

}  // namespace
}  // namespace reg
