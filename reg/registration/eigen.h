// The front door for Eigen types: fitRotation, fitPose and registerClouds on Eigen point matrices,
// and the transforms of their results as Eigen types.
//
// Header-only: the library is compiled without Eigen and none of its other headers include it, so
// only a program that includes this header needs Eigen (3.3 or later) on its include path.
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <cstddef>

#include "reg/core/types.h"
#include "reg/registration/registration.h"
#include "reg/registration/workflow.h"

namespace reg {

// Points as the columns of a 3xn matrix. The packed column-major layout (outer stride 3) is that of
// Matrix3X, so a Matrix3Xd, a Map of one, a run of its columns (middleCols) or the transpose of a
// row-major nx3 matrix is searched in place. Any other double expression with 3 rows (a block of a
// taller matrix, a row-major 3xn) is first copied into a packed temporary that lives as long as the
// argument, that is for the call.
using EigenPoints = Eigen::Ref<const Eigen::Matrix3Xd, 0, Eigen::OuterStride<3>>;

namespace detail {

// A view of P; valid only while P (and the temporary it may hold) is.
inline Matrix3X pointView(const EigenPoints& P) {
  return {P.data(), static_cast<std::size_t>(P.cols())};
}

}  // namespace detail

inline TranslationBox toTranslationBox(const Eigen::AlignedBox3d& box) {
  return {{box.min().x(), box.min().y(), box.min().z()},
          {box.max().x(), box.max().y(), box.max().z()}};
}

// Transform3 and Eigen's default matrices are both column-major: element (r, c) is m[4c + r].
inline Eigen::Matrix4d toMatrix4d(const Transform3& T) {
  return Eigen::Map<const Eigen::Matrix4d>(T.m);
}

inline Eigen::Isometry3d toIsometry3d(const Transform3& T) {
  Eigen::Isometry3d I;
  I.matrix() = toMatrix4d(T);
  return I;
}

inline Transform3 toTransform3(const Eigen::Matrix4d& T) {
  Transform3 out;
  Eigen::Map<Eigen::Matrix4d>(out.m) = T;
  return out;
}

inline Transform3 toTransform3(const Eigen::Isometry3d& T) {
  return toTransform3(T.matrix());
}

inline Eigen::AngleAxisd toAngleAxisd(const AxisAngle& r) {
  return {r.angle, Eigen::Vector3d(r.axis.x, r.axis.y, r.axis.z)};
}

// The rotation found, as a 3x3 matrix.
inline Eigen::Matrix3d toMatrix3d(const RotationResult& r) {
  return Eigen::Map<const Eigen::Matrix3d>(r.rotation);
}

inline RotationResult fitRotation(const EigenPoints& X, const EigenPoints& Y,
                                  const Options& options) {
  return fitRotation(detail::pointView(X), detail::pointView(Y), options);
}

inline PoseResult fitPose(const EigenPoints& X, const EigenPoints& Y, const TranslationBox& box,
                          const Options& options) {
  return fitPose(detail::pointView(X), detail::pointView(Y), box, options);
}

inline PoseResult fitPose(const EigenPoints& X, const EigenPoints& Y,
                          const Eigen::AlignedBox3d& box, const Options& options) {
  return fitPose(detail::pointView(X), detail::pointView(Y), toTranslationBox(box), options);
}

inline RegistrationResult registerClouds(const EigenPoints& X, const EigenPoints& Y,
                                         const RegistrationOptions& options) {
  return registerClouds(detail::pointView(X), detail::pointView(Y), options);
}

}  // namespace reg
