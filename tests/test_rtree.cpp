// The circle R-tree: its answers against the plain angle test on the sphere, its structure after
// splits, and the edge cases that decide its behaviour.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "reg/geometry/geometry.h"
#include "reg/geometry/reg_rtree.h"
#include "tests/support/capture.h"

namespace reg {
namespace {

using geometry::Circle;
using geometry::HalfPlane;
using geometry::Rectangle;

// ---- Sphere helpers ----------------------------------------------------------------------------

Vector3 direction(double theta, double phi) {
  return {std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta)};
}

Vector3 neg(const Vector3& v) {
  return {-v.x, -v.y, -v.z};
}

// Angle between two unit vectors, accurate at 0 and π.
double angleBetween(const Vector3& a, const Vector3& b) {
  const double cx = a.y * b.z - a.z * b.y, cy = a.z * b.x - a.x * b.z, cz = a.x * b.y - a.y * b.x;
  return std::atan2(std::sqrt(cx * cx + cy * cy + cz * cz), a.x * b.x + a.y * b.y + a.z * b.z);
}

// The direction at angle `dist` from the unit vector c, towards azimuth psi around it.
Vector3 around(const Vector3& c, double dist, double psi) {
  // Orthonormal frame (c, e1, e2).
  Vector3 e1 = std::fabs(c.z) < 0.9 ? Vector3{-c.y, c.x, 0} : Vector3{0, -c.z, c.y};
  const double n1 = std::sqrt(e1.x * e1.x + e1.y * e1.y + e1.z * e1.z);
  e1 = {e1.x / n1, e1.y / n1, e1.z / n1};
  const Vector3 e2{c.y * e1.z - c.z * e1.y, c.z * e1.x - c.x * e1.z, c.x * e1.y - c.y * e1.x};
  const double cd = std::cos(dist), sd = std::sin(dist), cp = std::cos(psi), sp = std::sin(psi);
  return {cd * c.x + sd * (cp * e1.x + sp * e2.x), cd * c.y + sd * (cp * e1.y + sp * e2.y),
          cd * c.z + sd * (cp * e1.z + sp * e2.z)};
}

struct Cap {
  Vector3 c;
  double rho;
};

// Distance of a cap's boundary from N, as the reciprocal that scales the rounding of its image
// circle (of radius about 2/δ); 0 for the line case, which is stored as a half-plane.
double inverseLineDistance(const Vector3& c, double rho) {
  const double delta = std::fabs(geometry::polarAngle(c) - rho);
  return delta <= 1e-12 ? 0.0 : 1.0 / delta;
}

// Within this angle of a cap boundary an answer may go either way (rounding in the projection and
// the 1e-12 line-case window); every other answer must be exact...
constexpr double kBoundaryTolerance = 1e-11;
// ... plus this much times sin²(α/2) / δ, where α is the polar angle of the place where the
// boundaries meet and δ the distance from N of the boundary of a stored or query cap: an image
// circle of radius about 2/δ is placed only to about 1e-16 · 2/δ in the plane, which is
// 2 sin²(α/2) times that on the sphere.
constexpr double kLineScaleTolerance = 1e-14;

// The plain answers: does v lie within angle ρ + `extra` of some cap centre? A cap whose boundary
// (at angle ρ + extra) passes within the tolerance of v decides nothing, and when no cap says yes
// for certain, such a cap makes the query ambiguous.
class Oracle {
 public:
  enum Verdict { kNo, kYes, kAmbiguous };

  explicit Oracle(const std::vector<Cap>& caps) : caps_(caps) {
    for (const Cap& k : caps) {
      cx_.push_back(k.c.x);
      cy_.push_back(k.c.y);
      cz_.push_back(k.c.z);
      rho_.push_back(k.rho);
      cosR_.push_back(std::cos(k.rho));
      sinR_.push_back(std::sin(k.rho));
      invDelta_.push_back(inverseLineDistance(k.c, k.rho));
    }
  }

  // extra = 0: matchPoint; extra = d: matchPatch with query radius d.
  Verdict query(const Vector3& v, double extra) const {
    if (extra > 0 && std::fabs(extra - kPi) < 1e-12) return kYes;  // the query is the sphere
    const double invDeltaQuery = extra > 0 ? inverseLineDistance(v, extra) : 0.0;
    const double ce = std::cos(extra), se = std::sin(extra);
    bool ambiguous = false;
    for (std::size_t i = 0; i < caps_.size(); ++i) {
      const double limit = rho_[i] + extra;
      const double cosLimit = limit >= kPi ? -1.0 : cosR_[i] * ce - sinR_[i] * se;
      const double dot = v.x * cx_[i] + v.y * cy_[i] + v.z * cz_[i];
      // |cos a - cos b| <= |a - b|: a cosine margin is an angle margin at least as wide, here
      // wider than the tolerance.
      const double scale = kLineScaleTolerance * (invDelta_[i] + invDeltaQuery);
      const double margin = std::max(1e-6, 2 * (kBoundaryTolerance + scale));
      if (dot > cosLimit + margin) return kYes;
      if (dot < cosLimit - margin) continue;
      const Vector3& c = caps_[i].c;
      const double a = angleBetween(v, c);
      // Where the boundaries meet: on the great circle from c to v, at angle ρ from c.
      const Vector3 w = towards(c, v, rho_[i]);
      const double tol = kBoundaryTolerance + scale * (1 - w.z) / 2;
      if (a < limit - tol) return kYes;
      if (a <= limit + tol) ambiguous = true;
    }
    return ambiguous ? kAmbiguous : kNo;
  }

