#include "reg/registration/pose_polish.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "reg/core/parallel.h"
#include "reg/registration/registration_detail.h"
#include "reg/rotation/rotation_region.h"

namespace reg::search {

namespace {

// Eigenvector of the largest eigenvalue of the symmetric 4x4 matrix a (destroyed), by cyclic
// Jacobi rotations: the rotations converge quadratically, a few sweeps reach double precision.
void largestEigenvector(double a[4][4], double v[4]) {
  double e[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
  for (int sweep = 0; sweep < 30; ++sweep) {
    double off = 0.0, scale = 0.0;
    for (int p = 0; p < 4; ++p) {
      scale += a[p][p] * a[p][p];
      for (int q = p + 1; q < 4; ++q) off += a[p][q] * a[p][q];
    }
    if (off <= 1e-30 * scale || off == 0.0) break;
    for (int p = 0; p < 4; ++p) {
      for (int q = p + 1; q < 4; ++q) {
        if (a[p][q] == 0.0) continue;
        const double theta = (a[q][q] - a[p][p]) / (2.0 * a[p][q]);
        const double t =
            (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
        const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
        for (int k = 0; k < 4; ++k) {
          const double akp = a[k][p], akq = a[k][q];
          a[k][p] = c * akp - s * akq;
          a[k][q] = s * akp + c * akq;
        }
        for (int k = 0; k < 4; ++k) {
          const double apk = a[p][k], aqk = a[q][k];
          a[p][k] = c * apk - s * aqk;
          a[q][k] = s * apk + c * aqk;
        }
        for (int k = 0; k < 4; ++k) {
          const double ekp = e[k][p], ekq = e[k][q];
          e[k][p] = c * ekp - s * ekq;
          e[k][q] = s * ekp + c * ekq;
        }
      }
    }
  }
  int top = 0;
  for (int k = 1; k < 4; ++k) {
    if (a[k][k] > a[top][top]) top = k;
  }
  for (int k = 0; k < 4; ++k) v[k] = e[k][top];
}

// The rotation R and translation t minimising the sum of |R·x + t - y|^2 over the pairs.
bool fit(const std::vector<double>& xs, const std::vector<double>& ys, double R[9], double t[3]) {
  const std::size_t m = xs.size() / 3;
  if (m < 3) return false;
  double mx[3] = {0, 0, 0}, my[3] = {0, 0, 0};
  for (std::size_t i = 0; i < m; ++i) {
    for (int k = 0; k < 3; ++k) {
      mx[k] += xs[3 * i + k];
      my[k] += ys[3 * i + k];
    }
  }
  for (int k = 0; k < 3; ++k) {
    mx[k] /= static_cast<double>(m);
    my[k] /= static_cast<double>(m);
  }
  double S[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};  // S[a][b] = sum of x_a y_b, centred
  for (std::size_t i = 0; i < m; ++i) {
    for (int a = 0; a < 3; ++a) {
      for (int b = 0; b < 3; ++b) S[a][b] += (xs[3 * i + a] - mx[a]) * (ys[3 * i + b] - my[b]);
    }
  }
  // The quaternion of the best rotation maximises q^T N q over unit q.
  double N[4][4] = {
      {S[0][0] + S[1][1] + S[2][2], S[1][2] - S[2][1], S[2][0] - S[0][2], S[0][1] - S[1][0]},
      {S[1][2] - S[2][1], S[0][0] - S[1][1] - S[2][2], S[0][1] + S[1][0], S[2][0] + S[0][2]},
      {S[2][0] - S[0][2], S[0][1] + S[1][0], -S[0][0] + S[1][1] - S[2][2], S[1][2] + S[2][1]},
      {S[0][1] - S[1][0], S[2][0] + S[0][2], S[1][2] + S[2][1], -S[0][0] - S[1][1] + S[2][2]}};
  double q[4];
  largestEigenvector(N, q);
  const double norm = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  if (!(norm > 0.0)) return false;
  const double w = q[0] / norm, x = q[1] / norm, y = q[2] / norm, z = q[3] / norm;
  quaternionMatrix(w, x, y, z, R);
  for (int r = 0; r < 3; ++r) {
    t[r] = my[r] - (R[r] * mx[0] + R[3 + r] * mx[1] + R[6 + r] * mx[2]);
  }
  return true;
}

void apply(const Transform3& T, const double* p, double q[3]) {
  for (int r = 0; r < 3; ++r)
    q[r] = T.m[r] * p[0] + T.m[4 + r] * p[1] + T.m[8 + r] * p[2] + T.m[12 + r];
}

// Counts of the cells of a grid of dims[0] x dims[1] x dims[2], for one thread, cleared by a
// generation stamp instead of a pass over them: an array of every cell when it takes no more
// memory than a table of twice the cells that can be met (bunny, 250 points: 59,319 cells
// against a table of 65,536; one read a vote, no probing), else open addressing over that
// power-of-two table (the scans' automatic boxes: 389,017 and 493,039 cells).
class CellCounts {
 public:
  void reset(std::size_t expected, const std::uint64_t dims[3]) {
    for (int k = 0; k < 3; ++k) dims_[k] = dims[k];
    const std::uint64_t cells = dims[0] * dims[1] * dims[2];
    // A cell of the array takes 8 bytes, a slot of the table 16 (its count and its key).
    const std::size_t table = tableSize(expected);
    dense_ = cells <= 2 * std::uint64_t{table};
    const std::size_t size = dense_ ? static_cast<std::size_t>(cells) : table;
    if (slots_.size() != size) {
      slots_.assign(size, 0);
      stamp_ = 0;
    }
    if (!dense_ && keys_.size() != size) keys_.assign(size, 0);
    if (++stamp_ == 0) {
      std::fill(slots_.begin(), slots_.end(), 0u);
      stamp_ = 1;
    }
    used_ = 0;
  }
  // Adds one to the cell c (while the table has room) and returns its count.
  std::uint32_t add(const std::uint64_t c[3]) {
    if (dense_) {
      return bump(slots_[static_cast<std::size_t>((c[0] * dims_[1] + c[1]) * dims_[2] + c[2])]);
    }
    const std::uint64_t key = (c[0] << 40) | (c[1] << 20) | c[2];
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 20) & mask;
    while (stampOf(slots_[at]) == stamp_ && keys_[at] != key) at = (at + 1) & mask;
    if (stampOf(slots_[at]) != stamp_) {
      if (2 * (used_ + 1) > slots_.size()) return 0;
      keys_[at] = key;
      ++used_;
    }
    return bump(slots_[at]);
  }

 private:
  static std::size_t tableSize(std::size_t expected) {
    std::size_t size = 1024;
    while (size < 2 * expected) size *= 2;
    return size;
  }
  static std::uint32_t stampOf(std::uint64_t slot) {
    return static_cast<std::uint32_t>(slot >> 32);
  }
  // A slot holds its stamp above its count.
  std::uint32_t bump(std::uint64_t& slot) const {
    if (stampOf(slot) != stamp_) slot = std::uint64_t{stamp_} << 32;
    return static_cast<std::uint32_t>(++slot);
  }
  std::vector<std::uint64_t> slots_;
  std::vector<std::uint64_t> keys_;
  std::uint64_t dims_[3] = {1, 1, 1};
  bool dense_ = false;
  std::uint32_t stamp_ = 0;
  std::size_t used_ = 0;
};

// The offset t of the box that most pairs (x, y) of the samples agree on under the rotation R
// (column-major), y = R·(x + t): the centre of the cell of side `cell` holding most of the
// R^T·y - x that fall in the box, the first to reach that count; the box's centre when none does.
// `back` and `counts` are scratch space.
Vector3 votedOffset(const double R[9], const std::vector<double>& xs, const std::vector<double>& ys,
                    double cell, const TranslationSearchSpaceRegion3DOF& box,
                    std::vector<double>& back, CellCounts& counts) {
  const std::size_t nx = xs.size() / 3, ny = ys.size() / 3;
  back.resize(ys.size());
  for (std::size_t j = 0; j < ny; ++j) {
    const double* y = &ys[3 * j];
    for (int k = 0; k < 3; ++k) {
      back[3 * j + k] = R[3 * k] * y[0] + R[3 * k + 1] * y[1] + R[3 * k + 2] * y[2];
    }
  }
  const double lo[3] = {box.lo.x, box.lo.y, box.lo.z}, hi[3] = {box.hi.x, box.hi.y, box.hi.z};
  constexpr double kSpan = 1 << 20;  // cells per axis told apart
  // Cells per axis: an offset of the box falls in cell floor((t - lo) / cell) <= (hi - lo) / cell.
  std::uint64_t dims[3];
  for (int k = 0; k < 3; ++k) {
    const double last = std::floor((hi[k] - lo[k]) / cell);
    dims[k] =
        last < kSpan ? static_cast<std::uint64_t>(last) + 1 : static_cast<std::uint64_t>(kSpan);
  }
  counts.reset(nx * ny, dims);
  std::uint64_t top[3] = {0, 0, 0};
  std::uint32_t topCount = 0;
  for (std::size_t i = 0; i < nx; ++i) {
    const double* x = &xs[3 * i];
    for (std::size_t j = 0; j < ny; ++j) {
      std::uint64_t c[3];
      bool inside = true;
      for (int k = 0; k < 3; ++k) {
        const double t = back[3 * j + k] - x[k];
        const double f = std::floor((t - lo[k]) / cell);
        if (!(t >= lo[k] && t <= hi[k]) || !(f < kSpan)) {
          inside = false;
          break;
        }
        c[k] = static_cast<std::uint64_t>(f);
      }
      if (!inside) continue;
      const std::uint32_t count = counts.add(c);
      if (count > topCount) {
        topCount = count;
        for (int k = 0; k < 3; ++k) top[k] = c[k];
      }
    }
  }
  if (topCount == 0) return box.centre();
  double t[3];
  for (int k = 0; k < 3; ++k) {
    t[k] = std::clamp(lo[k] + (static_cast<double>(top[k]) + 0.5) * cell, lo[k], hi[k]);
  }
  return {t[0], t[1], t[2]};
}

// The indices of the `count` highest scores, highest first, the first among equals.
std::vector<std::size_t> highest(const std::vector<int>& scores, std::size_t count) {
  std::vector<std::size_t> order(scores.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });
  order.resize(std::min(order.size(), count));
  return order;
}

}  // namespace

int polishedSeeds(const Matrix3X& X, const NearestTarget& target, const Matrix3X& Y, double th,
                  const TranslationSearchSpaceRegion3DOF& box, int threads, Transform3& pose,
                  SearchControl* control) {
  if (X.n == 0) return 0;
  // The starts are polished on at most kSeedPoints points of X spread over its columns.
  constexpr std::size_t kSeedPoints = 128;
  std::vector<double> few;
  const std::size_t stride = (X.n + kSeedPoints - 1) / kSeedPoints;
  for (std::size_t i = 0; i < X.n; i += stride) few.insert(few.end(), X.col(i), X.col(i) + 3);
  const Matrix3X Xs(few.data(), few.size() / 3);
  const PosePolisher rough(Xs, target, th, box, control);
  const PosePolisher fine(X, target, th, box, control);

  // Rotations 22.5 degrees apart (the centres of the cubes of the fourth level), each with the
  // centre of the box and with the offset that brings the centroid of X onto that of Y.
  double mx[3] = {0, 0, 0}, my[3] = {0, 0, 0};
  for (std::size_t i = 0; i < X.n; ++i) {
    for (int k = 0; k < 3; ++k) mx[k] += X.col(i)[k] / static_cast<double>(X.n);
  }
  for (std::size_t j = 0; j < Y.n; ++j) {
    for (int k = 0; k < 3; ++k) my[k] += Y.col(j)[k] / static_cast<double>(Y.n);
  }
  std::vector<Transform3> poses;
  const Vector3 c = box.centre();
  constexpr int kCells = 16;
  const double step = 2.0 * kPi / kCells;
  for (int k = 0; k < kCells * kCells * kCells; ++k) {
    // The cell (i, j, l) of the k-th start, x fastest.
    const int i = k % kCells, j = (k / kCells) % kCells, l = k / (kCells * kCells);
    const Vector3 r{-kPi + step * (i + 0.5), -kPi + step * (j + 0.5), -kPi + step * (l + 0.5)};
    const RotationSearchSpaceRegion3DOFS8 cube{
        {r.x - 0.5 * step, r.y - 0.5 * step, r.z - 0.5 * step},
        {r.x + 0.5 * step, r.y + 0.5 * step, r.z + 0.5 * step}};
    if (!cube.ballTest()) continue;
    const Transform3 R = Transform3::fromRotation(cube.centreRotation());
    poses.push_back(R * Transform3::fromTranslation(c));
    // R^T·ȳ - x̄, held in the box.
    const double* m = R.m;
    const Vector3 centroid{
        std::clamp(m[0] * my[0] + m[1] * my[1] + m[2] * my[2] - mx[0], box.lo.x, box.hi.x),
        std::clamp(m[4] * my[0] + m[5] * my[1] + m[6] * my[2] - mx[1], box.lo.y, box.hi.y),
        std::clamp(m[8] * my[0] + m[9] * my[1] + m[10] * my[2] - mx[2], box.lo.z, box.hi.z)};
    poses.push_back(R * Transform3::fromTranslation(centroid));
  }
  const std::size_t rotations = poses.size() / 2;  // each with the two offsets above
  std::vector<int> qualities(poses.size(), 0);
  const double diagonalY = reg::detail::diagonalOf(Y);
  const double radius = std::max(3.0 * th, diagonalY / 3.0);
  const std::vector<Transform3> starts = poses;
  parallel::forEach(threads, poses.size(),
                    [&](std::size_t i) { qualities[i] = rough.polish(poses[i], radius); });
  // The rotations of the best starts again, with offsets a quarter of the extent of X around
  // the box centre: where the clouds overlap in part, their centroids do not tell the offset.
  // Not needed once a start matches every point.
  if (*std::max_element(qualities.begin(), qualities.end()) < static_cast<int>(Xs.n)) {
    constexpr std::size_t kShifted = 64;
    const std::vector<std::size_t> order = highest(qualities, kShifted);
    const double q = reg::detail::diagonalOf(X) / 4.0;
    std::vector<Transform3> more;
    for (std::size_t i : order) {
      const double* m = starts[i].m;
      for (int k = 0; k < 27; ++k) {
        if (k == 13) continue;  // the centre itself
        // Steps of -1, 0 or 1 along each axis, x fastest.
        const int sx = k % 3 - 1, sy = (k / 3) % 3 - 1, sz = k / 9 - 1;
        const Vector3 d{c.x + q * sx, c.y + q * sy, c.z + q * sz};
        const Vector3 o{std::clamp(d.x, box.lo.x, box.hi.x), std::clamp(d.y, box.lo.y, box.hi.y),
                        std::clamp(d.z, box.lo.z, box.hi.z)};
        Transform3 T = starts[i];
        for (int r = 0; r < 3; ++r) T.m[12 + r] = m[r] * o.x + m[4 + r] * o.y + m[8 + r] * o.z;
        more.push_back(T);
      }
    }
    std::vector<int> moreQualities(more.size(), 0);
    parallel::forEach(threads, more.size(),
                      [&](std::size_t i) { moreQualities[i] = rough.polish(more[i], radius); });
    poses.insert(poses.end(), more.begin(), more.end());
    qualities.insert(qualities.end(), moreQualities.begin(), moreQualities.end());
  }
  // The best few of `found`, the first among equals, polished again on every point: the best of
  // them into `pose`, its quality returned.
  const auto finish = [&](const std::vector<Transform3>& found, const std::vector<int>& scores,
                          Transform3& out) {
    constexpr std::size_t kFinalists = 24;
    const std::vector<std::size_t> order = highest(scores, kFinalists);
    std::vector<Transform3> finals(order.size());
    std::vector<int> finalQualities(order.size(), 0);
    parallel::forEach(threads, order.size(), [&](std::size_t i) {
      finals[i] = found[order[i]];
      finalQualities[i] = fine.polish(finals[i], std::max(3.0 * th, diagonalY / 10.0));
    });
    std::size_t top = 0;
    for (std::size_t i = 1; i < finals.size(); ++i) {
      if (finalQualities[i] > finalQualities[top]) top = i;
    }
    out = finals[top];
    return finalQualities[top];
  };
  int best = finish(poses, qualities, pose);
  if (best >= static_cast<int>(X.n) || best < 0) return best;

  // Where the clouds overlap in part, neither the centroids nor the shifts about the box centre
  // may tell the offset: each rotation again with the offset most pairs of sampled points agree
  // on. That offset is close to right where the rotation is, so its polish starts from the
  // distance by which the rotation's error (up to the half diagonal of its cell) moves a point at
  // X's root-mean-square distance from its centroid, not from a third of Y.
  constexpr std::size_t kVotingTargets = 512;
  std::vector<double> ys;
  const std::size_t ystride = (Y.n + kVotingTargets - 1) / kVotingTargets;
  for (std::size_t j = 0; j < Y.n; j += ystride) ys.insert(ys.end(), Y.col(j), Y.col(j) + 3);
  const double cell = std::max(2.0 * th, diagonalY / 40.0);
  const double spread = reg::detail::rmsNorm(X, {-mx[0], -mx[1], -mx[2]});
  const double halfDiagonal = 0.5 * std::sqrt(3.0) * step;
  const double votedRadius = std::max(3.0 * th, 2.0 * std::sin(0.5 * halfDiagonal) * spread);
  std::vector<Transform3> voted(rotations);
  std::vector<int> votedQualities(rotations, 0);
  // In runs of rotations, each with its own scratch space. The offsets are composed by hand: a
  // product of transforms goes through BLAS, which sets up a large buffer for every thread that
  // calls it and, under an address-space limit, can wait forever for one.
  constexpr std::size_t kRun = 32;
  parallel::forEach(threads, (rotations + kRun - 1) / kRun, [&](std::size_t run) {
    std::vector<double> back;
    CellCounts counts;
    for (std::size_t i = run * kRun; i < std::min(rotations, (run + 1) * kRun); ++i) {
      Transform3 T = starts[2 * i];
      double R9[9];
      for (int col = 0; col < 3; ++col) {
        for (int r = 0; r < 3; ++r) R9[3 * col + r] = T.m[4 * col + r];
      }
      const Vector3 o = votedOffset(R9, few, ys, cell, box, back, counts);
      for (int r = 0; r < 3; ++r) T.m[12 + r] = R9[r] * o.x + R9[3 + r] * o.y + R9[6 + r] * o.z;
      voted[i] = T;
      votedQualities[i] = rough.polish(voted[i], votedRadius);
    }
  });
  Transform3 other;
  const int better = finish(voted, votedQualities, other);
  if (better > best) {
    best = better;
    pose = other;
  }
  return best;
}

PosePolisher::PosePolisher(const Matrix3X& X, const NearestTarget& target, double th,
                           const TranslationSearchSpaceRegion3DOF& box, SearchControl* control)
    : X_(X), target_(target), th_(th), box_(box), control_(control) {}

int PosePolisher::quality(const Transform3& pose) const {
  int count = 0;
  for (std::size_t i = 0; i < X_.n; ++i) {
    double q[3];
    apply(pose, X_.col(i), q);
    if (target_.within(q, th_, true)) ++count;
  }
  return count;
}

// The pairing radius shrinks by this factor an iteration down to th: slowly enough that the
// pairs settle at every scale (0.7 lost the partly overlapping bunny crops, 0.93 finds them).
constexpr double kShrink = 0.93;

int PosePolisher::pairs(const Transform3& pose, double radius, std::vector<double>& xs,
                        std::vector<double>& ys, double* far2) const {
  xs.clear();
  ys.clear();
  *far2 = 0.0;
  // The nearest point is nearer than th exactly when some point is, as quality() asks.
  const double th2 = th_ * th_;
  int count = 0;
  for (std::size_t i = 0; i < X_.n; ++i) {
    double q[3], d2 = 0.0;
    apply(pose, X_.col(i), q);
    const long j = target_.nearest(q, radius, &d2);
    if (j < 0) continue;
    if (d2 < th2) ++count;
    *far2 = std::max(*far2, d2);
    const double* x = X_.col(i);
    const double* y = target_.point(static_cast<std::size_t>(j));
    for (int k = 0; k < 3; ++k) {
      xs.push_back(x[k]);
      ys.push_back(y[k]);
    }
  }
  return count;
}

int PosePolisher::polish(Transform3& pose, double radius) const {
  // Once the call is stopped, a start not yet looked at is not counted either.
  if (control_ != nullptr && control_->stopped()) return -1;
  Transform3 T = pose;
  std::vector<double> xs, ys;
  xs.reserve(3 * X_.n);
  ys.reserve(3 * X_.n);
  double far2 = 0.0;
  // One pass over X pairs the points for the next fit and counts the quality of the transform
  // they are paired from (a pairing radius below th could not count it).
  bool paired = radius >= th_;
  int best = paired ? pairs(T, radius, xs, ys, &far2) : quality(pose);
  int still = 0;
  for (int iteration = 0; iteration < 120 && still < 4; ++iteration) {
    if (control_ != nullptr && control_->check()) break;
    if (!paired) pairs(T, radius, xs, ys, &far2);
    paired = false;
    double R[9], t[3];
    if (!fit(xs, ys, R, t)) break;
    // The offset c = R^T·t of p -> R·(p + c) is held in the box.
    double c[3];
    for (int k = 0; k < 3; ++k) c[k] = R[3 * k] * t[0] + R[3 * k + 1] * t[1] + R[3 * k + 2] * t[2];
    c[0] = std::clamp(c[0], box_.lo.x, box_.hi.x);
    c[1] = std::clamp(c[1], box_.lo.y, box_.hi.y);
    c[2] = std::clamp(c[2], box_.lo.z, box_.hi.z);
    Transform3 next = Transform3::identity();
    for (int col = 0; col < 3; ++col) {
      for (int r = 0; r < 3; ++r) next.m[4 * col + r] = R[3 * col + r];
    }
    for (int r = 0; r < 3; ++r) next.m[12 + r] = R[r] * c[0] + R[3 + r] * c[1] + R[6 + r] * c[2];
    double change = 0.0;
    for (int k = 0; k < 16; ++k) change = std::max(change, std::fabs(next.m[k] - T.m[k]));
    T = next;
    const bool ends = radius <= th_ && change < 1e-12;
    double nextRadius = radius > th_ ? std::max(th_, radius * kShrink) : radius;
    if (change == 0.0 && !ends) {
      // The fit gave the transform back: it stands, and so do its pairs while the radius keeps
      // them all. Those iterations change nothing, and the one at th would end the polish.
      int at = iteration + 1;
      while (far2 <= nextRadius * nextRadius) {
        if (nextRadius <= th_) return best;
        nextRadius = std::max(th_, nextRadius * kShrink);
        ++at;
      }
      if (at >= 120) return best;  // past the last iteration
      iteration = at - 1;
    }
    int q;
    if (!ends && nextRadius >= th_) {
      q = pairs(T, nextRadius, xs, ys, &far2);
      paired = true;
    } else {
      q = quality(T);
    }
    if (q > best) {
      best = q;
      pose = T;
      still = 0;
    } else if (radius <= th_) {
      ++still;
    }
    if (ends) break;
    radius = nextRadius;
  }
  return best;
}

}  // namespace reg::search
