#include "reg/registration/workflow.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numeric>
#include <sstream>
#include <utility>

#include "reg/core/output.h"
#include "reg/core/parallel.h"
#include "reg/registration/nearest_index.h"
#include "reg/registration/registration_detail.h"

namespace reg {

namespace {

using detail::NearestIndex;

// Fixed chunks, so that sums over points are added in the same order for any thread count.
constexpr std::size_t kChunk = 1024;

std::size_t chunksOf(std::size_t n) {
  return (n + kChunk - 1) / kChunk;
}

// ---- Small dense algebra -----------------------------------------------------------------------

// Eigenvalues (ascending) and unit eigenvectors (columns of V) of the symmetric N x N matrix A by
// cyclic Jacobi rotations: exact to rounding for the 3x3 covariances and the 4x4 matrix of the
// quaternion fit, and free of the cancellation of closed-form cubic roots at nearly equal
// eigenvalues.
template <int N>
void symmetricEigen(std::array<std::array<double, N>, N> A, std::array<double, N>& values,
                    std::array<std::array<double, N>, N>& V) {
  for (int i = 0; i < N; ++i) {
    for (int j = 0; j < N; ++j) V[i][j] = i == j ? 1.0 : 0.0;
  }
  for (int sweep = 0; sweep < 60; ++sweep) {
    double off = 0.0;
    for (int p = 0; p < N; ++p) {
      for (int q = p + 1; q < N; ++q) off += A[p][q] * A[p][q];
    }
    if (off == 0.0) break;
    for (int p = 0; p < N; ++p) {
      for (int q = p + 1; q < N; ++q) {
        if (A[p][q] == 0.0) continue;
        const double theta = (A[q][q] - A[p][p]) / (2.0 * A[p][q]);
        const double t =
            (theta >= 0.0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
        for (int k = 0; k < N; ++k) {
          const double akp = A[k][p], akq = A[k][q];
          A[k][p] = c * akp - s * akq;
          A[k][q] = s * akp + c * akq;
        }
        for (int k = 0; k < N; ++k) {
          const double apk = A[p][k], aqk = A[q][k];
          A[p][k] = c * apk - s * aqk;
          A[q][k] = s * apk + c * aqk;
        }
        for (int k = 0; k < N; ++k) {
          const double vkp = V[k][p], vkq = V[k][q];
          V[k][p] = c * vkp - s * vkq;
          V[k][q] = s * vkp + c * vkq;
        }
      }
    }
  }
  std::array<int, N> order;
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](int a, int b) { return A[a][a] < A[b][b]; });
  std::array<std::array<double, N>, N> sorted;
  for (int j = 0; j < N; ++j) {
    values[j] = A[order[j]][order[j]];
    for (int i = 0; i < N; ++i) sorted[i][j] = V[i][order[j]];
  }
  V = sorted;
}

// Solves the symmetric positive semi-definite 6x6 system A x = b by Gaussian elimination with
// partial pivoting; a pivot that vanishes (a direction the pairs do not constrain, as sliding
// along a plane) leaves that component of x at 0.
std::array<double, 6> solve6(std::array<std::array<double, 7>, 6> M) {
  double scale = 0.0;
  for (int i = 0; i < 6; ++i) scale = std::max(scale, std::fabs(M[i][i]));
  const double tiny = 1e-14 * std::max(scale, 1e-300);
  std::array<bool, 6> free{};
  for (int c = 0; c < 6; ++c) {
    int pivot = c;
    for (int r = c + 1; r < 6; ++r) {
      if (std::fabs(M[r][c]) > std::fabs(M[pivot][c])) pivot = r;
    }
    std::swap(M[c], M[pivot]);
    if (std::fabs(M[c][c]) <= tiny) {
      free[c] = true;
      continue;
    }
    for (int r = c + 1; r < 6; ++r) {
      const double f = M[r][c] / M[c][c];
      for (int k = c; k < 7; ++k) M[r][k] -= f * M[c][k];
    }
  }
  std::array<double, 6> x{};
  for (int c = 5; c >= 0; --c) {
    if (free[c]) continue;
    double v = M[c][6];
    for (int k = c + 1; k < 6; ++k) v -= M[c][k] * x[k];
    x[c] = v / M[c][c];
  }
  return x;
}

Transform3 rigid(const double R[9], const double t[3]) {
  Transform3 T = Transform3::identity();
  for (int c = 0; c < 3; ++c) {
    for (int r = 0; r < 3; ++r) T.m[4 * c + r] = R[3 * c + r];
  }
  for (int r = 0; r < 3; ++r) T.m[12 + r] = t[r];
  return T;
}

// T2 * T1 without BLAS, for the many small compositions of the refinement.
Transform3 compose(const Transform3& a, const Transform3& b) {
  Transform3 c;
  for (int col = 0; col < 4; ++col) {
    for (int row = 0; row < 4; ++row) {
      double s = 0.0;
      for (int k = 0; k < 4; ++k) s += a.m[4 * k + row] * b.m[4 * col + k];
      c.m[4 * col + row] = s;
    }
  }
  return c;
}

void applyTo(const Transform3& T, const double* p, double out[3]) {
  for (int r = 0; r < 3; ++r) {
    out[r] = T.m[r] * p[0] + T.m[4 + r] * p[1] + T.m[8 + r] * p[2] + T.m[12 + r];
  }
}

// ---- Clouds ------------------------------------------------------------------------------------

Vector3 centroidOf(const Matrix3X& P) {
  // Summed in fixed chunks, so that a large cloud loses no digits to one long running sum.
  double s[3] = {0, 0, 0};
  for (std::size_t c = 0; c < chunksOf(P.n); ++c) {
    double part[3] = {0, 0, 0};
    for (std::size_t i = c * kChunk; i < std::min(P.n, (c + 1) * kChunk); ++i) {
      for (int k = 0; k < 3; ++k) part[k] += P.col(i)[k];
    }
    for (int k = 0; k < 3; ++k) s[k] += part[k];
  }
  const double n = P.n > 0 ? static_cast<double>(P.n) : 1.0;
  return {s[0] / n, s[1] / n, s[2] / n};
}

std::vector<double> shifted(const Matrix3X& P, const Vector3& by) {
  std::vector<double> out(3 * P.n);
  for (std::size_t i = 0; i < P.n; ++i) {
    out[3 * i] = P.col(i)[0] + by.x;
    out[3 * i + 1] = P.col(i)[1] + by.y;
    out[3 * i + 2] = P.col(i)[2] + by.z;
  }
  return out;
}

Matrix3X viewOf(const std::vector<double>& xyz) {
  return Matrix3X(xyz.data(), xyz.size() / 3);
}

// Unit normals of every point of Y, from the plane of its nearest neighbours (the eigenvector of
// their covariance with the smallest eigenvalue). The sign is arbitrary: point-to-plane
// distances do not depend on it.
std::vector<double> normalsOf(const Matrix3X& Y, const NearestIndex& index, int neighbours,
                              int threads) {
  std::vector<double> normals(3 * Y.n, 0.0);
  const std::size_t k =
      std::min<std::size_t>(static_cast<std::size_t>(std::max(neighbours, 3)), Y.n);
  parallel::forEach(threads, chunksOf(Y.n), [&](std::size_t c) {
    std::vector<std::size_t> idx(k);
    std::vector<double> d2(k);
    for (std::size_t i = c * kChunk; i < std::min(Y.n, (c + 1) * kChunk); ++i) {
      const std::size_t found = index.neighbours(Y.col(i), k, idx.data(), d2.data());
      double m[3] = {0, 0, 0};
      for (std::size_t j = 0; j < found; ++j) {
        for (int a = 0; a < 3; ++a) m[a] += Y.col(idx[j])[a] / static_cast<double>(found);
      }
      std::array<std::array<double, 3>, 3> C{};
      for (std::size_t j = 0; j < found; ++j) {
        double d[3];
        for (int a = 0; a < 3; ++a) d[a] = Y.col(idx[j])[a] - m[a];
        for (int a = 0; a < 3; ++a) {
          for (int b = 0; b < 3; ++b) C[a][b] += d[a] * d[b];
        }
      }
      std::array<double, 3> values;
      std::array<std::array<double, 3>, 3> V;
      symmetricEigen<3>(C, values, V);
      for (int a = 0; a < 3; ++a) normals[3 * i + a] = V[a][0];
    }
  });
  return normals;
}

// The nearest target point of every source point moved by T: its index and squared distance.
void correspond(const Matrix3X& X, const NearestIndex& index, const Transform3& T, int threads,
                std::vector<std::size_t>& nearest, std::vector<double>& d2) {
  nearest.resize(X.n);
  d2.resize(X.n);
  parallel::forEach(threads, chunksOf(X.n), [&](std::size_t c) {
    for (std::size_t i = c * kChunk; i < std::min(X.n, (c + 1) * kChunk); ++i) {
      double p[3];
      applyTo(T, X.col(i), p);
      index.nearest(p, nearest[i], d2[i]);
    }
  });
}

FitMeasures measuresOf(const std::vector<double>& d2, double th) {
  FitMeasures f;
  const double th2 = th * th;
  double sum = 0.0;
  for (std::size_t c = 0; c < chunksOf(d2.size()); ++c) {
    double part = 0.0;
    for (std::size_t i = c * kChunk; i < std::min(d2.size(), (c + 1) * kChunk); ++i) {
      if (d2[i] <= th2) {
        part += d2[i];
        ++f.correspondences;
      }
    }
    sum += part;
  }
  if (!d2.empty())
    f.fitness = static_cast<double>(f.correspondences) / static_cast<double>(d2.size());
  if (f.correspondences > 0) f.inlierRmse = std::sqrt(sum / static_cast<double>(f.correspondences));
  return f;
}

// The rigid motion that best maps the points a_i of the pairs onto b_i in the least-squares
// sense: the rotation is the unit quaternion of the largest eigenvalue of the 4x4 matrix built
// from the cross-covariance of the centred pairs, which is a proper rotation by construction
// (no reflection to correct, unlike an SVD solution).
//
// With a pivot q the motion is a rotation about q alone (the rotation-only model): the pairs are
// taken about q instead of their means, and the translation is q - R q.
Transform3 pointToPointStep(const Matrix3X& X, const Matrix3X& Y, const Transform3& T,
                            const std::vector<std::size_t>& nearest, const std::vector<double>& d2,
                            double th2, const Vector3* pivot) {
  double ma[3] = {0, 0, 0}, mb[3] = {0, 0, 0};
  std::size_t n = 0;
  for (std::size_t i = 0; i < X.n; ++i) {
    if (d2[i] > th2) continue;
    double a[3];
    applyTo(T, X.col(i), a);
    for (int k = 0; k < 3; ++k) {
      ma[k] += a[k];
      mb[k] += Y.col(nearest[i])[k];
    }
    ++n;
  }
  for (int k = 0; k < 3; ++k) {
    ma[k] /= static_cast<double>(n);
    mb[k] /= static_cast<double>(n);
  }
  if (pivot != nullptr) {
    ma[0] = mb[0] = pivot->x;
    ma[1] = mb[1] = pivot->y;
    ma[2] = mb[2] = pivot->z;
  }
  double S[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
  for (std::size_t i = 0; i < X.n; ++i) {
    if (d2[i] > th2) continue;
    double a[3];
    applyTo(T, X.col(i), a);
    const double* b = Y.col(nearest[i]);
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) S[r][c] += (a[r] - ma[r]) * (b[c] - mb[c]);
    }
  }
  const double xx = S[0][0], xy = S[0][1], xz = S[0][2], yx = S[1][0], yy = S[1][1], yz = S[1][2],
               zx = S[2][0], zy = S[2][1], zz = S[2][2];
  const std::array<std::array<double, 4>, 4> N{{{xx + yy + zz, yz - zy, zx - xz, xy - yx},
                                                {yz - zy, xx - yy - zz, xy + yx, zx + xz},
                                                {zx - xz, xy + yx, -xx + yy - zz, yz + zy},
                                                {xy - yx, zx + xz, yz + zy, -xx - yy + zz}}};
  std::array<double, 4> values;
  std::array<std::array<double, 4>, 4> V;
  symmetricEigen<4>(N, values, V);
  const double w = V[0][3], x = V[1][3], y = V[2][3], z = V[3][3];
  const double R[9] = {1 - 2 * (y * y + z * z), 2 * (x * y + w * z),     2 * (x * z - w * y),
                       2 * (x * y - w * z),     1 - 2 * (x * x + z * z), 2 * (y * z + w * x),
                       2 * (x * z + w * y),     2 * (y * z - w * x),     1 - 2 * (x * x + y * y)};
  double t[3];
  for (int r = 0; r < 3; ++r) t[r] = mb[r] - (R[r] * ma[0] + R[3 + r] * ma[1] + R[6 + r] * ma[2]);
  return rigid(R, t);
}

