#include "reg/geometry/reg_rtree.h"

#include <cfloat>
#include <cmath>
#include <memory>

#include "reg/core/output.h"

namespace reg {

using geometry::Circle;
using geometry::HalfPlane;
using geometry::kLineTolerance;
using geometry::Rectangle;

namespace {

constexpr double kHalfPi = 1.5707963267948966;

Rectangle bounds(const Circle& c) {
  return Rectangle{c.x - c.r, c.y - c.r, c.x + c.r, c.y + c.r};
}

Rectangle unite(const Rectangle& a, const Rectangle& b) {
  return Rectangle{std::fmin(a.xmin, b.xmin), std::fmin(a.ymin, b.ymin), std::fmax(a.xmax, b.xmax),
                   std::fmax(a.ymax, b.ymax)};
}

double area(const Rectangle& r) {
  return (r.xmax - r.xmin) * (r.ymax - r.ymin);
}

double enlargement(const Rectangle& r, const Rectangle& add) {
  return area(unite(r, add)) - area(r);
}

bool sameRectangle(const Rectangle& a, const Rectangle& b) {
  return a.xmin == b.xmin && a.ymin == b.ymin && a.xmax == b.xmax && a.ymax == b.ymax;
}

// Closed overlap test.
bool meets(const Rectangle& a, const Rectangle& b) {
  return b.xmax >= a.xmin && a.xmax >= b.xmin && a.ymax >= b.ymin && b.ymax >= a.ymin;
}

bool onSide(double x, double y, const HalfPlane& h) {
  return x * h.x + y * h.y >= h.x * h.x + h.y * h.y;
}

// The disc (q, r) meets the side of h (positive) or its complement (negative): either the line
// passes through the inside of the disc (squared distance from q to it below r²), or the disc lies
// on one side and its centre is in the region. A vector that is not a number fails every
// comparison, so as a negative shape it meets every disc and as a positive one none.
bool discMeetsHalfPlane(double qx, double qy, double r, const HalfPlane& h, bool positive) {
  const double n2 = h.x * h.x + h.y * h.y;
  const double s = qx * h.x + qy * h.y - n2;
  if (s * s < r * r * n2) return true;
  return positive ? qx * h.x + qy * h.y >= n2 : !(qx * h.x + qy * h.y >= n2);
}

// Moves entry e of `from` into the next free slot of `to`.
void moveEntry(const RTree::Node& from, int e, RTree::Node& to) {
  if (from.leaf) {
    to.add(from.circle[e], from.rect[e]);
  } else {
    to.add(from.child[e], from.rect[e]);
  }
}

void copySlot(RTree::Node& n, int dst, int src) {
  n.rect[dst] = n.rect[src];
  if (n.leaf) {
    n.circle[dst] = n.circle[src];
  } else {
    n.child[dst] = n.child[src];
  }
}

// Splits the kCapacity entries of `crowded` between the new nodes A and B, seeded with entries
// seedA < seedB; returns the covering rectangles of both halves through ra and rb.
//
// Each remaining entry goes to the group whose rectangle it enlarges less (then: the group of
// smaller area, then: the group with fewer entries, then B), except that once the entries left
// are just enough to bring a group up to kMinFill, they all go to that group.
void distribute(RTree::Node& crowded, int seedA, int seedB, RTree::Node& A, RTree::Node& B,
                Rectangle& ra, Rectangle& rb) {
  moveEntry(crowded, seedA, A);
  moveEntry(crowded, seedB, B);
  ra = crowded.rect[seedA];
  rb = crowded.rect[seedB];
  // Slots 2 .. kCapacity - 1 now hold exactly the entries that are not seeds.
  copySlot(crowded, seedA, 0);
  copySlot(crowded, seedB, 1);
  for (int e = 2; e < RTree::kCapacity; ++e) {
    const int left = RTree::kCapacity - e;  // entries not yet placed, e included
    bool toA;
    if (left + A.count == RTree::kMinFill) {
      toA = true;
    } else if (left + B.count == RTree::kMinFill) {
      toA = false;
    } else {
      const double growA = enlargement(ra, crowded.rect[e]);
      const double growB = enlargement(rb, crowded.rect[e]);
      if (growB > growA) {
        toA = true;
      } else if (growA > growB) {
        toA = false;
      } else {
        const double areaA = area(ra);
        const double areaB = area(rb);
        if (areaB > areaA) {
          toA = true;
        } else if (areaA > areaB) {
          toA = false;
        } else {
          toA = A.count < B.count;
        }
      }
    }
    if (toA) {
      moveEntry(crowded, e, A);
      ra = unite(ra, crowded.rect[e]);
    } else {
      moveEntry(crowded, e, B);
      rb = unite(rb, crowded.rect[e]);
    }
  }
}

// Smallest squared distance between a corner of a and a corner of b; 0 when they overlap.
double separation(const Rectangle& a, const Rectangle& b) {
  if (meets(a, b)) return 0.0;
  const double ax[4] = {a.xmin, a.xmax, a.xmax, a.xmin}, ay[4] = {a.ymin, a.ymin, a.ymax, a.ymax};
  const double bx[4] = {b.xmin, b.xmax, b.xmax, b.xmin}, by[4] = {b.ymin, b.ymin, b.ymax, b.ymax};
  double best = DBL_MAX;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      const double dx = ax[i] - bx[j], dy = ay[i] - by[j];
      best = std::fmin(best, dx * dx + dy * dy);
    }
  }
  return best;
}

}  // namespace

