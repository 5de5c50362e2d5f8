// Spherical caps seen through the stereographic projection from the pole N = (0, 0, 1) onto the
// plane z = 0, and the law-of-cosines angle that turns a distance threshold around a point into
// the angular radius of a cap.
//
// A direction w != N maps to (w.x, w.y) / (1 - w.z); N maps to the point at infinity. A cap
// C(v, ρ) = {w : angle(w, v) <= ρ}, 0 <= ρ <= π, with polar angle θ of v (measured from N), maps to
//   - a closed disc when N lies outside the cap (θ > ρ),
//   - the outside of a circle when N lies inside it (θ < ρ),
//   - a half-plane when N lies on its boundary (θ = ρ, the line case).
// A "positive" shape stands for the set it describes, a "negative" one for its complement; the
// records below do not carry the kind, their users keep the kinds apart.
#pragma once

#include "reg/core/types.h"

namespace reg::geometry {

// Image circle: centre (x, y), radius r >= 0. Default construction leaves the fields unset.
struct Circle {
  double x;
  double y;
  double r;
};

// Half-plane given by the vector n = (x, y) from the origin to the nearest point of its boundary
// line {p : p·n = |n|²}. Its side is the closed half-plane {p : p·n >= |n|²}, away from the origin.
struct HalfPlane {
  double x;
  double y;
};

// Closed axis-aligned box. Default construction leaves the fields unset.
struct Rectangle {
  double xmin;
  double ymin;
  double xmax;
  double ymax;
};

// Within this angle of N a cap boundary is taken to pass through N (the line case), and a
// direction is taken to be N itself.
constexpr double kLineTolerance = 1e-12;

// Angular radius of the cap of directions in which the sphere of radius R about the origin meets
// the ball of radius E about a point at distance D from the origin; π when the whole sphere lies
// in the ball or D <= 1e-12. A sphere that touches the ball (|R - D| = E) gives 0, also when the
// cosine rounds above 1. Callers ask only for pairs with |R - D| <= E; a pair that misses the ball
// gets 0 too, never a value that is not a number (which a tree would store as a cap covering
// every direction).
double circleintersection(double R, double D, double E);

// The same angle, or -1 when the whole sphere lies in the ball (every direction matches).
double circleIntersectionAngle(double R, double D, double E);

// Polar angle of the direction of v, measured from N, in [0, π]. Evaluated as atan2(|(v.x, v.y)|,
// v.z), which equals acos(v.z) for unit v but keeps full precision near both poles (where acos
// loses half the digits) and stays a number for vectors whose length is 1 only up to rounding.
double polarAngle(const Vector3& v);

// Image circle of C(v, angle), for a cap that is not in the line case.
Circle circleSterProj(const Vector3& v, double angle);

// The same circle; inside is set true when the cap's image is the disc (θ >= angle), false when
// it is the outside of the circle.
Circle patchSterProj(const Vector3& v, double angle, bool& inside);

// patchSterProj for a caller that has already computed theta = polarAngle(v).
Circle patchSterProj(const Vector3& v, double theta, double angle, bool& inside);

// patchSterProj without trigonometry, for a query radius asked many times: with A = cot(θ/2), read
// off the coordinates of v, and B = cot(angle/2) given, the cotangent addition formulas give the
// boundary's images cot((θ - angle)/2) = (AB + 1)/(B - A) and cot((θ + angle)/2) = (AB - 1)/(A +
// B), with no cancellation but in B - A, which the line case excludes. h = |(v.x, v.y)| must be at
// least 1e-12 and 0 < angle < π. Returns false, writing nothing, when the cap is in the line case
// (|θ - angle| <= 1e-12, tested as |tan((θ - angle)/2)| = |B - A| / (1 + AB) <= tan(5e-13)).
bool patchSterProjCot(const Vector3& v, double h, double cotHalfAngle, Circle& c, bool& inside);

// Half-plane whose side is the image of C(v, angle), for a cap in the line case with
// angle <= π/2. For v on the z-axis the vector is not a number.
HalfPlane halfPlaneSterProj(const Vector3& v, double angle);

}  // namespace reg::geometry