// One Gauss-Newton step of the point-to-plane distances, linearised about the current pose:
// a small rotation w and translation v change the signed distance of a to the plane (b, n) by
// (a x n)·w + n·v. Solved on coordinates taken about the mean of the matched points, which keeps
// the normal equations well scaled far from the origin.
// With a pivot the step is a rotation about it alone: m is the pivot and v is held at 0.
Transform3 pointToPlaneStep(const Matrix3X& X, const Matrix3X& Y,
                            const std::vector<double>& normals, const Transform3& T,
                            const std::vector<std::size_t>& nearest, const std::vector<double>& d2,
                            double th2, const Vector3* pivot) {
  double m[3] = {0, 0, 0};
  std::size_t n = 0;
  for (std::size_t i = 0; i < X.n; ++i) {
    if (d2[i] > th2) continue;
    double a[3];
    applyTo(T, X.col(i), a);
    for (int k = 0; k < 3; ++k) m[k] += a[k];
    ++n;
  }
  for (double& v : m) v /= static_cast<double>(n);
  if (pivot != nullptr) {
    m[0] = pivot->x;
    m[1] = pivot->y;
    m[2] = pivot->z;
  }
  std::array<std::array<double, 7>, 6> M{};
  for (std::size_t i = 0; i < X.n; ++i) {
    if (d2[i] > th2) continue;
    double a[3];
    applyTo(T, X.col(i), a);
    const double* b = Y.col(nearest[i]);
    const double* nn = &normals[3 * nearest[i]];
    for (int k = 0; k < 3; ++k) a[k] -= m[k];
    const double r =
        (a[0] + m[0] - b[0]) * nn[0] + (a[1] + m[1] - b[1]) * nn[1] + (a[2] + m[2] - b[2]) * nn[2];
    const double J[6] = {a[1] * nn[2] - a[2] * nn[1],
                         a[2] * nn[0] - a[0] * nn[2],
                         a[0] * nn[1] - a[1] * nn[0],
                         nn[0],
                         nn[1],
                         nn[2]};
    for (int p = 0; p < 6; ++p) {
      for (int q = 0; q < 6; ++q) M[p][q] += J[p] * J[q];
      M[p][6] -= J[p] * r;
    }
  }
  if (pivot != nullptr) {
    // v = 0: its rows become the identity, its columns leave the rotation's equations.
    for (int p = 3; p < 6; ++p) {
      for (int q = 0; q < 7; ++q) M[p][q] = p == q ? 1.0 : 0.0;
    }
    for (int p = 0; p < 3; ++p) {
      for (int q = 3; q < 6; ++q) M[p][q] = 0.0;
    }
  }
  const std::array<double, 6> x = solve6(M);
  const double angle = std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]);
  AxisAngle aa;
  if (angle > 0.0) aa = {{x[0] / angle, x[1] / angle, x[2] / angle}, angle};
  double R[9];
  rotationMatrix(aa, R);
  // About the mean m: p -> R (p - m) + m + v.
  double t[3];
  for (int r = 0; r < 3; ++r) {
    t[r] = m[r] + x[3 + r] - (R[r] * m[0] + R[3 + r] * m[1] + R[6 + r] * m[2]);
  }
  return rigid(R, t);
}