// ---- Nodes -------------------------------------------------------------------------------------

RTree::Node::Node(bool isLeaf)
    : leaf(isLeaf), count(0), circle(isLeaf ? new Circle[kCapacity] : nullptr) {}

RTree::Node::~Node() {
  delete[] circle;
}

void RTree::Node::add(Node* node, const Rectangle& r) {
  rect[count] = r;
  child[count] = node;
  ++count;
}

void RTree::Node::add(const Circle& c, const Rectangle& r) {
  rect[count] = r;
  circle[count] = c;
  ++count;
}

// ---- Life cycle --------------------------------------------------------------------------------

RTree::RTree() : root(new Node(true)) {}

RTree::~RTree() {
  freeRTree(root);
}

void RTree::freeRTree(Node* node) {
  if (!node->leaf) {
    for (int i = 0; i < node->count; ++i) freeRTree(node->child[i]);
  }
  delete node;
}

std::size_t RTree::nodeBytes(const Node* node) {
  if (node->leaf) return kLeafBytes;
  std::size_t b = sizeof(Node) + 16;
  for (int i = 0; i < node->count; ++i) b += nodeBytes(node->child[i]);
  return b;
}

std::size_t RTree::bytes() const {
  return nodeBytes(root) + (path.capacity() + pathIndex.capacity()) * sizeof(void*) +
         negCircles.capacity() * sizeof(geometry::Circle) +
         (posHalfPlanes.capacity() + negHalfPlanes.capacity()) * sizeof(geometry::HalfPlane);
}

// ---- Insertion ---------------------------------------------------------------------------------

void RTree::addPatch(const Vector3& v, double angle) {
  const double theta = geometry::polarAngle(v);
  if (std::fabs(theta - angle) < kLineTolerance) {
    out::Line() << "line projection!";
    if (angle <= kHalfPi) {
      insertPos(geometry::halfPlaneSterProj(v, angle));
    } else {
      // A cap wider than a hemisphere through N is the complement of the open cap about -v of
      // radius π - angle, which is in the line case too: store that one's half-plane, negated.
      insertNeg(geometry::halfPlaneSterProj(Vector3{-v.x, -v.y, -v.z}, kPi - angle));
    }
    return;
  }
  bool inside;
  const Circle c = geometry::patchSterProj(v, theta, angle, inside);
  if (inside) {
    insertPos(c);
  } else {
    insertNeg(c);
  }
}

