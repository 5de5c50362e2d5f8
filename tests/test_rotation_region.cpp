// Rotation cubes: the octants kept by split, the centre rotation and the uncertainty angle.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "reg/rotation/rotation_region.h"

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

TEST(RotationRegion, TextForm) {
  std::ostringstream os;
  os << Cube{{-1, 0.5, 2}, {0, 1.5, 3}};
  EXPECT_EQ(os.str(), "[(-1 0.5 2) (0 1.5 3)]");
}

}  // namespace
}  // namespace reg::search