// How far a step moves the points: its rotation angle times the cloud's radius plus its
// translation.
double stepSize(const Transform3& D, double radius) {
  const double trace = D.m[0] + D.m[5] + D.m[10];
  const double angle = std::acos(std::max(-1.0, std::min(1.0, 0.5 * (trace - 1.0))));
  return angle * radius + std::sqrt(D.m[12] * D.m[12] + D.m[13] * D.m[13] + D.m[14] * D.m[14]);
}

std::string percent(double fraction) {
  std::ostringstream s;
  s.precision(3);
  s << 100.0 * fraction << "%";
  return s.str();
}

}  // namespace

const char* toString(WarningKind kind) {
  switch (kind) {
    case WarningKind::ThresholdTooLarge:
      return "th-too-large";
    case WarningKind::BoxBoundary:
      return "box-boundary";
    case WarningKind::RotationOnlyShift:
      return "rotation-only-shift";
  }
  return "unknown";
}

std::vector<double> voxelDownsample(const Matrix3X& P, double voxel) {
  if (!(voxel > 0.0) || !std::isfinite(voxel)) {
    throw InvalidArgument("The voxel edge must be a positive finite number.");
  }
  if (P.n == 0) return {};
  double lo[3];
  for (int k = 0; k < 3; ++k) lo[k] = P.col(0)[k];
  for (std::size_t i = 1; i < P.n; ++i) {
    for (int k = 0; k < 3; ++k) lo[k] = std::min(lo[k], P.col(i)[k]);
  }
  // Integer voxel coordinates; a grid too fine for 2^21 voxels per axis is refused rather than
  // wrapped.
  std::vector<std::pair<std::uint64_t, std::size_t>> keys(P.n);
  for (std::size_t i = 0; i < P.n; ++i) {
    std::uint64_t key = 0;
    for (int k = 2; k >= 0; --k) {
      const double cell = std::floor((P.col(i)[k] - lo[k]) / voxel);
      if (cell >= 2097152.0) {
        throw InvalidArgument(
            "The voxel edge is too small for the extent of the points (more "
            "than 2^21 voxels along an axis).");
      }
      key = (key << 21) | static_cast<std::uint64_t>(cell);
    }
    keys[i] = {key, i};
  }
  std::sort(keys.begin(), keys.end());
  std::vector<double> out;
  for (std::size_t begin = 0; begin < keys.size();) {
    std::size_t end = begin;
    double s[3] = {0, 0, 0};
    while (end < keys.size() && keys[end].first == keys[begin].first) {
      for (int k = 0; k < 3; ++k) s[k] += P.col(keys[end].second)[k];
      ++end;
    }
    const double n = static_cast<double>(end - begin);
    for (int k = 0; k < 3; ++k) out.push_back(s[k] / n);
    begin = end;
  }
  return out;
}