void RTree::insertPos(const HalfPlane& h) {
  if (!full) posHalfPlanes.push_back(h);
}

void RTree::insertNeg(const HalfPlane& h) {
  if (!full) negHalfPlanes.push_back(h);
}

void RTree::insertPos(const Circle& c) {
  if (full) return;
  const int before = height;
  insertPos(root, c, path.data(), pathIndex.data(), 0);
  if (height != before) {
    path.assign(static_cast<std::size_t>(height), nullptr);
    pathIndex.assign(static_cast<std::size_t>(height), 0);
  }
}

void RTree::insertPos(Node* node, const Circle& c, Node** nodes, int* slots, int depth) {
  const Rectangle b = bounds(c);
  if (node->leaf) {
    for (int i = 0; i < node->count; ++i) {
      const Circle& s = node->circle[i];
      // c inside s (an identical circle included) adds nothing.
      if (s.r >= std::sqrt((s.x - c.x) * (s.x - c.x) + (s.y - c.y) * (s.y - c.y)) + c.r) return;
    }
    node->add(c, b);
    if (node->count == kCapacity) splitLeaf(node, nodes, slots);
    return;
  }
  // The subtree whose rectangle grows least; the first one that need not grow at all.
  int choice = 0;
  double best = enlargement(node->rect[0], b);
  if (best != 0.0) {
    for (int i = 1; i < node->count; ++i) {
      const double grow = enlargement(node->rect[i], b);
      if (grow < best) {
        best = grow;
        choice = i;
      }
      if (grow == 0.0) break;
    }
  }
  node->rect[choice] = unite(node->rect[choice], b);
  nodes[depth] = node;
  slots[depth] = choice;
  insertPos(node->child[choice], c, nodes, slots, depth + 1);
}

void RTree::splitLeaf(Node* node, Node** nodes, int* slots) {
  // Seeds: the first pair of circles with the widest gap between them (all gaps are 0 when every
  // pair overlaps, and then slots 0 and 1 are the seeds).
  int seedA = 0, seedB = 1;
  double widest = -1.0;
  for (int i = 0; i < kCapacity; ++i) {
    const Circle& ci = node->circle[i];
    for (int j = i + 1; j < kCapacity; ++j) {
      const Circle& cj = node->circle[j];
      double gap =
          std::sqrt((ci.x - cj.x) * (ci.x - cj.x) + (ci.y - cj.y) * (ci.y - cj.y)) - ci.r - cj.r;
      if (gap < 0) gap = 0;
      if (gap > widest) {
        widest = gap;
        seedA = i;
        seedB = j;
      }
    }
  }
  std::unique_ptr<Node> A(new Node(true));
  std::unique_ptr<Node> B(new Node(true));
  Rectangle ra, rb;
  distribute(*node, seedA, seedB, *A, *B, ra, rb);

  if (height == 0) {
    std::unique_ptr<Node> top(new Node(false));
    top->add(A.release(), ra);
    top->add(B.release(), rb);
    root = top.release();
    height = 1;
  } else {
    Node* parent = nodes[height - 1];
    const int k = slots[height - 1];
    parent->child[k] = A.release();
    parent->rect[k] = ra;
    parent->add(B.release(), rb);
    updateMBR(nodes, slots);
    splitInter(nodes, slots);
  }
  delete node;
}

