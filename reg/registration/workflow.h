// From two clouds to a checked answer: downsampling, the certified search, a refinement on the
// full clouds and the measures of the fit, in one call that every front end shares.
//
//   1. Both clouds are reduced on a voxel grid (one point per occupied voxel, the mean of its
//      points), then optionally thinned to at most a given count, evenly spaced.
//   2. The certified search runs on the reduced clouds: fitPose over a translation box (by
//      default the box that holds every offset able to match a point, both clouds taken about
//      their centroids), or fitRotation.
//   3. A trimmed ICP refines the transform on the full clouds: pairs farther apart than th are
//      left out, so outliers do not pull the answer.
//   4. The fit is measured on the full clouds: the fraction of source points within th of the
//      target, the RMSE of those pairs and their count.
//
// Setups that make the search's certificate meaningless are reported as warnings, through the
// output sink and in the result: a th under which the identity already matches nearly
// everything, an optimum on the boundary of the translation box, a rotation-only search on
// clouds that differ by a translation.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "reg/core/types.h"
#include "reg/registration/registration.h"

namespace reg {

enum class Refinement {
  None,
  PointToPoint,  // trimmed ICP minimising the distances of matched pairs
  PointToPlane,  // trimmed ICP minimising the distances to the target's local planes
};

// The time the workflow's search takes at most by default, in seconds: a registration of scans
// answers within a minute, with its status and open bound saying whether the answer was proven
// optimal in that time. search.timeLimit = 0 searches until it is.
constexpr double kWorkflowTimeLimit = 60.0;

inline Options workflowSearchDefaults() {
  Options o;
  o.timeLimit = kWorkflowTimeLimit;
  return o;
}

struct RegistrationOptions {
  // The search: th, lwbnd, gap, matchLists, localRefinement, threads, budgets, sink, verbose.
  // th is also the inlier distance of the refinement and of the measures. Its time limit is
  // kWorkflowTimeLimit unless set.
  Options search = workflowSearchDefaults();
  // Rotations about the origin only (fitRotation) instead of rigid transforms (fitPose); the
  // refinement then turns the source about the origin too and never shifts it.
  bool rotationOnly = false;
  // Rotation-only: rotate both clouds about their centroids instead of the origin; the
  // refinement then also corrects the shift of the centroids, as a rigid motion.
  bool centre = false;
  // Skip the search: refine and measure from the initial transform (`initial`).
  bool skipSearch = false;
  Transform3 initial = Transform3::identity();

  // Edge of the voxel grid that reduces both clouds before the search: 0 takes th, a negative
  // value keeps every point.
  double voxel = 0.0;
  // At most this many points of each reduced cloud go to the search, evenly spaced through it (0:
  // all). The search's cost grows steeply with the source's points while a few hundred fix the
  // motion; the refinement and the measures then take every point.
  std::size_t maxSourcePoints = 500;
  std::size_t maxTargetPoints = 0;

  // The offsets searched by fitPose. With autoBox the clouds are searched about their centroids
  // over every offset that can match a point, and `box` is ignored.
  bool autoBox = true;
  TranslationBox box;

  // Warnings also as "warning: " lines through the output sink (a host with warnings of its
  // own, like the plug-ins', turns this off and raises them itself from the result).
  bool warningLines = true;

  Refinement refinement = Refinement::PointToPoint;
  int maxIterations = 50;
  // Neighbours whose plane gives a target point its normal (point-to-plane).
  int normalNeighbours = 12;
};

enum class WarningKind {
  ThresholdTooLarge,  // the identity matches nearly every point already
  BoxBoundary,        // the optimum offset touches a face of the translation box
  RotationOnlyShift,  // rotation-only, but the centroids stay far apart after the rotation
};

// "th-too-large", "box-boundary", "rotation-only-shift".
const char* toString(WarningKind kind);

struct RegistrationWarning {
  WarningKind kind;
  std::string message;
};

// How well a transform fits, measured on the full clouds.
struct FitMeasures {
  double fitness = 0.0;             // fraction of source points within th of some target point
  double inlierRmse = 0.0;          // root mean square distance of those points to their nearest
  std::size_t correspondences = 0;  // how many they are
};

struct RegistrationResult {
  // What the search ran on.
  std::size_t sourcePoints = 0, targetPoints = 0;  // full clouds
  std::size_t searchedSourcePoints = 0, searchedTargetPoints = 0;
  double voxel = 0.0;  // edge used, 0 when the clouds were not reduced
  bool searched = false;
  // The certified search, in the frame of the clouds as given: quality and bound count points of
  // the reduced source.
  int quality = 0;
  int upperBound = 0;
  Status status = Status::Optimal;
  SearchCounters counters;
  TranslationBox box;  // searched, in the centred frame when autoBox
  bool centred = false;
  Transform3 searchTransform = Transform3::identity();
  FitMeasures searchFit;  // of searchTransform on the full clouds
  // The refinement (equal to the search's transform and measures when switched off).
  bool refined = false;
  int iterations = 0;
  Transform3 transform = Transform3::identity();
  FitMeasures fit;
  double refineSeconds = 0.0;
  double seconds = 0.0;  // the whole call
  std::vector<RegistrationWarning> warnings;
};

// The whole workflow on a source X (moved) and a target Y, each held by the caller. Throws what
// fitPose and fitRotation throw (InvalidArgument, MemoryLimitExceeded), and InvalidArgument for a
// voxel edge or option that cannot be used.
RegistrationResult registerClouds(const Matrix3X& X, const Matrix3X& Y,
                                  const RegistrationOptions& options);

// The pieces, for front ends and tests.

// One point per occupied voxel of edge `voxel` (the grid anchored at the lowest corner of the
// cloud), the mean of its points, in the order of the voxels' integer coordinates (z, then y,
// then x slowest): the same output for the same input, whatever the order of equal voxels.
std::vector<double> voxelDownsample(const Matrix3X& P, double voxel);

// The translation box searched when none is given: with X and Y taken about their centroids
// (Xc, Yc), every offset c under which some rotation brings a point within th of the other cloud.
TranslationBox automaticBox(const Matrix3X& Xc, const Matrix3X& Yc, double th);

// th as a fraction of the diagonal of Y's bounding box (0.02: 2%); InvalidArgument when the
// fraction is not positive and finite, when Y is empty or its points all coincide.
double thresholdFromFraction(const Matrix3X& Y, double fraction);

// At most `count` points of P, evenly spaced (point k * n / count for k < count).
std::vector<double> evenlySpaced(const Matrix3X& P, std::size_t count);

// The measures of `T` applied to X, against Y, at inlier distance th (closed test).
FitMeasures measureFit(const Matrix3X& X, const Matrix3X& Y, const Transform3& T, double th,
                       int threads = 0);

}  // namespace reg