TranslationBox automaticBox(const Matrix3X& Xc, const Matrix3X& Yc, double th) {
  // About the centroids, a point p matching some y under any rotation has an offset c with
  // |c| <= |p - cX| + |y - cY| + th: this cube holds every offset that can match a point.
  const double m = detail::largestNorm(Xc) + detail::largestNorm(Yc) + th;
  return {{-m, -m, -m}, {m, m, m}};
}

double thresholdFromFraction(const Matrix3X& Y, double fraction) {
  if (!(fraction > 0.0) || !std::isfinite(fraction)) {
    throw InvalidArgument("th_frac must be a positive finite number");
  }
  if (Y.n == 0) throw InvalidArgument("th_frac needs a target with points");
  double lo[3], hi[3];
  for (int k = 0; k < 3; ++k) lo[k] = hi[k] = Y.col(0)[k];
  for (std::size_t i = 1; i < Y.n; ++i) {
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::min(lo[k], Y.col(i)[k]);
      hi[k] = std::max(hi[k], Y.col(i)[k]);
    }
  }
  const double th =
      fraction * std::sqrt((hi[0] - lo[0]) * (hi[0] - lo[0]) + (hi[1] - lo[1]) * (hi[1] - lo[1]) +
                           (hi[2] - lo[2]) * (hi[2] - lo[2]));
  if (!(th > 0.0)) throw InvalidArgument("th_frac gives th = 0: the target's points all coincide");
  return th;
}

