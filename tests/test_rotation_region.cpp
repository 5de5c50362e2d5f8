// Rotation cubes: the octants kept by split, the centre rotation and the uncertainty angle.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>

#include "reg/rotation/rotation_region.h"
#include "tests/support/point_sets.h"

namespace reg::search {
namespace {

using Cube = RotationSearchSpaceRegion3DOFS8;

struct Split {
  Cube* slots[8];
  int count;
  explicit Split(const Cube& c) {
    for (auto& s : slots) s = reinterpret_cast<Cube*>(&sentinel);
    count = split(c, slots);
  }
  ~Split() {
    for (int i = 0; i < count; ++i) delete slots[i];
  }
  static inline int sentinel = 0;
};

TEST(RotationSplit, StartCubeGivesEightOctantsInOrder) {
  Split s(Cube::whole());
  ASSERT_EQ(s.count, 8);
  for (int k = 0; k < 8; ++k) {
    const Cube& c = *s.slots[k];
    EXPECT_EQ(c.lo.x, k & 1 ? 0.0 : -kPi) << k;
    EXPECT_EQ(c.hi.x, k & 1 ? kPi : 0.0) << k;
    EXPECT_EQ(c.lo.y, k & 2 ? 0.0 : -kPi) << k;
    EXPECT_EQ(c.hi.y, k & 2 ? kPi : 0.0) << k;
    EXPECT_EQ(c.lo.z, k & 4 ? 0.0 : -kPi) << k;
    EXPECT_EQ(c.hi.z, k & 4 ? kPi : 0.0) << k;
  }
}

TEST(RotationSplit, CubeBelowTheSizeLimitIsNotDivided) {
  // Only the x extent counts.
  Split tiny(Cube{{0, 0, 0}, {1e-16, 1, 1}});
  EXPECT_EQ(tiny.count, 0);
  EXPECT_EQ(tiny.slots[0], reinterpret_cast<Cube*>(&Split::sentinel));
  Split justAbove(Cube{{0, 0, 0}, {4e-16, 4e-16, 4e-16}});
  EXPECT_EQ(justAbove.count, 8);
  // One representable step wide on every axis, inside the ball near angle 3: the x extent passes
  // the size limit, but halving would give the cube back.
  const double a = 3.0, b = std::nextafter(3.0, 4.0), c = 0.1, d = std::nextafter(0.1, 1.0);
  ASSERT_GE(b - a, 2.220446049250313e-16);
  Split step(Cube{{a, c, c}, {b, d, d}});
  EXPECT_EQ(step.count, 0);
}

TEST(RotationSplit, OctantMeetingTheBallOnlyThroughAFaceIsDropped) {
  // The high-x, high-y, low-z octant is [-0.5, 0.5]² x [3.1, 4.1]: the ball pokes through its lower
  // face at (0, 0, 3.1), but its corners (norm 3.18) and centre lie outside. The other octants lie
  // wholly outside.
  Split s(Cube{{-1.5, -1.5, 3.1}, {0.5, 0.5, 5.1}});
  EXPECT_EQ(s.count, 0);
}

TEST(RotationSplit, CornerExactlyOnTheSphereKeepsItsOctant) {
  ASSERT_EQ(kPi * kPi, 9.869604401089358);
  Split s(Cube{{kPi, 0, 0}, {kPi + 1, 1, 1}});
  ASSERT_EQ(s.count, 1);
  EXPECT_EQ(s.slots[0]->lo.x, kPi);
  EXPECT_EQ(s.slots[0]->hi.x, kPi + 0.5);
  // Children form a prefix; the slots after them are untouched.
  for (int i = 1; i < 8; ++i) EXPECT_EQ(s.slots[i], reinterpret_cast<Cube*>(&Split::sentinel));
}

TEST(RotationRegion, CentreRotation) {
  const AxisAngle origin = Cube{{-1, -1, -1}, {1, 1, 1}}.centreRotation();
  EXPECT_EQ(origin.axis.x, 1);
  EXPECT_EQ(origin.axis.y, 0);
  EXPECT_EQ(origin.axis.z, 0);
  EXPECT_EQ(origin.angle, 0);

  const AxisAngle a = Cube{{0, 0.5, 0}, {0, 1.5, 0}}.centreRotation();  // centre (0, 1, 0)
  EXPECT_EQ(a.axis.y, 1);
  EXPECT_DOUBLE_EQ(a.angle, 1);

  const AxisAngle far = Cube{{2.5, 2.5, 0}, {3, 3, 0.5}}.centreRotation();  // |centre| > π
  EXPECT_EQ(far.angle, kPi);
  EXPECT_NEAR(far.axis.x * far.axis.x + far.axis.y * far.axis.y + far.axis.z * far.axis.z, 1,
              1e-15);
}

TEST(RotationRegion, UncertaintyAngle) {
  EXPECT_EQ(Cube::whole().uncertaintyAngle(), kPi);
  EXPECT_DOUBLE_EQ((Cube{{0, 0, 0}, {0.2, 0.2, 0.2}}).uncertaintyAngle(), 0.1 * 1.7320508075688772);
}

// Cubes of the start cube's subdivision at several levels, their rotation vectors sampled at the
// corners, on the faces and inside: none turns farther from the centre vector's rotation than the
// tight bound, which never exceeds the plain one and is well below it for cubes off the
// diagonals. The vectors in the ball lie in the cube's part in the ball, and none turns farther
// from the part's centre vector's rotation than the part's tight bound.
TEST(RotationRegion, TightUncertaintyAngleHoldsForEveryRotationOfTheCube) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  int below = 0, trimmed = 0, cubes = 0;
  for (int level = 1; level <= 6; ++level) {
    const int cells = 1 << level;
    const double side = 2 * kPi / cells;
    std::uniform_int_distribution<int> cell(0, cells - 1);
    for (int trial = 0; trial < 60; ++trial) {
      const Vector3 lo{-kPi + side * cell(rng), -kPi + side * cell(rng), -kPi + side * cell(rng)};
      const Cube cube{lo, {lo.x + side, lo.y + side, lo.z + side}};
      if (!cube.ballTest()) continue;
      ++cubes;
      const double plain = cube.uncertaintyAngle();
      const double tight = cube.tightUncertaintyAngle();
      ASSERT_LE(tight, plain);
      if (tight < 0.95 * plain) ++below;
      const AxisAngle centre = cube.centreVectorRotation();
      const Cube part = cube.ballPart();
      const AxisAngle partCentre = part.centreVectorRotation();
      const double partTight = part.tightUncertaintyAngle();
      ASSERT_LE(partTight, tight * (1 + 1e-12));
      if (partTight < 0.8 * tight) ++trimmed;
      double worst = 0, partWorst = 0;
      for (int s = 0; s < 400; ++s) {
        double t[3];
        for (double& v : t) v = unit(rng);
        if (s < 8) {
          for (int k = 0; k < 3; ++k) t[k] = (s >> k) & 1;
        } else if (s < 200) {
          t[s % 3] = (s / 3) % 2;
        }
        const Vector3 r{lo.x + side * t[0], lo.y + side * t[1], lo.z + side * t[2]};
        worst = std::max(worst, fixture::rotationDistance(centre, fixture::axisAngleOf(r)));
        if (r.x * r.x + r.y * r.y + r.z * r.z > kPi * kPi) continue;
        EXPECT_TRUE(part.lo.x <= r.x && r.x <= part.hi.x && part.lo.y <= r.y && r.y <= part.hi.y &&
                    part.lo.z <= r.z && r.z <= part.hi.z)
            << cube << " " << part;
        partWorst =
            std::max(partWorst, fixture::rotationDistance(partCentre, fixture::axisAngleOf(r)));
      }
      EXPECT_LE(worst, tight * (1 + 1e-9)) << cube << " level " << level;
      EXPECT_LE(partWorst, partTight * (1 + 1e-9)) << cube << " level " << level;
    }
  }
  EXPECT_GT(cubes, 150);
  EXPECT_GT(below, cubes / 10);
  EXPECT_GT(trimmed, cubes / 20);
}

TEST(RotationRegion, TightUncertaintyAngleIsThePlainOneWhereNothingIsGained) {
  const Cube cases[] = {
      Cube::whole(),
      {{-0.1, -0.1, -0.1}, {0.1, 0.1, 0.1}},  // about the origin
      {{1.0, 1.0, 1.0}, {1.2, 1.2, 1.2}},     // on a diagonal
  };
  for (const Cube& c : cases) {
    EXPECT_NEAR(c.tightUncertaintyAngle(), c.uncertaintyAngle(), 1e-9 * c.uncertaintyAngle()) << c;
  }
  // Along an axis near the ball's surface the turn across the radius is 2 sin(θ/2)/θ of it.
  const Cube axis{{2.6, -0.1, -0.1}, {2.8, 0.1, 0.1}};
  EXPECT_LT(axis.tightUncertaintyAngle(), 0.9 * axis.uncertaintyAngle());
  // So outside the ball, for the centre vector's own rotation, which turns by more than π.
  const Cube outside{{3.1, -0.1, -0.1}, {3.3, 0.1, 0.1}};
  EXPECT_LT(outside.tightUncertaintyAngle(), 0.9 * outside.uncertaintyAngle());
  EXPECT_NEAR(outside.centreVectorRotation().angle, 3.2, 1e-12);
  EXPECT_EQ(outside.centreRotation().angle, kPi);
}

TEST(RotationRegion, TextForm) {
  std::ostringstream os;
  os << Cube{{-1, 0.5, 2}, {0, 1.5, 3}};
  EXPECT_EQ(os.str(), "[(-1 0.5 2) (0 1.5 3)]");
}

}  // namespace
}  // namespace reg::search