void RTree::splitInter(Node** nodes, int* slots) {
  for (int level = height - 1; level >= 0; --level) {
    Node* crowded = nodes[level];
    if (crowded->count < kCapacity) return;
    Node* parent;
    int k;
    if (level == 0) {
      std::unique_ptr<Node> top(new Node(false));
      top->child[0] = crowded;
      top->count = 1;  // its rectangle is written below
      parent = top.release();
      root = parent;
      ++height;
      k = 0;
    } else {
      parent = nodes[level - 1];
      k = slots[level - 1];
    }
    // Seeds: the first pair of rectangles farthest apart.
    int seedA = 0, seedB = 1;
    double widest = -1.0;
    for (int i = 0; i < kCapacity; ++i) {
      for (int j = i + 1; j < kCapacity; ++j) {
        const double d = separation(crowded->rect[i], crowded->rect[j]);
        if (d > widest) {
          widest = d;
          seedA = i;
          seedB = j;
        }
      }
    }
    std::unique_ptr<Node> A(new Node(false));
    std::unique_ptr<Node> B(new Node(false));
    Rectangle ra, rb;
    distribute(*crowded, seedA, seedB, *A, *B, ra, rb);
    delete crowded;  // its children now belong to A and B
    // A and B together cover what the old node covered, so the rectangles above stay valid.
    parent->child[k] = A.release();
    parent->rect[k] = ra;
    parent->add(B.release(), rb);
  }
}

void RTree::updateMBR(Node** nodes, int* slots) {
  for (int i = height - 1; i >= 1; --i) {
    const Node* n = nodes[i];
    Rectangle u = n->rect[0];
    for (int s = 1; s < n->count; ++s) u = unite(u, n->rect[s]);
    Rectangle& above = nodes[i - 1]->rect[slots[i - 1]];
    if (sameRectangle(u, above)) return;
    above = u;
  }
}

void RTree::insertNeg(const Circle& c) {
  // The outside of a point is the whole plane.
  if (c.r < 1e-12) {
    full = true;
    return;
  }
  // The outside of c contains the outside of e exactly when the disc of c lies inside the disc
  // of e: such members are dropped, and c is not stored when it lies outside a member's disc.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < negCircles.size(); ++i) {
    const Circle& e = negCircles[i];
    const double d = std::sqrt((e.x - c.x) * (e.x - c.x) + (e.y - c.y) * (e.y - c.y));
    if (e.r >= d + c.r) continue;  // e adds nothing once c is stored
    if (c.r >= d + e.r) {
      // c adds nothing: keep e and everything after it.
      for (; i < negCircles.size(); ++i) negCircles[kept++] = negCircles[i];
      negCircles.resize(kept);
      return;
    }
    negCircles[kept++] = e;
  }
  negCircles.resize(kept);
  negCircles.push_back(c);
}

// ---- Queries -----------------------------------------------------------------------------------

bool RTree::matchPoint(const Vector3& v) const {
  if (full) return true;
  const double h2 = v.x * v.x + v.y * v.y;
  // Within kLineTolerance of N (tan of the polar angle below it): N lies inside every negative
  // circle's cap and on the boundary of every half-plane's cap, and outside every positive
  // circle's cap, whose boundary keeps at least kLineTolerance from N.
  if (v.z > 0 && h2 < kLineTolerance * kLineTolerance * v.z * v.z) return containsPoleShapes();
  // Image (v.x, v.y) / (1 - v.z), written as (v.x, v.y)(1 + v.z) / h² in the northern
  // hemisphere, where 1 - v.z cancels.
  const double s = v.z > 0 ? (1.0 + v.z) / h2 : 1.0 / (1.0 - v.z);
  const double x = v.x * s, y = v.y * s;
  return intersectsPosHalfPlanes(x, y) || intersectsNegHalfPlanes(x, y) ||
         intersectsNegCircles(x, y) || intersectsPosCircles(root, x, y);
}

bool RTree::matchPatch(const Vector3& v, double angle) const {
  return matchPatch(v, angle, angle > 0 ? 1.0 / std::tan(0.5 * angle) : HUGE_VAL);
}