std::vector<double> evenlySpaced(const Matrix3X& P, std::size_t count) {
  std::vector<double> out;
  const std::size_t kept = count == 0 || P.n <= count ? P.n : count;
  out.reserve(3 * kept);
  for (std::size_t k = 0; k < kept; ++k) {
    const std::size_t i =
        kept == P.n ? k
                    : static_cast<std::size_t>(static_cast<unsigned long long>(k) * P.n / count);
    out.insert(out.end(), P.col(i), P.col(i) + 3);
  }
  return out;
}

FitMeasures measureFit(const Matrix3X& X, const Matrix3X& Y, const Transform3& T, double th,
                       int threads) {
  if (X.n == 0 || Y.n == 0) return {};
  const NearestIndex index(Y);
  std::vector<std::size_t> nearest;
  std::vector<double> d2;
  correspond(X, index, T, parallel::resolveThreads(threads), nearest, d2);
  return measuresOf(d2, th);
}

RegistrationResult registerClouds(const Matrix3X& X, const Matrix3X& Y,
                                  const RegistrationOptions& options) {
  const detail::Stopwatch clock;
  const double th = options.search.th;
  detail::checkThreshold(th);
  detail::checkPoints(X, "X");
  detail::checkPoints(Y, "Y");
  if (std::isnan(options.voxel) || std::isinf(options.voxel)) {
    throw InvalidArgument("The voxel edge must be finite (0: th, negative: no reduction).");
  }
  if (options.maxIterations < 0) throw InvalidArgument("maxIterations must not be negative.");
  const int threads = parallel::resolveThreads(options.search.threads);
  const out::Scope scope(detail::sinkOf(options.search));

  RegistrationResult r;
  r.sourcePoints = X.n;
  r.targetPoints = Y.n;
  r.searchTransform = options.initial;

  const bool lines = options.warningLines;
  auto warn = [&r, lines](WarningKind kind, const std::string& message) {
    r.warnings.push_back({kind, message});
    if (lines) out::Line() << "warning: " << message;
  };

  // 1. The reduced clouds.
  r.voxel = options.voxel == 0.0 ? th : std::max(options.voxel, 0.0);
  // Views of the clouds as given when nothing reduces them.
  std::vector<double> xs, ys;
  Matrix3X Xs = X, Ys = Y;
  if (r.voxel > 0.0) {
    xs = voxelDownsample(X, r.voxel);
    ys = voxelDownsample(Y, r.voxel);
    Xs = viewOf(xs);
    Ys = viewOf(ys);
  }
  if (options.maxSourcePoints > 0 && Xs.n > options.maxSourcePoints) {
    xs = evenlySpaced(Xs, options.maxSourcePoints);
    Xs = viewOf(xs);
  }
  if (options.maxTargetPoints > 0 && Ys.n > options.maxTargetPoints) {
    ys = evenlySpaced(Ys, options.maxTargetPoints);
    Ys = viewOf(ys);
  }
  r.searchedSourcePoints = Xs.n;
  r.searchedTargetPoints = Ys.n;

  // 2. The certified search.
  const Vector3 cx = centroidOf(Xs), cy = centroidOf(Ys);
  const bool centred = options.rotationOnly ? options.centre : options.autoBox;
  // The offset c of p -> R (p + c) for a transform T = [R, t] of the box's frame: R^T t.
  auto offsetOf = [](const Transform3& T, double c[3]) {
    const double* m = T.m;
    c[0] = m[0] * m[12] + m[1] * m[13] + m[2] * m[14];
    c[1] = m[4] * m[12] + m[5] * m[13] + m[6] * m[14];
    c[2] = m[8] * m[12] + m[9] * m[13] + m[10] * m[14];
  };
  auto boxFrame = [&](const Transform3& T) {
    return centred ? compose(compose(Transform3::fromTranslation({-cy.x, -cy.y, -cy.z}), T),
                             Transform3::fromTranslation(cx))
                   : T;
  };
  // The search returns the centre of its last box, which lies within half a box of the optimum:
  // an offset within th of a face (or a fiftieth of the box) may be held there by the face, the
  // better offsets lying outside. Sides narrower than 2 th fix that coordinate.
  auto onFace = [&](const Transform3& T) {
    double c[3];
    offsetOf(T, c);
    const double lo[3] = {r.box.lo.x, r.box.lo.y, r.box.lo.z};
    const double hi[3] = {r.box.hi.x, r.box.hi.y, r.box.hi.z};
    for (int k = 0; k < 3; ++k) {
      const double width = hi[k] - lo[k];
      if (width <= 2.0 * th) continue;
      const double tolerance = std::max(th, 0.02 * width);
      if (c[k] - lo[k] <= tolerance || hi[k] - c[k] <= tolerance) return true;
    }
    return false;
  };
  bool searchOnFace = false;
  if (!options.skipSearch) {
    r.searched = true;
    r.centred = centred;
    // The points searched: about their centroids, or exactly as they are.
    std::vector<double> xcentred, ycentred;
    Matrix3X xc = Xs, yc = Ys;
    if (centred) {
      xcentred = shifted(Xs, {-cx.x, -cx.y, -cx.z});
      ycentred = shifted(Ys, {-cy.x, -cy.y, -cy.z});
      xc = viewOf(xcentred);
      yc = viewOf(ycentred);
    }
    Transform3 found = Transform3::identity();
    if (options.rotationOnly) {
      const RotationResult s = fitRotation(xc, yc, options.search);
      found = Transform3::fromRotation(s.axisAngle);
      r.quality = s.quality;
      r.upperBound = s.upperBound;
      r.status = s.status;
      r.counters = s.counters;
    } else {
      if (options.autoBox) {
        r.box = automaticBox(xc, yc, th);
      } else {
        r.box = options.box;
      }
      const PoseResult s = fitPose(xc, yc, r.box, options.search);
      found = s.transform;
      r.quality = s.quality;
      r.upperBound = s.upperBound;
      r.status = s.status;
      r.counters = s.counters;
      searchOnFace = r.quality > 0 && onFace(found);
    }
    r.searchTransform = centred ? compose(compose(Transform3::fromTranslation(cy), found),
                                          Transform3::fromTranslation({-cx.x, -cx.y, -cx.z}))
                                : found;
  }

  // Guards on the setup.
  if (Xs.n > 0 && Ys.n > 0) {
    const double diagonal = detail::diagonalOf(Y);
    if (th >= 0.05 * diagonal) {
      double matched = measureFit(Xs, Ys, Transform3::identity(), th, threads).fitness;
      if (centred) {
        const Transform3 about =
            Transform3::fromTranslation({cy.x - cx.x, cy.y - cx.y, cy.z - cx.z});
        matched = std::max(matched, measureFit(Xs, Ys, about, th, threads).fitness);
      }
      if (matched >= 0.9) {
        std::ostringstream text;
        text.precision(4);
        text << "th = " << th << " is " << percent(th / diagonal)
             << " of the target's diagonal: the identity"
             << (centred ? " (about the centroids)" : "") << " already matches " << percent(matched)
             << " of the points, so nearly every transform looks optimal (th is a distance in the "
                "clouds' units; a fraction of the diagonal such as 2% is 0.02)";
        warn(WarningKind::ThresholdTooLarge, text.str());
      }
    }
    if (options.rotationOnly && !options.centre && r.searched) {
      const Vector3 fx = centroidOf(X), fy = centroidOf(Y);
      double moved[3];
      const double p[3] = {fx.x, fx.y, fx.z};
      applyTo(r.searchTransform, p, moved);
      const double gap =
          std::sqrt((moved[0] - fy.x) * (moved[0] - fy.x) + (moved[1] - fy.y) * (moved[1] - fy.y) +
                    (moved[2] - fy.z) * (moved[2] - fy.z));
      // Noise and outliers move a centroid by a fraction of th, partial overlap by more; five
      // th is past what a rotation about the origin leaves for scans it can align.
      if (gap > 5.0 * th) {
        std::ostringstream text;
        text.precision(4);
        text << "rotation-only search, but the centroids lie " << gap
             << " apart after the rotation (" << gap / th
             << " th): the clouds seem to differ by a translation, which a rotation about the "
                "origin cannot undo (centre both clouds, or search rigid transforms)";
        warn(WarningKind::RotationOnlyShift, text.str());
      }
    }
  }

  // 3. The refinement on the full clouds, and 4. the measures.
  if (X.n > 0 && Y.n > 0) {
    const detail::Stopwatch refineClock;
    const NearestIndex index(Y);
    std::vector<std::size_t> nearest;
    std::vector<double> d2;
    correspond(X, index, r.searchTransform, threads, nearest, d2);
    r.searchFit = measuresOf(d2, th);
    r.transform = r.searchTransform;
    r.fit = r.searchFit;
    // A cancelled call returns at once with the search's answer; a budget stop is refined.
    if (options.refinement != Refinement::None && options.maxIterations > 0 &&
        r.status != Status::Cancelled) {
      r.refined = true;
      std::vector<double> normals;
      if (options.refinement == Refinement::PointToPlane) {
        normals = normalsOf(Y, index, options.normalNeighbours, threads);
      }
      const double radius = std::max(
          detail::largestNorm(X, {-centroidOf(X).x, -centroidOf(X).y, -centroidOf(X).z}), th);
      // Steps below this move no point by more than a millionth of th: converged.
      const double still = 1e-6 * th;
      // Rotations about the origin stay such rotations. Centred clouds were moved by the
      // difference of their centroids, a guess that outliers and partial overlap bias: the
      // refinement corrects it as a rigid motion.
      const Vector3 origin{0.0, 0.0, 0.0};
      const Vector3* about = options.rotationOnly && !options.centre ? &origin : nullptr;
      for (int it = 0; it < options.maxIterations && r.fit.correspondences >= 3; ++it) {
        const Transform3 step =
            options.refinement == Refinement::PointToPlane
                ? pointToPlaneStep(X, Y, normals, r.transform, nearest, d2, th * th, about)
                : pointToPointStep(X, Y, r.transform, nearest, d2, th * th, about);
        r.transform = compose(step, r.transform);
        correspond(X, index, r.transform, threads, nearest, d2);
        r.fit = measuresOf(d2, th);
        r.iterations = it + 1;
        if (stepSize(step, radius) <= still) break;
      }
      if (options.search.verbose) {
        out::Line() << "refinement: " << r.iterations << " iterations, fitness "
                    << r.searchFit.fitness << " -> " << r.fit.fitness << ", inlier RMSE "
                    << r.fit.inlierRmse;
      }
    }
    r.refineSeconds = refineClock.seconds();
  }
  // The box, once more: the refinement is free to leave it, and does so when better transforms
  // lie outside.
  if (r.searched && !options.rotationOnly && r.quality > 0) {
    double c[3], refined[3];
    offsetOf(boxFrame(r.searchTransform), c);
    offsetOf(boxFrame(r.transform), refined);
    const bool left = r.refined && (refined[0] < r.box.lo.x - th || refined[0] > r.box.hi.x + th ||
                                    refined[1] < r.box.lo.y - th || refined[1] > r.box.hi.y + th ||
                                    refined[2] < r.box.lo.z - th || refined[2] > r.box.hi.z + th);
    if (searchOnFace || left) {
      std::ostringstream text;
      text.precision(6);
      text << "the optimum offset (" << c[0] << ", " << c[1] << ", " << c[2] << ") "
           << (searchOnFace ? "lies on the boundary of" : "is in") << " the translation box ["
           << r.box.lo.x << ", " << r.box.lo.y << ", " << r.box.lo.z << "; " << r.box.hi.x << ", "
           << r.box.hi.y << ", " << r.box.hi.z << "]";
      if (left) {
        text << ", and the refinement left the box for (" << refined[0] << ", " << refined[1]
             << ", " << refined[2] << ")";
      }
      text << ": the box may be too small, so better transforms may lie outside it (enlarge "
              "it, or use the automatic box)";
      warn(WarningKind::BoxBoundary, text.str());
    }
  }
  r.seconds = clock.seconds();
  return r;
}

}  // namespace reg