  // For failure messages: the cap whose boundary (at ρ + extra) is nearest to v, and how near.
  std::string nearest(const Vector3& v, double extra) const {
    std::size_t best = 0;
    double gap = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < caps_.size(); ++i) {
      const double g = std::fabs(angleBetween(v, caps_[i].c) - caps_[i].rho - extra);
      if (g < gap) {
        gap = g;
        best = i;
      }
    }
    std::ostringstream os;
    os.precision(17);
    os << "; nearest boundary: cap " << best << " (" << caps_[best].c.x << ", " << caps_[best].c.y
       << ", " << caps_[best].c.z << "; " << caps_[best].rho << "), signed gap "
       << angleBetween(v, caps_[best].c) - caps_[best].rho - extra;
    return os.str();
  }

 private:
  // The point at angle t from c on the great circle towards v (any great circle when v = ±c).
  static Vector3 towards(const Vector3& c, const Vector3& v, double t) {
    const double dot = v.x * c.x + v.y * c.y + v.z * c.z;
    Vector3 u{v.x - dot * c.x, v.y - dot * c.y, v.z - dot * c.z};
    const double n = std::sqrt(u.x * u.x + u.y * u.y + u.z * u.z);
    if (n < 1e-300) return around(c, t, 0.0);
    u = {u.x / n, u.y / n, u.z / n};
    return {std::cos(t) * c.x + std::sin(t) * u.x, std::cos(t) * c.y + std::sin(t) * u.y,
            std::cos(t) * c.z + std::sin(t) * u.z};
  }

  const std::vector<Cap>& caps_;
  std::vector<double> cx_, cy_, cz_, rho_, cosR_, sinR_, invDelta_;
};

class Rng {
 public:
  explicit Rng(unsigned seed) : g_(seed) {}
  double uniform(double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(g_);
  }
  double logUniform(double lo, double hi) { return std::exp(uniform(std::log(lo), std::log(hi))); }
  bool chance(double p) { return uniform(0, 1) < p; }
  Vector3 unit() { return direction(std::acos(uniform(-1, 1)), uniform(0, 2 * kPi)); }

 private:
  std::mt19937_64 g_;
};

// Builds the tree from the caps, swallowing the "line projection!" lines; returns their number.
int buildTree(RTree& tree, const std::vector<Cap>& caps) {
  reg::fixture::captureOutput();
  for (const Cap& k : caps) tree.addPatch(k.c, k.rho);
  const std::string out = reg::fixture::capturedOutput();
  int lines = 0;
  for (std::size_t p = out.find("line projection!\n"); p != std::string::npos;
       p = out.find("line projection!\n", p + 1)) {
    ++lines;
  }
  return lines;
}

struct Agreement {
  int compared = 0, skipped = 0, yes = 0, disagreements = 0;
  std::string firstFault;
};

// Compares matchPoint and matchPatch with the oracle on the given queries.
void compare(const RTree& tree, const Oracle& oracle, const std::vector<Vector3>& points,
             const std::vector<double>& radii, Agreement& point, Agreement& patch) {
  reg::fixture::captureOutput();  // line-case queries write "eval line projection"
  for (std::size_t q = 0; q < points.size(); ++q) {
    const Vector3& v = points[q];
    const Oracle::Verdict p = oracle.query(v, 0.0);
    if (p == Oracle::kAmbiguous) {
      ++point.skipped;
    } else {
      ++point.compared;
      point.yes += p == Oracle::kYes;
      if (tree.matchPoint(v) != (p == Oracle::kYes) && point.disagreements++ == 0) {
        std::ostringstream os;
        os.precision(17);
        os << "matchPoint(" << v.x << ", " << v.y << ", " << v.z << ") expected "
           << (p == Oracle::kYes) << oracle.nearest(v, 0.0);
        point.firstFault = os.str();
      }
    }
    const double d = radii[q];
    const Oracle::Verdict c = oracle.query(v, d);
    if (c == Oracle::kAmbiguous) {
      ++patch.skipped;
    } else {
      ++patch.compared;
      patch.yes += c == Oracle::kYes;
      if (tree.matchPatch(v, d) != (c == Oracle::kYes) && patch.disagreements++ == 0) {
        std::ostringstream os;
        os.precision(17);
        os << "matchPatch(" << v.x << ", " << v.y << ", " << v.z << "; " << d << ") expected "
           << (c == Oracle::kYes) << oracle.nearest(v, d);
        patch.firstFault = os.str();
      }
    }
  }
  reg::fixture::capturedOutput();
}

