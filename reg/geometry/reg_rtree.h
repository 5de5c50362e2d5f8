// A set of spherical caps, stereographically projected (reg/geometry/geometry.h), that answers
// whether a direction, or a whole cap of directions, meets at least one of them.
//
// The projected caps are kept apart by kind:
//   - positive circles (discs) in a two-dimensional R-tree of nodes with up to 25 slots;
//   - negative circles (outsides of circles, caps that contain N) in a list kept free of members
//     whose region another member contains;
//   - positive and negative half-planes (caps whose boundary passes through N) in two lists.
// `full` marks a set that covers every direction; from then on every query answers yes and
// positive shapes are no longer stored.
//
// A tree is filled by addPatch calls and then only queried; the queries read the tree, allocate
// nothing and stop at the first hit.
#pragma once

#include <cstddef>
#include <ostream>
#include <vector>

#include "reg/core/types.h"
#include "reg/geometry/geometry.h"

namespace reg {

class RTree {
 public:
  static constexpr int kCapacity = 25;  // slots of a node; a node that fills them all is split
  static constexpr int kMinFill = 5;    // least number of entries of each half of a split

  // Slots 0 to count - 1 are in use. A leaf slot holds circle[i] with its bounding rectangle
  // rect[i]; an internal slot holds child[i] with a rectangle that contains every rectangle below
  // it (possibly more).
  struct Node {
    geometry::Rectangle rect[kCapacity];
    Node* child[kCapacity];  // owned; internal nodes only
    bool leaf;
    int count;
    geometry::Circle* circle;  // owned array of kCapacity circles; leaves only

    explicit Node(bool leaf);
    ~Node();  // releases the circle array; children are released by RTree::freeRTree
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    // Writes slot `count` and increments it; the caller keeps count below kCapacity + 1.
    void add(Node* node, const geometry::Rectangle& r);
    void add(const geometry::Circle& c, const geometry::Rectangle& r);
  };

  RTree();
  ~RTree();
  RTree(const RTree&) = delete;
  RTree& operator=(const RTree&) = delete;

  // Stores the cap C(v, angle), v a unit vector, angle in [0, π]. A cap in the line case (polar
  // angle of v within 1e-12 of angle) writes "line projection!" and is stored as a half-plane.
  void addPatch(const Vector3& v, double angle);

  void insertPos(const geometry::Circle& c);
  void insertNeg(const geometry::Circle& c);
  void insertPos(const geometry::HalfPlane& h);
  void insertNeg(const geometry::HalfPlane& h);

  // v lies in a stored cap. A direction within 1e-12 (in angle) of N counts as N, which lies in
  // exactly the caps stored outside the R-tree.
  bool matchPoint(const Vector3& v) const;
  // The cap C(v, angle) meets a stored cap. A query in the line case writes "eval line
  // projection".
  bool matchPatch(const Vector3& v, double angle) const;
  // The same for a caller that asks many queries of one radius, with cotHalfAngle = cot(angle/2)
  // computed once: away from the z-axis the image circle then needs no trigonometry.
  bool matchPatch(const Vector3& v, double angle, double cotHalfAngle) const;

  // Plane-level tests behind the two queries. Positive shapes are closed, negative ones are the
  // complements of closed shapes (so open).
  bool intersectsPosHalfPlanes(double x, double y) const;
  bool intersectsPosHalfPlanes(const geometry::Circle& c) const;
  bool intersectsNegHalfPlanes(double x, double y) const;
  bool intersectsNegHalfPlanes(const geometry::Circle& c) const;
  bool intersectsNegCircles(double x, double y) const;
  bool intersectsNegCircles(const geometry::Circle& c) const;
  bool intersectsPosCircles(const Node* node, double x, double y) const;
  // The disc c (inside true) or the outside of its circle (inside false) meets a stored disc.
  bool intersectsPosCircles(const Node* node, const geometry::Circle& c, bool inside) const;
  // The side of h (positive true) or its complement (positive false) meets a stored disc.
  bool intersectsPosCircles(const Node* node, const geometry::HalfPlane& h, bool positive) const;

  // Heap bytes held by the tree (nodes, circle arrays, pole shapes), the tree object excluded.
  std::size_t bytes() const;
  // Bytes of one leaf with its circle array, the unit of the index estimates.
  static constexpr std::size_t kLeafBytes =
      sizeof(Node) + kCapacity * sizeof(geometry::Circle) + 2 * 16;

  // Diagnostics: one line "circle (x, y, r)" per stored circle.
  void printPosCircles() const;
  void printPosCircles(const Node* node) const;
  void printNegCircles() const;

  // The state, readable by diagnostics and tests; only `full` is written from outside (by the
  // owner, when it knows that every direction matches).
  Node* root;
  int height = 0;  // levels above the leaves; every leaf lies at depth `height`
  bool full = false;
  std::vector<Node*> path;     // insertion scratch: internal nodes visited, by depth (`height`)
  std::vector<int> pathIndex;  // insertion scratch: slot chosen in each of them (`height`)
  std::vector<geometry::Circle> negCircles;
  std::vector<geometry::HalfPlane> posHalfPlanes;
  std::vector<geometry::HalfPlane> negHalfPlanes;

 private:
  void insertPos(Node* node, const geometry::Circle& c, Node** path, int* pathIndex, int depth);
  void splitLeaf(Node* node, Node** path, int* pathIndex);
  void splitInter(Node** path, int* pathIndex);
  void updateMBR(Node** path, int* pathIndex);
  static void freeRTree(Node* node);
  static std::size_t nodeBytes(const Node* node);

  bool matchLineQuery(const Vector3& v, double angle) const;

  // N is in, or on the boundary of, every cap stored outside the R-tree.
  bool containsPoleShapes() const {
    return !negCircles.empty() || !posHalfPlanes.empty() || !negHalfPlanes.empty();
  }
};

// Writes "no implemented!" when tree is not null.
std::ostream& operator<<(std::ostream& os, const RTree* tree);

}  // namespace reg
