// Links the installed package, its headers included by their reg/ prefix: four points turned a
// quarter turn about z, found again by the rotation search through the plain door and through
// the Eigen one, and a shifted copy found by the pose search from Eigen matrices. Exits 0 when
// every point is matched each time and every search proved its answer optimal.
#include <cstdio>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <reg/registration/eigen.h>
#include <reg/registration/registration.h>

int main() {
  // Columns (x, y, z); Y is X turned by +90 degrees about z: (x, y, z) -> (-y, x, z).
  const double x[] = {1, 0, 0, 0, 2, 0, 0, 0, 1, 1, 1, 0.5};
  const double y[] = {0, 1, 0, -2, 0, 0, 0, 0, 1, -1, 1, 0.5};
  reg::Options options;
  options.th = 0.05;
  options.output = &reg::quietOutput();
  const reg::RotationResult r = reg::fitRotation({x, 4}, {y, 4}, options);
  std::printf("quality %d, upper bound %d, %s\n", r.quality, r.upperBound, reg::toString(r.status));

  // The same points as Eigen matrices, read in place.
  const Eigen::Matrix3Xd X = Eigen::Map<const Eigen::Matrix3Xd>(x, 3, 4);
  const Eigen::Matrix3Xd Y = Eigen::Map<const Eigen::Matrix3Xd>(y, 3, 4);
  const reg::RotationResult e = reg::fitRotation(X, Y, options);
  const Eigen::Matrix3d R = reg::toMatrix3d(e);
  std::printf("eigen: quality %d, %s, R(1, 0) = %.3f\n", e.quality, reg::toString(e.status),
              R(1, 0));

  // Y shifted by t: the pose search finds X -> Y + t, offset inside the box.
  const Eigen::Vector3d t(0.1, -0.2, 0.05);
  const Eigen::Matrix3Xd Yt = Y.colwise() + t;
  const Eigen::AlignedBox3d box(Eigen::Vector3d::Constant(-0.3), Eigen::Vector3d::Constant(0.3));
  const reg::PoseResult p = reg::fitPose(X, Yt, box, options);
  const Eigen::Isometry3d T = reg::toIsometry3d(p.transform);
  const double residual = (T * X - Yt).colwise().norm().maxCoeff();
  std::printf("eigen pose: quality %d, %s, largest residual %.3f\n", p.quality,
              reg::toString(p.status), residual);

  const bool ok = r.quality == 4 && r.status == reg::Status::Optimal && e.quality == 4 &&
                  e.status == reg::Status::Optimal && p.quality == 4 &&
                  p.status == reg::Status::Optimal && residual < options.th;
  return ok ? 0 : 1;
}