// Query directions: uniform, near N and the south pole, and near the boundaries of the caps;
// query radii from 0 to π, mostly small as in the rotation search.
void makeQueries(Rng& rng, const std::vector<Cap>& caps, int count, std::vector<Vector3>& points,
                 std::vector<double>& radii) {
  for (int q = 0; q < count; ++q) {
    const double kind = rng.uniform(0, 1);
    Vector3 v;
    if (kind < 0.6) {
      v = rng.unit();
    } else if (kind < 0.65) {
      v = direction(rng.logUniform(1e-11, 1e-2), rng.uniform(0, 2 * kPi));
    } else if (kind < 0.7) {
      v = direction(kPi - rng.logUniform(1e-11, 1e-2), rng.uniform(0, 2 * kPi));
    } else {
      const Cap& k = caps[static_cast<std::size_t>(rng.uniform(0, 1) * caps.size()) % caps.size()];
      const double off = rng.logUniform(1e-8, 1e-2) * (rng.chance(0.5) ? 1 : -1);
      v = around(k.c, std::clamp(k.rho + off, 0.0, kPi), rng.uniform(0, 2 * kPi));
    }
    points.push_back(v);
    const double r = rng.uniform(0, 1);
    double d;
    if (r < 0.02) {
      d = 0;
    } else if (r < 0.03) {
      d = kPi;
    } else if (r < 0.04) {
      d = kPi - 1e-13;
    } else if (r < 0.5) {
      d = rng.logUniform(1e-10, 1);
    } else {
      d = rng.uniform(0, kPi);
    }
    radii.push_back(d);
  }
}

// A mix of caps for a tree of n caps: small caps everywhere (sized so that about half of the
// sphere stays uncovered), caps containing N, caps whose boundary passes exactly through N (the
// line case), caps about both poles, tiny caps, caps of radius 0, and with `wide`, caps wider
// than a hemisphere.
std::vector<Cap> makeCaps(Rng& rng, int n, bool wide) {
  const double scale = std::min(kPi, 4.0 / std::sqrt(static_cast<double>(n)));
  std::vector<Cap> caps;
  for (int i = 0; i < n; ++i) {
    const double kind = rng.uniform(0, 1);
    Cap k{rng.unit(), 0};
    if (kind < 0.4) {
      k.rho = rng.logUniform(1e-4 * scale, scale);
    } else if (kind < 0.8) {
      k.rho = rng.uniform(0, scale);
    } else if (kind < 0.84) {
      // Line case: N exactly on the boundary.
      k.c = direction(rng.logUniform(1e-6, scale), rng.uniform(0, 2 * kPi));
      k.rho = geometry::polarAngle(k.c);
    } else if (kind < 0.88) {
      // N inside.
      k.c = direction(rng.uniform(0, scale), rng.uniform(0, 2 * kPi));
      k.rho = geometry::polarAngle(k.c) + rng.uniform(1e-6, scale);
    } else if (kind < 0.92) {
      k.rho = rng.logUniform(1e-12, 1e-6);
    } else if (kind < 0.94) {
      k.rho = 0;
    } else if (kind < 0.96) {
      k.c = {0, 0, -1};
      k.rho = rng.uniform(0, scale);
    } else if (kind < 0.98) {
      k.c = {0, 0, 1};
      k.rho = rng.uniform(0, scale);
    } else {
      // Close to the south pole, N farther than the radius.
      k.c = direction(kPi - rng.logUniform(1e-9, 1e-2), rng.uniform(0, 2 * kPi));
      k.rho = rng.uniform(0, scale);
    }
    caps.push_back(k);
  }
  if (wide) {
    // Caps wider than a hemisphere that all leave free a hole of radius beta about H, so that
    // both answers stay common: the line-case cap about -H (N on its boundary, stored as the
    // complement of a half-plane), and a cap about a point within 0.2 of -H.
    const double beta = rng.uniform(0.8, 1.2);
    const Vector3 H = direction(beta, rng.uniform(0, 2 * kPi));
    caps.push_back({neg(H), geometry::polarAngle(neg(H))});
    caps.push_back({around(neg(H), rng.uniform(0, 0.2), rng.uniform(0, 2 * kPi)),
                    rng.uniform(kPi / 2, kPi - beta - 0.35)});
  }
  return caps;
}

// ---- Agreement with the sphere -----------------------------------------------------------------

TEST(RTreeAgreement, MatchesThePlainAngleTest) {
  struct Case {
    const char* name;
    int caps;
    bool wide;
    int queries;
  };
  const Case cases[] = {
      {"10 caps", 10, false, 100000},       {"10 caps with wide ones", 10, true, 100000},
      {"100 caps", 100, false, 100000},     {"100 caps with wide ones", 100, true, 100000},
      {"1000 caps", 1000, false, 100000},   {"1000 caps with wide ones", 1000, true, 100000},
      {"10000 caps", 10000, false, 100000},
  };
  unsigned seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rng rng(seed++);
    const std::vector<Cap> caps = makeCaps(rng, c.caps, c.wide);
    RTree tree;
    const int lines = buildTree(tree, caps);
    int lineCaps = 0;
    for (const Cap& k : caps) lineCaps += std::fabs(geometry::polarAngle(k.c) - k.rho) < 1e-12;
    EXPECT_EQ(lines, lineCaps);
    if (c.caps >= 10000) {
      EXPECT_GE(tree.height, 2);
    }

    std::vector<Vector3> points;
    std::vector<double> radii;
    makeQueries(rng, caps, c.queries, points, radii);
    Oracle oracle(caps);
    Agreement point, patch;
    compare(tree, oracle, points, radii, point, patch);

    EXPECT_EQ(point.disagreements, 0) << point.firstFault;
    EXPECT_EQ(patch.disagreements, 0) << patch.firstFault;
    // The comparison means something: most queries are decided, with both answers common.
    EXPECT_GT(point.compared, 0.95 * c.queries);
    EXPECT_GT(patch.compared, 0.95 * c.queries);
    EXPECT_GT(point.yes, 1000);
    EXPECT_GT(point.compared - point.yes, 1000);
    EXPECT_GT(patch.compared - patch.yes, 500);
  }
}

