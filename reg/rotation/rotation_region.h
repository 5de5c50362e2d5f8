// Cubes in the space of rotation vectors (angle-axis coordinates): the unit of work of every
// rotation search. A point r of a cube stands for the rotation by |r| about r/|r|; the rotations
// fill the closed ball |r| <= π, enclosed by the start cube [-π, π]³.
#pragma once

#include <ostream>

#include "reg/core/types.h"

namespace reg::search {

struct RotationSearchSpaceRegion3DOFS8 {
  Vector3 lo;
  Vector3 hi;

  // The whole rotation space: [-π, π]³.
  static RotationSearchSpaceRegion3DOFS8 whole();

  // The rotation of the cube's centre, its angle clamped to π. Centres outside the ball thus map to
  // their radial projection onto it, which is never farther than the centre from any rotation
  // vector of the ball (projection onto a convex set does not expand distances), so the bounds
  // built on it stay valid.
  AxisAngle centreRotation() const;

  // Half the cube's diagonal, clamped to π: for the centre rotation c and any r of the cube, the
  // angle between R(c)p and R(r)p is at most |r - c| for every unit vector p.
  double uncertaintyAngle() const;

  // The rotation of the centre vector c itself, its angle |c| not clamped: for a centre outside
  // the ball a turn by more than π (that by 2π - |c| about the opposite axis). The same as
  // centreRotation() for centres in the ball.
  AxisAngle centreVectorRotation() const;

  // For the centre vector's rotation and any r of the cube, a bound of the angle between R(c)p
  // and R(r)p for every unit vector p: never above uncertaintyAngle(), and below it for cubes
  // away from the origin and from the diagonals through it. Along the segment from c to
  // r = c + d the rotation turns at the rate |J(c + t d)·d|, J the Jacobian of the map from
  // rotation vectors to rotations, which is |d| along c + t d and 2 sin(θ/2)/θ times |d| across
  // it (θ = |c + t d|).
  // Also for boxes that are not cubes (see ballPart), from their half extents.
  double tightUncertaintyAngle() const;

  // The smallest box holding the cube's rotation vectors in the ball (the cube itself for cubes
  // inside it): the rotations of a cube that meets the sphere |r| = π are those of its part
  // inside, the others being those of vectors inside by 2π - |r| the other way. Its centre
  // vector's rotation and tight angle bound the cube's rotations more closely.
  RotationSearchSpaceRegion3DOFS8 ballPart() const;

  // True when the centre or a corner lies in the closed ball |r| <= π. Cubes made by halving the
  // start cube never straddle a coordinate plane, so their point nearest the origin is a corner
  // and this test is exact for them.
  bool ballTest() const;
};

// Writes the octants of `region` that pass the ball test into children[0..], in the order x
// fastest, then y, then z, low half before high half; returns their number (0 to 8). A cube whose
// x extent is below the double epsilon is not divided.
int split(RotationSearchSpaceRegion3DOFS8 region, RotationSearchSpaceRegion3DOFS8** children);
// The same children by value, for the searches: children[0..7] must have room for eight.
int split(const RotationSearchSpaceRegion3DOFS8& region, RotationSearchSpaceRegion3DOFS8* children);

// "[(lo.x lo.y lo.z) (hi.x hi.y hi.z)]"
std::ostream& operator<<(std::ostream& os, const RotationSearchSpaceRegion3DOFS8& region);

}  // namespace reg::search