bool RTree::matchPatch(const Vector3& v, double angle, double cotHalfAngle) const {
  if (full) return true;
  if (std::fabs(angle - kPi) < kLineTolerance) return true;  // the query cap is the whole sphere
  bool inside;
  Circle c;
  const double h = std::sqrt(v.x * v.x + v.y * v.y);
  if (h >= 1e-12 && angle >= kLineTolerance) {
    if (!geometry::patchSterProjCot(v, h, cotHalfAngle, c, inside)) return matchLineQuery(v, angle);
  } else {
    const double theta = geometry::polarAngle(v);
    if (std::fabs(theta - angle) <= kLineTolerance) return matchLineQuery(v, angle);
    c = geometry::patchSterProj(v, theta, angle, inside);
  }
  if (inside) {
    return intersectsPosHalfPlanes(c) || intersectsNegHalfPlanes(c) || intersectsNegCircles(c) ||
           intersectsPosCircles(root, c, true);
  }
  // The query region is the outside of c, with the neighbourhood of infinity (N): it meets every
  // unbounded shape.
  if (containsPoleShapes()) return true;
  return intersectsPosCircles(root, c, false);
}

// A query cap whose boundary passes through N.
bool RTree::matchLineQuery(const Vector3& v, double angle) const {
  out::Line() << "eval line projection";
  // The closed query cap contains N, and so does every cap stored outside the R-tree.
  if (containsPoleShapes()) return true;
  if (angle < kLineTolerance) return false;  // the query is N alone, in no positive circle
  if (angle > kHalfPi) {
    // The complement of the open cap about -v of radius π - angle.
    return intersectsPosCircles(
        root, geometry::halfPlaneSterProj(Vector3{-v.x, -v.y, -v.z}, kPi - angle), false);
  }
  return intersectsPosCircles(root, geometry::halfPlaneSterProj(v, angle), true);
}

bool RTree::intersectsPosHalfPlanes(double x, double y) const {
  for (const HalfPlane& h : posHalfPlanes) {
    if (onSide(x, y, h)) return true;
  }
  return false;
}

bool RTree::intersectsPosHalfPlanes(const Circle& c) const {
  for (const HalfPlane& h : posHalfPlanes) {
    if (discMeetsHalfPlane(c.x, c.y, c.r, h, true)) return true;
  }
  return false;
}

bool RTree::intersectsNegHalfPlanes(double x, double y) const {
  for (const HalfPlane& h : negHalfPlanes) {
    if (!onSide(x, y, h)) return true;
  }
  return false;
}

bool RTree::intersectsNegHalfPlanes(const Circle& c) const {
  for (const HalfPlane& h : negHalfPlanes) {
    if (discMeetsHalfPlane(c.x, c.y, c.r, h, false)) return true;
  }
  return false;
}

bool RTree::intersectsNegCircles(double x, double y) const {
  for (const Circle& e : negCircles) {
    if (!((e.x - x) * (e.x - x) + (e.y - y) * (e.y - y) <= e.r * e.r)) return true;
  }
  return false;
}

bool RTree::intersectsNegCircles(const Circle& c) const {
  // The open outside of e misses the disc c only when c lies inside e's closed disc.
  for (const Circle& e : negCircles) {
    if (!(e.r >= std::sqrt((e.x - c.x) * (e.x - c.x) + (e.y - c.y) * (e.y - c.y)) + c.r)) {
      return true;
    }
  }
  return false;
}

bool RTree::intersectsPosCircles(const Node* node, double x, double y) const {
  if (node->leaf) {
    for (int i = 0; i < node->count; ++i) {
      const Circle& s = node->circle[i];
      if (s.r * s.r >= (s.x - x) * (s.x - x) + (s.y - y) * (s.y - y)) return true;
    }
    return false;
  }
  for (int i = 0; i < node->count; ++i) {
    const Rectangle& r = node->rect[i];
    if (r.xmin <= x && x <= r.xmax && r.ymin <= y && y <= r.ymax &&
        intersectsPosCircles(node->child[i], x, y)) {
      return true;
    }
  }
  return false;
}