// Caps whose boundary passes 1e-11, 1e-9 or 1e-7 from N, just outside the line-case window, and
// query caps like them: their images are circles of radius about 2/δ, held to the tolerance that
// grows with 1/δ away from N (kLineScaleTolerance). No cap may be lost, and none may match
// everything.
TEST(RTreeAgreement, NearLineCaps) {
  Rng rng(99);
  for (double delta : {1e-11, 1e-9, 1e-7}) {
    for (int sign : {1, -1}) {
      for (int variant = 0; variant < 3; ++variant) {
        // variant 0: moderate centre; 1: centre near the south pole with radius near π (θ + ρ near
        // 2π); 2: wider than a hemisphere.
        const double theta = variant == 0   ? rng.uniform(0.05, 1.5)
                             : variant == 1 ? kPi - rng.logUniform(1e-6, 1e-3)
                                            : rng.uniform(1.7, 3.0);
        SCOPED_TRACE("delta " + std::to_string(delta) + " sign " + std::to_string(sign) +
                     " variant " + std::to_string(variant));
        const Vector3 c = direction(theta, rng.uniform(0, 2 * kPi));
        // sign 1: N outside the cap by delta; -1: inside by delta.
        std::vector<Cap> caps{{c, geometry::polarAngle(c) - sign * delta}};
        for (int i = 0; i < 60; ++i) caps.push_back({rng.unit(), rng.uniform(0, 0.3)});
        RTree tree;
        EXPECT_EQ(buildTree(tree, caps), 0);

        std::vector<Vector3> points;
        std::vector<double> radii;
        makeQueries(rng, caps, 3000, points, radii);
        // Directions close to N on every side, and points near the special cap's boundary.
        for (int q = 0; q < 2000; ++q) {
          points.push_back(
              direction(rng.logUniform(1e-3 * delta, 1e3 * delta), rng.uniform(0, 2 * kPi)));
          radii.push_back(rng.logUniform(1e-3 * delta, 1e3 * delta));
          points.push_back(
              around(c, caps[0].rho + rng.uniform(-0.01, 0.01), rng.uniform(0, 2 * kPi)));
          radii.push_back(rng.uniform(0, 0.01));
        }
        // Query caps that are themselves near the line case.
        for (int q = 0; q < 2000; ++q) {
          const Vector3 v = rng.unit();
          points.push_back(v);
          radii.push_back(
              std::clamp(geometry::polarAngle(v) + (rng.chance(0.5) ? delta : -delta), 0.0, kPi));
        }
        Oracle oracle(caps);
        Agreement point, patch;
        compare(tree, oracle, points, radii, point, patch);
        EXPECT_EQ(point.disagreements, 0) << point.firstFault;
        EXPECT_EQ(patch.disagreements, 0) << patch.firstFault;
        EXPECT_GT(point.compared, 0.9 * static_cast<double>(points.size()));
        EXPECT_GT(patch.compared, 0.9 * static_cast<double>(points.size()));
      }
    }
  }
}

// ---- Structure ---------------------------------------------------------------------------------

Rectangle boundsOf(const Circle& c) {
  return {c.x - c.r, c.y - c.r, c.x + c.r, c.y + c.r};
}

bool contains(const Rectangle& outer, const Rectangle& inner) {
  return outer.xmin <= inner.xmin && outer.ymin <= inner.ymin && inner.xmax <= outer.xmax &&
         inner.ymax <= outer.ymax;
}

// Walks the tree, checking the invariants; returns the union of the rectangles below `node`.
Rectangle checkNode(const RTree& t, const RTree::Node* node, int depth, int& circles) {
  EXPECT_LE(node->count, RTree::kCapacity - 1);
  if (node != t.root) {
    EXPECT_GE(node->count, RTree::kMinFill);
  } else if (!node->leaf) {
    EXPECT_GE(node->count, 2);
  }
  Rectangle cover{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                  -std::numeric_limits<double>::infinity(),
                  -std::numeric_limits<double>::infinity()};
  auto grow = [&cover](const Rectangle& r) {
    cover = {std::min(cover.xmin, r.xmin), std::min(cover.ymin, r.ymin),
             std::max(cover.xmax, r.xmax), std::max(cover.ymax, r.ymax)};
  };
  if (node->leaf) {
    EXPECT_EQ(depth, t.height) << "every leaf at depth height";
    for (int i = 0; i < node->count; ++i) {
      const Rectangle b = boundsOf(node->circle[i]);
      EXPECT_TRUE(b.xmin == node->rect[i].xmin && b.ymin == node->rect[i].ymin &&
                  b.xmax == node->rect[i].xmax && b.ymax == node->rect[i].ymax);
      grow(b);
    }
    circles += node->count;
    return cover;
  }
  for (int i = 0; i < node->count; ++i) {
    const Rectangle below = checkNode(t, node->child[i], depth + 1, circles);
    EXPECT_TRUE(contains(node->rect[i], below)) << "internal rectangle covers its subtree";
    grow(node->rect[i]);
  }
  return cover;
}

int checkTree(const RTree& t) {
  EXPECT_EQ(t.path.size(), static_cast<std::size_t>(t.height));
  EXPECT_EQ(t.pathIndex.size(), static_cast<std::size_t>(t.height));
  int circles = 0;
  checkNode(t, t.root, 0, circles);
  return circles;
}

TEST(RTreeStructure, NewTreeIsAnEmptyLeaf) {
  RTree t;
  EXPECT_TRUE(t.root->leaf);
  EXPECT_EQ(t.root->count, 0);
  EXPECT_EQ(t.height, 0);
  EXPECT_FALSE(t.full);
  EXPECT_TRUE(t.path.empty() && t.pathIndex.empty());
  EXPECT_TRUE(t.negCircles.empty() && t.posHalfPlanes.empty() && t.negHalfPlanes.empty());
}

TEST(RTreeStructure, TwentyFifthDisjointCircleSplitsTheRoot) {
  RTree t;
  for (int i = 0; i < 24; ++i) t.insertPos(Circle{3.0 * i, 0, 1});
  EXPECT_TRUE(t.root->leaf);
  EXPECT_EQ(t.root->count, 24);
  t.insertPos(Circle{3.0 * 24, 0, 1});
  ASSERT_FALSE(t.root->leaf);
  EXPECT_EQ(t.height, 1);
  ASSERT_EQ(t.root->count, 2);
  const RTree::Node* a = t.root->child[0];
  const RTree::Node* b = t.root->child[1];
  EXPECT_TRUE(a->leaf && b->leaf);
  EXPECT_GE(a->count, 5);
  EXPECT_GE(b->count, 5);
  EXPECT_EQ(a->count + b->count, 25);
  EXPECT_EQ(checkTree(t), 25);
}

// Many random insertions: invariants hold at every size, and no circle is lost (its centre still
// matches: it is stored, or inside a stored circle of its leaf).
TEST(RTreeStructure, InvariantsAfterManyInsertions) {
  Rng rng(5);
  RTree t;
  std::vector<Circle> inserted;
  for (int i = 0; i < 20000; ++i) {
    const Circle c{rng.uniform(-100, 100), rng.uniform(-100, 100), rng.logUniform(1e-3, 3)};
    t.insertPos(c);
    inserted.push_back(c);
    if (i == 30 || i == 700 || i == 19999) checkTree(t);
  }
  EXPECT_GE(t.height, 3);
  for (const Circle& c : inserted) {
    ASSERT_TRUE(t.intersectsPosCircles(t.root, c.x, c.y));
    ASSERT_TRUE(t.intersectsPosCircles(t.root, c.x + 0.5 * c.r, c.y - 0.5 * c.r));
  }
}

TEST(RTreeStructure, RedundantPositiveCircleIsNotStored) {
  RTree t;
  t.insertPos(Circle{0, 0, 2});
  t.insertPos(Circle{0, 0, 2});    // identical
  t.insertPos(Circle{0.5, 0, 1});  // inside the first
  EXPECT_EQ(t.root->count, 1);
  t.insertPos(Circle{1.5, 0, 1});  // pokes out
  EXPECT_EQ(t.root->count, 2);
}

// When every pair of circles overlaps, slots 0 and 1 seed the split; when enlargement and area tie
// as well, entries alternate, the group with fewer entries first and B on equal counts.
TEST(RTreeStructure, SplitTiesAreBrokenBySlotOrderAndCounts) {
  RTree t;
  // Two large seeds of equal area, and 23 small circles in the corner area of both bounding
  // boxes: inside both boxes, outside both discs, all overlapping.
  t.insertPos(Circle{-0.1, 0, 10});
  t.insertPos(Circle{0.1, 0, 10});
  for (int k = 0; k < 23; ++k) t.insertPos(Circle{7 + 0.01 * k, 7, 1});
  ASSERT_EQ(t.height, 1);
  const RTree::Node* A = t.root->child[0];
  const RTree::Node* B = t.root->child[1];
  ASSERT_EQ(A->count, 12);
  ASSERT_EQ(B->count, 13);
  EXPECT_EQ(A->circle[0].x, -0.1);
  EXPECT_EQ(B->circle[0].x, 0.1);
  // Small circle k sits in slot k + 2; slot 2 goes to B, slot 3 to A, and so on.
  for (int i = 1; i < A->count; ++i) EXPECT_DOUBLE_EQ(A->circle[i].x, 7 + 0.01 * (2 * i - 1));
  for (int i = 1; i < B->count; ++i) EXPECT_DOUBLE_EQ(B->circle[i].x, 7 + 0.01 * (2 * i - 2));
}