bool RTree::intersectsPosCircles(const Node* node, const Circle& c, bool inside) const {
  if (node->leaf) {
    const int count = node->count;
    const Circle* circles = node->circle;
    if (inside) {
      // The discs meet (touching counts).
      for (int i = 0; i < count; ++i) {
        const Circle& s = circles[i];
        const double d2 = (s.x - c.x) * (s.x - c.x) + (s.y - c.y) * (s.y - c.y);
        if ((c.r + s.r) * (c.r + s.r) >= d2) return true;
      }
      return false;
    }
    // s does not lie in the disc c: c.r < |s - c| + s.r, squared where both sides are positive.
    for (int i = 0; i < count; ++i) {
      const Circle& s = circles[i];
      const double d2 = (s.x - c.x) * (s.x - c.x) + (s.y - c.y) * (s.y - c.y);
      const double e = c.r - s.r;
      if (e < 0 || e * e < d2) return true;
    }
    return false;
  }
  const Rectangle b = bounds(c);
  for (int i = 0; i < node->count; ++i) {
    const Rectangle& r = node->rect[i];
    if (inside) {
      if (meets(r, b) && intersectsPosCircles(node->child[i], c, true)) return true;
      continue;
    }
    // Beside the disc's bounding box, every circle below lies outside the disc (a subtree is
    // never empty); with all four corners in the closed disc, every circle below lies in it.
    if (r.xmax < b.xmin || b.xmax < r.xmin || b.ymax < r.ymin || r.ymax < b.ymin) return true;
    const double r2 = c.r * c.r;
    const auto out = [&](double x, double y) {
      return (x - c.x) * (x - c.x) + (y - c.y) * (y - c.y) > r2;
    };
    if ((out(r.xmin, r.ymin) || out(r.xmax, r.ymax) || out(r.xmin, r.ymax) ||
         out(r.xmax, r.ymin)) &&
        intersectsPosCircles(node->child[i], c, false)) {
      return true;
    }
  }
  return false;
}

bool RTree::intersectsPosCircles(const Node* node, const HalfPlane& h, bool positive) const {
  if (node->leaf) {
    for (int i = 0; i < node->count; ++i) {
      const Circle& s = node->circle[i];
      if (discMeetsHalfPlane(s.x, s.y, s.r, h, positive)) return true;
    }
    return false;
  }
  for (int i = 0; i < node->count; ++i) {
    const Rectangle& r = node->rect[i];
    const int onSideCorners = onSide(r.xmin, r.ymin, h) + onSide(r.xmax, r.ymax, h) +
                              onSide(r.xmin, r.ymax, h) + onSide(r.xmax, r.ymin, h);
    // A rectangle wholly in the query region holds a disc in it; one wholly outside holds none.
    const int inRegion = positive ? onSideCorners : 4 - onSideCorners;
    if (inRegion == 4) return true;
    if (inRegion > 0 && intersectsPosCircles(node->child[i], h, positive)) return true;
  }
  return false;
}

// ---- Diagnostics -------------------------------------------------------------------------------

void RTree::printPosCircles() const {
  printPosCircles(root);
}

void RTree::printPosCircles(const Node* node) const {
  if (node->leaf) {
    for (int i = 0; i < node->count; ++i) {
      const Circle& c = node->circle[i];
      out::Line() << "circle (" << c.x << ", " << c.y << ", " << c.r << ")";
    }
    return;
  }
  for (int i = 0; i < node->count; ++i) printPosCircles(node->child[i]);
}

void RTree::printNegCircles() const {
  for (const Circle& c : negCircles) {
    out::Line() << "circle (" << c.x << ", " << c.y << ", " << c.r << ")";
  }
}

std::ostream& operator<<(std::ostream& os, const RTree* tree) {
  if (tree != nullptr) os << "no implemented!";
  return os;
}

}  // namespace reg