// Entries that all prefer one group still leave the other group its minimum of 5.
TEST(RTreeStructure, SplitKeepsTheMinimumFill) {
  RTree t;
  t.insertPos(Circle{1000, 0, 1});  // far away: one seed
  for (int k = 0; k < 24; ++k) t.insertPos(Circle{3.0 * k, 0, 1});
  ASSERT_EQ(t.height, 1);
  const int a = t.root->child[0]->count, b = t.root->child[1]->count;
  EXPECT_EQ(std::min(a, b), 5);
  EXPECT_EQ(a + b, 25);
}

// ---- Negative circles, full, half-planes -------------------------------------------------------

TEST(RTreeInsertNeg, PruningKeepsOnlyUsefulCircles) {
  struct Case {
    const char* name;
    std::vector<Circle> insert;
    std::vector<Circle> kept;
  };
  const Case cases[] = {
      {"larger disc after smaller adds nothing", {{0, 0, 1}, {0, 0, 2}}, {{0, 0, 1}}},
      {"smaller disc after larger replaces it", {{0, 0, 2}, {0, 0, 1}}, {{0, 0, 1}}},
      {"the same circle twice leaves one copy", {{0, 0, 1}, {0, 0, 1}}, {{0, 0, 1}}},
      {"disjoint discs are all kept", {{0, 0, 1}, {5, 0, 1}}, {{0, 0, 1}, {5, 0, 1}}},
      {"removal keeps the order of the rest",
       {{0, 0, 1}, {5, 0, 2}, {10, 0, 1}, {5, 0, 1}},
       {{0, 0, 1}, {10, 0, 1}, {5, 0, 1}}},
      {"a circle made redundant after removals keeps the rest",
       {{0, 0, 3}, {20, 0, 1}, {30, 0, 1}, {0.5, 0, 2}, {20, 0, 2}},
       {{20, 0, 1}, {30, 0, 1}, {0.5, 0, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RTree t;
    for (const Circle& e : c.insert) t.insertNeg(e);
    ASSERT_EQ(t.negCircles.size(), c.kept.size());
    for (std::size_t i = 0; i < c.kept.size(); ++i) {
      EXPECT_EQ(t.negCircles[i].x, c.kept[i].x);
      EXPECT_EQ(t.negCircles[i].r, c.kept[i].r);
    }
    EXPECT_FALSE(t.full);
  }
}

TEST(RTreeInsertNeg, PointCircleMakesTheTreeFull) {
  RTree t;
  t.insertNeg(Circle{1, 1, 2});
  t.insertNeg(Circle{3, 3, 0.9e-12});
  EXPECT_TRUE(t.full);
  EXPECT_EQ(t.negCircles.size(), 1u);
  // After full: positive shapes are ignored, negative circles still recorded.
  t.insertPos(Circle{0, 0, 1});
  t.insertPos(HalfPlane{1, 0});
  t.insertNeg(HalfPlane{1, 0});
  t.insertNeg(Circle{50, 50, 1});
  EXPECT_EQ(t.root->count, 0);
  EXPECT_TRUE(t.posHalfPlanes.empty() && t.negHalfPlanes.empty());
  EXPECT_EQ(t.negCircles.size(), 2u);
  reg::fixture::captureOutput();
  Rng rng(3);
  for (int i = 0; i < 100; ++i) {
    const Vector3 v = rng.unit();
    EXPECT_TRUE(t.matchPoint(v));
    EXPECT_TRUE(t.matchPatch(v, 0.0));
    EXPECT_TRUE(t.matchPatch(v, geometry::polarAngle(v)));  // would be a line-case query
  }
  EXPECT_EQ(reg::fixture::capturedOutput(), "");
}

TEST(RTreeAddPatch, LineCasesPrintAndStoreHalfPlanes) {
  struct Case {
    const char* name;
    Vector3 v;
    double offset;  // angle - polar angle of v
    bool positive;
  };
  const Case cases[] = {
      {"narrower than a hemisphere", direction(0.8, 0.3), 0.0, true},
      {"just inside the window", direction(0.8, 0.3), 0.9e-12, true},
      {"hemisphere", direction(kPi / 2, 1.0), 0.0, true},
      {"wider than a hemisphere", direction(2.2, -1.0), 0.0, false},
      {"wider, just inside the window", direction(2.2, -1.0), -0.9e-12, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RTree t;
    reg::fixture::captureOutput();
    t.addPatch(c.v, geometry::polarAngle(c.v) + c.offset);
    EXPECT_EQ(reg::fixture::capturedOutput(), "line projection!\n");
    EXPECT_EQ(t.posHalfPlanes.size(), c.positive ? 1u : 0u);
    EXPECT_EQ(t.negHalfPlanes.size(), c.positive ? 0u : 1u);
    EXPECT_EQ(t.root->count, 0);
    // The cap's centre matches, its antipode does not.
    EXPECT_TRUE(t.matchPoint(c.v));
    EXPECT_FALSE(t.matchPoint(neg(c.v)));
  }
  // Outside the window: a circle, and nothing printed.
  RTree t;
  reg::fixture::captureOutput();
  t.addPatch(direction(0.8, 0.3), geometry::polarAngle(direction(0.8, 0.3)) + 1.1e-12);
  EXPECT_EQ(reg::fixture::capturedOutput(), "");
  EXPECT_EQ(t.negCircles.size(), 1u);
}

// Radius π about the south pole is a line case (θ = ρ = π); its complement is the cap of radius 0
// about N, whose half-plane is not a number: as a negative shape it matches everything.
TEST(RTreeAddPatch, WholeSphereAboutTheSouthPole) {
  RTree t;
  reg::fixture::captureOutput();
  t.addPatch({0, 0, -1}, kPi);
  EXPECT_EQ(reg::fixture::capturedOutput(), "line projection!\n");
  ASSERT_EQ(t.negHalfPlanes.size(), 1u);
  EXPECT_TRUE(std::isnan(t.negHalfPlanes[0].x));
  Rng rng(4);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(t.matchPoint(rng.unit()));
  EXPECT_TRUE(t.matchPoint({0, 0, 1}));
  EXPECT_TRUE(t.matchPoint({0, 0, -1}));
  EXPECT_TRUE(t.matchPatch({0, 0, -1}, 0.0));
  EXPECT_TRUE(t.matchPatch(direction(2.0, 1.0), 0.1));
}

// Radius π about any other centre is the whole sphere too, however close to the south pole: the
// outside of the image of its antipode, a circle of radius 0, which fills the tree.
TEST(RTreeAddPatch, WholeSphereAboutOtherCentres) {
  for (double theta : {0.0, 0.5, 2.0, kPi - 1e-3, kPi - 1e-7}) {
    SCOPED_TRACE(theta);
    RTree t;
    t.addPatch(direction(theta, 0.4), kPi);
    EXPECT_TRUE(t.full);
    Rng rng(6);
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(t.matchPoint(rng.unit()));
    EXPECT_TRUE(t.matchPoint(direction(kPi - theta, 0.4 + kPi)));  // the antipode of the centre
  }
}

// ---- Queries -----------------------------------------------------------------------------------

TEST(RTreeQuery, EmptyTreeAndWholeSphereQueries) {
  RTree t;
  reg::fixture::captureOutput();
  Rng rng(8);
  for (int i = 0; i < 200; ++i) {
    const Vector3 v = rng.unit();
    EXPECT_FALSE(t.matchPoint(v));
    EXPECT_FALSE(t.matchPatch(v, rng.uniform(0, kPi - 2e-12)));
    EXPECT_TRUE(t.matchPatch(v, kPi));
    EXPECT_TRUE(t.matchPatch(v, kPi - 0.9e-12));
  }
  EXPECT_FALSE(t.matchPoint({0, 0, 1}));
  EXPECT_FALSE(t.matchPoint({0, 0, -1}));
  EXPECT_EQ(reg::fixture::capturedOutput(), "");
}

TEST(RTreeQuery, PoleMatchesExactlyTheShapesOutsideTheRTree) {
  struct Case {
    const char* name;
    void (*fill)(RTree&);
    bool atPole;
  };
  const Case cases[] = {
      {"positive circle only",
       [](RTree& t) {
         t.insertPos(Circle{0, 0, 5});
       },
       false},
      {"negative circle",
       [](RTree& t) {
         t.insertNeg(Circle{0, 0, 5});
       },
       true},
      {"positive half-plane",
       [](RTree& t) {
         t.insertPos(HalfPlane{1, 0});
       },
       true},
      {"negative half-plane",
       [](RTree& t) {
         t.insertNeg(HalfPlane{1, 0});
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RTree t;
    c.fill(t);
    EXPECT_EQ(t.matchPoint({0, 0, 1}), c.atPole);
    EXPECT_EQ(t.matchPoint({0, 0, 1 + 2.2e-16}), c.atPole);  // a rotated N, rounded
    EXPECT_EQ(t.matchPoint(direction(0.5e-12, 1.0)), c.atPole);
  }
}

TEST(RTreeQuery, PlaneBoundaries) {
  RTree t;
  t.insertPos(Circle{0, 0, 1});
  t.insertNeg(Circle{10, 0, 3});
  // Closed positive circle, open outside of the negative circle.
  EXPECT_TRUE(t.intersectsPosCircles(t.root, 1, 0));
  EXPECT_FALSE(t.intersectsPosCircles(t.root, 1.0000001, 0));
  EXPECT_FALSE(t.intersectsNegCircles(13, 0));
  EXPECT_TRUE(t.intersectsNegCircles(13.0000001, 0));
  // A query disc touching the positive disc from outside meets it.
  EXPECT_TRUE(t.intersectsPosCircles(t.root, Circle{3, 0, 2}, true));
  EXPECT_FALSE(t.intersectsPosCircles(t.root, Circle{3.0000001, 0, 2}, true));
  // A query disc touching the negative circle from inside does not meet its outside.
  EXPECT_FALSE(t.intersectsNegCircles(Circle{11, 0, 2}));
  EXPECT_TRUE(t.intersectsNegCircles(Circle{11.0000001, 0, 2}));
  // The outside of a query circle that holds the positive disc misses it.
  EXPECT_FALSE(t.intersectsPosCircles(t.root, Circle{0, 0, 1.5}, false));
  EXPECT_TRUE(t.intersectsPosCircles(t.root, Circle{0.6, 0, 1.5}, false));
}

// Line x = 2 with its side x >= 2.
TEST(RTreeQuery, DiscsAgainstHalfPlanes) {
  struct Case {
    const char* name;
    Circle disc;
    bool meetsSide, meetsComplement;
  };
  const Case cases[] = {
      {"wholly on the origin's side", {0, 0, 1}, false, true},
      {"wholly on the far side", {5, 0, 1}, true, false},
      {"cut by the line, centre on the origin's side", {1.5, 0, 1}, true, true},
      {"cut by the line, centre beyond", {2.5, 0, 1}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RTree pos;
    pos.insertPos(HalfPlane{2, 0});
    EXPECT_EQ(pos.intersectsPosHalfPlanes(c.disc), c.meetsSide);
    RTree negative;
    negative.insertNeg(HalfPlane{2, 0});
    EXPECT_EQ(negative.intersectsNegHalfPlanes(c.disc), c.meetsComplement);
    // The same discs stored, against the half-plane as a query region.
    RTree stored;
    stored.insertPos(c.disc);
    EXPECT_EQ(stored.intersectsPosCircles(stored.root, HalfPlane{2, 0}, true), c.meetsSide);
    EXPECT_EQ(stored.intersectsPosCircles(stored.root, HalfPlane{2, 0}, false), c.meetsComplement);
  }
}

TEST(RTreeQuery, QueryDiscMeetsAPositiveHalfPlaneAlone) {
  RTree t;
  const Vector3 c = direction(0.6, 2.0);
  reg::fixture::captureOutput();
  t.addPatch(c, geometry::polarAngle(c));
  reg::fixture::capturedOutput();
  // A small query cap whose image is a disc, inside the stored cap, and one well outside it.
  EXPECT_TRUE(t.matchPatch(around(c, 0.3, 1.0), 0.05));
  EXPECT_FALSE(t.matchPatch(around(c, 1.2, 1.0), 0.05));
}

TEST(RTreeQuery, LineCaseQueries) {
  const Vector3 v = direction(0.7, 0.2);
  const double rho = geometry::polarAngle(v);
  struct Case {
    const char* name;
    void (*fill)(RTree&);
    Vector3 v;
    double angle;
    bool expected;
  };
  const Vector3 wide = direction(2.0, 0.2);
  const double wideRho = geometry::polarAngle(wide);
  // For the wide query, the origin's side of the line of halfPlaneSterProj(-wide, π - ρ).
  const Case cases[] = {
      {"negative circle answers yes",
       [](RTree& t) {
         t.insertNeg(Circle{50, 50, 1});
       },
       v, rho, true},
      {"half-plane answers yes",
       [](RTree& t) {
         t.insertNeg(HalfPlane{-3, 0});
       },
       v, rho, true},
      {"the pole alone meets nothing",
       [](RTree& t) {
         t.insertPos(Circle{0, 0, 1});
       },
       Vector3{0, 0, 1}, 0.0, false},
      {"narrow: disc on the side",
       [](RTree& t) {
         t.insertPos(Circle{3 * std::cos(0.2), 3 * std::sin(0.2), 0.1});
       },
       v, rho, true},
      {"narrow: disc on the origin's side",
       [](RTree& t) {
         t.insertPos(Circle{0, 0, 0.1});
       },
       v, rho, false},
      {"wide: disc on the origin's side",
       [](RTree& t) {
         t.insertPos(Circle{0, 0, 0.1});
       },
       wide, wideRho, true},
      {"wide: disc beyond the line",
       [](RTree& t) {
         t.insertPos(Circle{-10 * std::cos(0.2), -10 * std::sin(0.2), 0.1});
       },
       wide, wideRho, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RTree t;
    c.fill(t);
    reg::fixture::captureOutput();
    EXPECT_EQ(t.matchPatch(c.v, c.angle), c.expected);
    EXPECT_EQ(reg::fixture::capturedOutput(), "eval line projection\n");
  }
}

// ---- Printers ----------------------------------------------------------------------------------

TEST(RTreePrint, CirclesAndStream) {
  RTree t;
  t.insertPos(Circle{1, 2, 0.5});
  t.insertPos(Circle{-3, 4.25, 1});
  t.insertNeg(Circle{0, 0, 2});
  reg::fixture::captureOutput();
  t.printPosCircles();
  t.printNegCircles();
  EXPECT_EQ(reg::fixture::capturedOutput(),
            "circle (1, 2, 0.5)\ncircle (-3, 4.25, 1)\ncircle (0, 0, 2)\n");
  std::ostringstream os;
  os << &t;
  os << static_cast<const RTree*>(nullptr);
  EXPECT_EQ(os.str(), "no implemented!");
}

}  // namespace
}  // namespace reg
