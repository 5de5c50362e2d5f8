// 6-DOF searches at scan scale: the wide-box bunny grid, a partial-overlap bunny pair and a suite
// of real scans, one machine-readable key=value line per case.
//
//   bench_pose_scale [--case REGEX] [--threads N] [--timeout S] [--memory-limit BYTES]
//                    [--as-limit MIB] [--local] [--list] [--write-cases DIR]
//                    [--bunny FILE] [--scans ARCHIVE]
//
// The program calls nothing but the front door (reg/registration/registration.h) and the point-file
// readers, so that this one source also builds against older revisions of the library: the
// comparison script bench/compare_pose compiles it against an older commit and runs both.
//
// Every case runs in a child process of its own, made from nothing but the case's clouds, so that
// its peak resident memory is its own; the child gets an address-space limit (--as-limit, default
// 8000 MiB) and the search the time limit --timeout (default 300 s) through its options. A child
// still running 10% (at least 5 s) past the time limit is killed (status=timeout); one that dies
// otherwise prints status=killed, one whose allocation fails status=out_of_memory.
//
// The cases (all generated with fixed seeds, so every run and every revision sees the same data):
//   bunny-nN-oP   data/bunny.txt centred at its centroid and scaled to a unit bounding-box
//                 diagonal; X = a random N-point subset, Y = X moved by p -> R (p + c) (R: a
//                 random axis, angle uniform in 30..180 degrees; c: |c| = 0.2, random direction),
//                 Gaussian noise of deviation 0.002 per coordinate, P% of Y's points replaced by
//                 points uniform in the bounding box of the moved subset; th = 0.01, the box
//                 [-0.5, 0.5]^3 (as wide as the cloud).
//   bunny-partial-n700  the bunny cut by two parallel planes into two crops of 71% of its points
//                 each, so that 60% of either lies in the other; X = 700 random points of one
//                 crop, Y = the whole other crop moved and noised as above; th and box as above.
//   scan-kitten-o30, scan-kitten-o60  libcgal-demo's kitten (a full scan, 5,210 points): the
//                 target is the scan moved by a large known motion (angle 120..180 degrees,
//                 translation of one diagonal), noised by 0.2 th, with 30% / 60% of its points
//                 replaced by points uniform in its bounding box; the source is the unmoved scan.
//   scan-kitten-crops  two crops of the kitten with 57% overlap (each crop holds 70% of the
//                 scan), the target crop moved and noised as above.
//   scan-hippo    libcgal-demo's hippo1 against hippo2, a real pair with no known motion.
// For the scans the search gets 500 source points, evenly spaced through the source (as
// globreg --max-points 500 takes them), against the full target; th = 1% of the target's
// bounding-box diagonal (globreg --th-frac 0.01); the box is globreg's automatic one (both clouds
// about their centroids, see autoBox).
//
// Reported per case: n (source points searched), m (target points), time_s (wall time of the
// call), search_s and lib_peak_mib (the library's own counters), peak_mib (peak resident memory of
// the child), quality, upper_bound, status, truth_quality (quality of the known motion, strict
// test as the search counts), rot_err_deg and trans_err (the returned transform against the known
// one; trans_err_pct as a percentage of the target's bounding-box diagonal), fitness (the share of
// the full source within th of the full target under the returned transform) and c_in_box (whether
// the offset of the known motion lies in the searched box).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <new>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "io/point_file.h"
#include "reg/registration/registration.h"

namespace {

constexpr double kPi = 3.141592653589793;

using Cloud = reg::io::PointCloud;

// A rigid motion p -> R p + t, R row-major.
struct Rigid {
  double R[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  double t[3] = {0, 0, 0};

  void apply(const double* p, double* q) const {
    for (int r = 0; r < 3; ++r)
      q[r] = R[3 * r] * p[0] + R[3 * r + 1] * p[1] + R[3 * r + 2] * p[2] + t[r];
  }
};

// Rotation by `angle` about the unit `axis` (Rodrigues).
Rigid rotation(const double axis[3], double angle) {
  const double c = std::cos(angle), s = std::sin(angle), v = 1 - c;
  const double x = axis[0], y = axis[1], z = axis[2];
  Rigid m;
  const double R[9] = {c + x * x * v,     x * y * v - z * s, x * z * v + y * s,
                       y * x * v + z * s, c + y * y * v,     y * z * v - x * s,
                       z * x * v - y * s, z * y * v + x * s, c + z * z * v};
  std::copy(R, R + 9, m.R);
  return m;
}

// The library's 4x4 (column-major, p -> R p + t) as a Rigid.
Rigid fromTransform(const reg::Transform3& T) {
  Rigid m;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) m.R[3 * r + c] = T.m[4 * c + r];
    m.t[r] = T.m[12 + r];
  }
  return m;
}

double rotationErrorDeg(const Rigid& a, const Rigid& b) {
  double trace = 0;  // trace of a^T b
  for (int k = 0; k < 9; ++k) trace += a.R[k] * b.R[k];
  return std::acos(std::max(-1.0, std::min(1.0, 0.5 * (trace - 1.0)))) * 180.0 / kPi;
}

double translationError(const Rigid& a, const Rigid& b) {
  const double dx = a.t[0] - b.t[0], dy = a.t[1] - b.t[1], dz = a.t[2] - b.t[2];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

struct Extent {
  double lo[3] = {1e300, 1e300, 1e300}, hi[3] = {-1e300, -1e300, -1e300};
  double diagonal() const {
    double s = 0;
    for (int k = 0; k < 3; ++k) s += (hi[k] - lo[k]) * (hi[k] - lo[k]);
    return std::sqrt(s);
  }
};

Extent extentOf(const Cloud& c) {
  Extent e;
  for (std::size_t i = 0; i < c.size(); ++i) {
    for (int k = 0; k < 3; ++k) {
      e.lo[k] = std::min(e.lo[k], c.xyz[3 * i + k]);
      e.hi[k] = std::max(e.hi[k], c.xyz[3 * i + k]);
    }
  }
  return e;
}

Cloud moved(const Cloud& c, const Rigid& m) {
  Cloud out;
  out.xyz.resize(c.xyz.size());
  for (std::size_t i = 0; i < c.size(); ++i) m.apply(&c.xyz[3 * i], &out.xyz[3 * i]);
  return out;
}

Cloud pick(const Cloud& c, const std::vector<std::size_t>& idx) {
  Cloud out;
  out.xyz.reserve(3 * idx.size());
  for (std::size_t i : idx) out.xyz.insert(out.xyz.end(), &c.xyz[3 * i], &c.xyz[3 * i + 3]);
  return out;
}

// Points of `source` moved by `m` within th of some point of `target`: strict (< th, as the 6-DOF
// search counts) or closed (<= th). A uniform grid of cell th over the target keeps it linear.
std::size_t countWithin(const Cloud& source, const Cloud& target, const Rigid& m, double th,
                        bool strict) {
  const Extent e = extentOf(target);
  int dims[3];
  for (int k = 0; k < 3; ++k) {
    dims[k] = std::max(1, std::min(512, static_cast<int>((e.hi[k] - e.lo[k]) / th) + 1));
  }
  auto cellOf = [&](double v, int k) {
    const int i = static_cast<int>(std::floor((v - e.lo[k]) / th));
    return std::max(0, std::min(dims[k] - 1, i));
  };
  std::vector<std::vector<std::size_t>> grid(static_cast<std::size_t>(dims[0]) * dims[1] * dims[2]);
  for (std::size_t j = 0; j < target.size(); ++j) {
    const double* y = &target.xyz[3 * j];
    grid[(static_cast<std::size_t>(cellOf(y[2], 2)) * dims[1] + cellOf(y[1], 1)) * dims[0] +
         cellOf(y[0], 0)]
        .push_back(j);
  }
  std::size_t count = 0;
  for (std::size_t i = 0; i < source.size(); ++i) {
    double p[3];
    m.apply(&source.xyz[3 * i], p);
    // The clamped cells of p -/+ th hold every target point within th: cells are th wide, and a
    // point outside the grid's range is clamped to its border cells as the target points are.
    const int x0 = cellOf(p[0] - th, 0), x1 = cellOf(p[0] + th, 0);
    const int y0 = cellOf(p[1] - th, 1), y1 = cellOf(p[1] + th, 1);
    const int z0 = cellOf(p[2] - th, 2), z1 = cellOf(p[2] + th, 2);
    bool hit = false;
    for (int z = z0; z <= z1 && !hit; ++z) {
      for (int y = y0; y <= y1 && !hit; ++y) {
        for (int x = x0; x <= x1 && !hit; ++x) {
          for (std::size_t j : grid[(static_cast<std::size_t>(z) * dims[1] + y) * dims[0] + x]) {
            const double* q = &target.xyz[3 * j];
            const double dx = p[0] - q[0], dy = p[1] - q[1], dz = p[2] - q[2];
            const double d2 = dx * dx + dy * dy + dz * dz;
            if (strict ? d2 < th * th : d2 <= th * th) {
              hit = true;
              break;
            }
          }
        }
      }
    }
    if (hit) ++count;
  }
  return count;
}

// Moves the cloud so that its centroid is the origin; returns the largest distance of a point
// from it.
double centre(Cloud& cloud, double centroid[3]) {
  const double n = static_cast<double>(cloud.size());
  centroid[0] = centroid[1] = centroid[2] = 0;
  for (std::size_t i = 0; i < cloud.size(); ++i) {
    for (int k = 0; k < 3; ++k) centroid[k] += cloud.xyz[3 * i + k] / n;
  }
  double radius = 0;
  for (std::size_t i = 0; i < cloud.size(); ++i) {
    double* p = &cloud.xyz[3 * i];
    for (int k = 0; k < 3; ++k) p[k] -= centroid[k];
    radius = std::max(radius, std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]));
  }
  return radius;
}

// The automatic box of tools/globreg.cpp (--box auto), computed as it does: both clouds about
// their centroids, so that a point p matching some y under any rotation has |c| <= |p - cX| +
// |y - cY| + th, and the cube of that half-width holds every offset that can match.
// TODO: switch to the library's own function once the front door offers one.
reg::TranslationBox autoBox(Cloud& source, Cloud& target, double th, double cx[3], double cy[3]) {
  const double m = centre(source, cx) + centre(target, cy) + th;
  return {{-m, -m, -m}, {m, m, m}};
}

// Evenly spaced points through the cloud, the first included (globreg --max-points).
Cloud subsample(const Cloud& cloud, std::size_t limit) {
  const std::size_t n = cloud.size();
  if (limit == 0 || n <= limit) return cloud;
  std::vector<std::size_t> idx;
  for (std::size_t k = 0; k < limit; ++k) idx.push_back(k * n / limit);
  return pick(cloud, idx);
}

// ---------------------------------------------------------------------------------------------
// Cases.

enum class Kind { Grid, Partial, ScanOutliers, ScanCrops, ScanPair };

struct CaseSpec {
  std::string name;
  Kind kind;
  int n = 0;              // source points searched
  double outliers = 0.0;  // share of the target replaced
  unsigned seed = 0;
  std::string how;  // one line for --list
};

std::vector<CaseSpec> allCases() {
  std::vector<CaseSpec> cases;
  for (int n : {100, 250, 500, 1000}) {
    for (int o : {0, 30, 60}) {
      cases.push_back({"bunny-n" + std::to_string(n) + "-o" + std::to_string(o), Kind::Grid, n,
                       o / 100.0, static_cast<unsigned>(19000 + 10 * n + o),
                       "bunny subset, " + std::to_string(o) + "% outliers, wide box"});
    }
  }
  cases.push_back(
      {"bunny-partial-n700", Kind::Partial, 700, 0.0, 19700, "bunny crops sharing 60%, wide box"});
  cases.push_back({"scan-kitten-o30", Kind::ScanOutliers, 500, 0.3, 19830,
                   "kitten vs itself moved, 30% of target outliers, auto box"});
  cases.push_back({"scan-kitten-o60", Kind::ScanOutliers, 500, 0.6, 19860,
                   "kitten vs itself moved, 60% of target outliers, auto box"});
  cases.push_back({"scan-kitten-crops", Kind::ScanCrops, 500, 0.0, 19857,
                   "two kitten crops, 57% overlap, moved, auto box"});
  cases.push_back(
      {"scan-hippo", Kind::ScanPair, 500, 0.0, 0, "hippo1 vs hippo2, no known motion, auto box"});
  return cases;
}

bool isScan(Kind k) {
  return k == Kind::ScanOutliers || k == Kind::ScanCrops || k == Kind::ScanPair;
}

struct Built {
  Cloud sourceFull;  // the whole source, for fitness
  Cloud source;      // what the search gets (before centring)
  Cloud target;
  bool hasTruth = false;
  Rigid truth;  // source -> target, in the clouds' own coordinates
  double th = 0;
  double diag = 0;  // the target's bounding-box diagonal
  bool autoBox = false;
  reg::TranslationBox box;
};

struct Paths {
  std::string bunny;
  std::string scans;  // directory the scans were extracted to
};

[[noreturn]] void fail(const std::string& message) {
  std::cerr << "bench_pose_scale: " << message << "\n";
  std::exit(2);
}

Cloud readCloud(const std::string& path) {
  try {
    return reg::io::readPoints(path);
  } catch (const std::exception& e) {
    fail(e.what());
  }
}

void randomAxis(std::mt19937& rng, double axis[3]) {
  std::normal_distribution<double> gauss(0.0, 1.0);
  double norm = 0;
  do {
    for (int k = 0; k < 3; ++k) axis[k] = gauss(rng);
    norm = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
  } while (norm < 1e-9);
  for (int k = 0; k < 3; ++k) axis[k] /= norm;
}

void addNoise(Cloud& c, double sigma, std::mt19937& rng) {
  std::normal_distribution<double> gauss(0.0, sigma);
  for (double& v : c.xyz) v += gauss(rng);
}

// Replaces round(share * size) random points by points uniform in the cloud's bounding box.
void replaceByOutliers(Cloud& c, double share, std::mt19937& rng) {
  const Extent e = extentOf(c);
  std::vector<std::size_t> order(c.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  const std::size_t k =
      static_cast<std::size_t>(std::lround(share * static_cast<double>(c.size())));
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (std::size_t i = 0; i < k; ++i) {
    for (int d = 0; d < 3; ++d) c.xyz[3 * order[i] + d] = e.lo[d] + (e.hi[d] - e.lo[d]) * unit(rng);
  }
}

// Two crops of the cloud by planes normal to a random direction, each holding `keep` of the
// points: the lowest and the highest along the direction.
void crops(const Cloud& c, double keep, std::mt19937& rng, Cloud& low, Cloud& high) {
  double d[3];
  randomAxis(rng, d);
  std::vector<std::size_t> order(c.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto along = [&](std::size_t i) {
    return d[0] * c.xyz[3 * i] + d[1] * c.xyz[3 * i + 1] + d[2] * c.xyz[3 * i + 2];
  };
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return along(a) < along(b); });
  const std::size_t k = static_cast<std::size_t>(std::lround(keep * static_cast<double>(c.size())));
  low = pick(c, std::vector<std::size_t>(order.begin(), order.begin() + k));
  high = pick(c, std::vector<std::size_t>(order.end() - k, order.end()));
}

// A crop share such that `overlap` of either crop lies in the other: (2k - 1) / k = overlap.
double cropShare(double overlap) {
  return 1.0 / (2.0 - overlap);
}

Built buildBunny(const CaseSpec& spec, const Paths& paths) {
  Cloud bunny = readCloud(paths.bunny);
  double centroid[3];
  centre(bunny, centroid);
  const double scale = 1.0 / extentOf(bunny).diagonal();
  for (double& v : bunny.xyz) v *= scale;

  std::mt19937 rng(spec.seed);
  Built b;
  b.th = 0.01;
  b.box = {{-0.5, -0.5, -0.5}, {0.5, 0.5, 0.5}};
  Cloud targetClean;
  if (spec.kind == Kind::Grid) {
    std::vector<std::size_t> idx(bunny.size());
    for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
    std::shuffle(idx.begin(), idx.end(), rng);
    idx.resize(static_cast<std::size_t>(spec.n));
    b.source = pick(bunny, idx);
    targetClean = b.source;
  } else {
    Cloud low, high;
    crops(bunny, cropShare(0.6), rng, low, high);
    std::vector<std::size_t> idx(low.size());
    for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
    std::shuffle(idx.begin(), idx.end(), rng);
    idx.resize(std::min(idx.size(), static_cast<std::size_t>(spec.n)));
    b.source = pick(low, idx);
    targetClean = high;
  }
  b.sourceFull = b.source;

  // p -> R (p + c): the offset c = R^T t has |c| = 0.2, inside the box.
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  double axis[3], dir[3];
  randomAxis(rng, axis);
  const double angle = (30.0 + 150.0 * unit(rng)) * kPi / 180.0;
  randomAxis(rng, dir);
  b.truth = rotation(axis, angle);
  for (int r = 0; r < 3; ++r) {
    b.truth.t[r] = 0;
    for (int k = 0; k < 3; ++k) b.truth.t[r] += b.truth.R[3 * r + k] * 0.2 * dir[k];
  }
  b.hasTruth = true;
  b.target = moved(targetClean, b.truth);
  addNoise(b.target, 0.002, rng);
  if (spec.outliers > 0) replaceByOutliers(b.target, spec.outliers, rng);
  b.diag = extentOf(b.target).diagonal();
  return b;
}

Built buildScan(const CaseSpec& spec, const Paths& paths) {
  Built b;
  if (spec.kind == Kind::ScanPair) {
    b.sourceFull = readCloud(paths.scans + "/hippo1.ply");
    b.target = readCloud(paths.scans + "/hippo2.ply");
  } else {
    const Cloud kitten = readCloud(paths.scans + "/kitten.xyz");
    std::mt19937 rng(spec.seed);
    Cloud targetClean;
    if (spec.kind == Kind::ScanCrops) {
      crops(kitten, cropShare(0.57), rng, b.sourceFull, targetClean);
    } else {
      b.sourceFull = kitten;
      targetClean = kitten;
    }
    const double diag = extentOf(kitten).diagonal();
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    double axis[3], dir[3];
    randomAxis(rng, axis);
    const double angle = (120.0 + 60.0 * unit(rng)) * kPi / 180.0;
    randomAxis(rng, dir);
    b.truth = rotation(axis, angle);
    for (int k = 0; k < 3; ++k) b.truth.t[k] = diag * dir[k];
    b.hasTruth = true;
    b.target = moved(targetClean, b.truth);
    addNoise(b.target, 0.002 * diag, rng);
    if (spec.outliers > 0) replaceByOutliers(b.target, spec.outliers, rng);
  }
  b.source = subsample(b.sourceFull, static_cast<std::size_t>(spec.n));
  b.diag = extentOf(b.target).diagonal();
  b.th = 0.01 * b.diag;
  b.autoBox = true;
  return b;
}

Built build(const CaseSpec& spec, const Paths& paths) {
  return isScan(spec.kind) ? buildScan(spec, paths) : buildBunny(spec, paths);
}

// ---------------------------------------------------------------------------------------------
// Running a case.

struct Settings {
  int threads = 0;
  double timeout = 300;
  std::size_t memoryLimit = 0;
  double asLimitMiB = 8000;
  bool local = false;
};

// What the child sends back through its pipe (plain data).
struct Outcome {
  char status[24] = "error";
  int n = -1, m = -1;  // -1: unknown (the child died before it made the clouds)
  double seconds = 0, searchSeconds = 0, libPeakMiB = 0;
  int quality = -1, upperBound = -1, truthQuality = -1;
  double rotErr = -1, transErr = -1, transErrPct = -1, fitness = -1;
  unsigned long long expanded = 0;
  unsigned long long bounded = 0;
  int cInBox = -1;
};

const char* statusName(reg::Status s) {
  switch (s) {
    case reg::Status::Optimal:
      return "optimal";
    case reg::Status::WithinGap:
      return "within_gap";
    case reg::Status::TimeLimit:
      return "time_limit";
    case reg::Status::MemoryLimit:
      return "memory_limit";
    case reg::Status::Cancelled:
      return "cancelled";
  }
  return "unknown";
}

bool inBox(const reg::TranslationBox& box, const double c[3]) {
  return c[0] >= box.lo.x && c[0] <= box.hi.x && c[1] >= box.lo.y && c[1] <= box.hi.y &&
         c[2] >= box.lo.z && c[2] <= box.hi.z;
}

Outcome runCase(const CaseSpec& spec, const Paths& paths, const Settings& s) {
  Built b = build(spec, paths);
  Outcome out;
  out.n = static_cast<int>(b.source.size());
  out.m = static_cast<int>(b.target.size());

  Cloud X = b.source, Y = b.target;
  double cx[3] = {0, 0, 0}, cy[3] = {0, 0, 0};
  reg::TranslationBox box = b.box;
  if (b.autoBox) box = autoBox(X, Y, b.th, cx, cy);
  if (b.hasTruth) {
    // The known motion in the searched frame: y - cY = R (p - cX + c) with c = cX + R^T (t - cY).
    double c[3];
    for (int k = 0; k < 3; ++k) {
      c[k] = cx[k];
      for (int r = 0; r < 3; ++r) c[k] += b.truth.R[3 * r + k] * (b.truth.t[r] - cy[r]);
    }
    out.cInBox = inBox(box, c) ? 1 : 0;
  }

  reg::Options options;
  options.th = b.th;
  options.threads = s.threads;
  options.timeLimit = s.timeout;
  options.memoryLimit = s.memoryLimit;
  options.localRefinement = s.local;
  options.output = &reg::quietOutput();

  Rigid found;
  const auto start = std::chrono::steady_clock::now();
  try {
    const reg::PoseResult r = reg::fitPose(X.view(), Y.view(), box, options);
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::snprintf(out.status, sizeof out.status, "%s", statusName(r.status));
    out.quality = r.quality;
    out.upperBound = r.upperBound;
    out.searchSeconds = r.counters.seconds;
    out.libPeakMiB = static_cast<double>(r.counters.peakBytes) / (1024.0 * 1024.0);
    out.expanded = r.counters.expanded;
    out.bounded = r.counters.bounded;
    // Back to the clouds' own frame: p -> R (p - cX + c) + cY.
    found = fromTransform(r.transform);
    for (int r2 = 0; r2 < 3; ++r2) {
      found.t[r2] += cy[r2];
      for (int k = 0; k < 3; ++k) found.t[r2] -= found.R[3 * r2 + k] * cx[k];
    }
  } catch (const std::bad_alloc&) {
    std::snprintf(out.status, sizeof out.status, "out_of_memory");
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return out;
  } catch (const reg::MemoryLimitExceeded&) {
    std::snprintf(out.status, sizeof out.status, "refused");
    return out;
  } catch (const std::exception&) {
    std::snprintf(out.status, sizeof out.status, "error");
    return out;
  }
  if (b.hasTruth) {
    out.truthQuality = static_cast<int>(countWithin(b.source, b.target, b.truth, b.th, true));
    out.rotErr = rotationErrorDeg(found, b.truth);
    out.transErr = translationError(found, b.truth);
    out.transErrPct = 100.0 * out.transErr / b.diag;
  }
  out.fitness = static_cast<double>(countWithin(b.sourceFull, b.target, found, b.th, false)) /
                static_cast<double>(b.sourceFull.size());
  return out;
}

int threadCount(int requested) {
  if (requested > 0) return requested;
  if (const char* env = std::getenv("REG_NUM_THREADS")) {
    const int v = std::atoi(env);
    if (v > 0) return v;
  }
  return static_cast<int>(std::thread::hardware_concurrency());
}

void printValue(const char* key, double v, const char* format) {
  if (v < 0) {
    std::printf(" %s=na", key);
  } else {
    std::printf(" %s=", key);
    std::printf(format, v);
  }
}

void report(const CaseSpec& spec, const Settings& s, const Outcome& o, double peakMiB) {
  std::printf("case=%s", spec.name.c_str());
  printValue("n", o.n, "%.0f");
  printValue("m", o.m, "%.0f");
  std::printf(" outliers=%.0f threads=%d", 100 * spec.outliers, threadCount(s.threads));
  std::printf(" time_s=%.3f", o.seconds);
  printValue("search_s", o.searchSeconds, "%.3f");
  std::printf(" peak_mib=%.1f", peakMiB);
  printValue("lib_peak_mib", o.libPeakMiB, "%.1f");
  std::printf(" status=%s", o.status);
  if (o.quality >= 0) {
    std::printf(" quality=%d upper_bound=%d", o.quality, o.upperBound);
  } else {
    std::printf(" quality=na upper_bound=na");
  }
  if (o.truthQuality >= 0) {
    std::printf(" truth_quality=%d", o.truthQuality);
  } else {
    std::printf(" truth_quality=na");
  }
  printValue("rot_err_deg", o.rotErr, "%.3f");
  printValue("trans_err", o.transErr, "%.5g");
  printValue("trans_err_pct", o.transErrPct, "%.3f");
  printValue("fitness", o.fitness, "%.4f");
  std::printf(" expanded=%llu bounded=%llu", o.expanded, o.bounded);
  if (o.cInBox >= 0) std::printf(" c_in_box=%d", o.cInBox);
  std::printf("\n");
  std::fflush(stdout);
}

// Set by SIGINT and SIGTERM: the running case's child is killed and the program ends after
// removing its extracted scans.
volatile sig_atomic_t stopRequested = 0;

extern "C" void onStop(int) {
  stopRequested = 1;
}

// Forks a child for the case; the parent waits, enforcing the hard time limit.
void runInChild(const CaseSpec& spec, const Paths& paths, const Settings& s) {
  int fds[2];
  if (pipe(fds) != 0) fail("pipe failed");
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child < 0) fail("fork failed");
  if (child == 0) {
    close(fds[0]);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    if (s.asLimitMiB > 0) {
      struct rlimit lim;
      lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(s.asLimitMiB * 1024.0 * 1024.0);
      setrlimit(RLIMIT_AS, &lim);
    }
    Outcome o;
    try {
      o = runCase(spec, paths, s);
    } catch (const std::bad_alloc&) {  // making the case's clouds or scoring the answer
      o = Outcome();
      std::snprintf(o.status, sizeof o.status, "out_of_memory");
    }
    if (write(fds[1], &o, sizeof o) != static_cast<ssize_t>(sizeof o)) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  const double hard = s.timeout > 0 ? s.timeout + std::max(5.0, 0.1 * s.timeout) : 0.0;
  int status = 0;
  struct rusage usage;
  std::memset(&usage, 0, sizeof usage);
  bool timedOut = false;
  pid_t done = 0;
  while ((done = wait4(child, &status, WNOHANG, &usage)) == 0) {
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (stopRequested || (hard > 0 && elapsed > hard)) {
      kill(child, SIGKILL);
      wait4(child, &status, 0, &usage);
      timedOut = true;
      break;
    }
    usleep(5000);
  }
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Outcome o;
  const bool ok = read(fds[0], &o, sizeof o) == static_cast<ssize_t>(sizeof o);
  close(fds[0]);
  if (!ok) {
    o = Outcome();
    o.seconds = elapsed;
    // Killed by the time limit, by a signal (a crash, the kernel's OOM killer), or ended with an
    // error of its own (a file it could not read: its message is on stderr).
    const char* why = WIFSIGNALED(status) ? "killed" : "error";
    if (timedOut) why = stopRequested ? "stopped" : "timeout";
    std::snprintf(o.status, sizeof o.status, "%s", why);
  }
  report(spec, s, o, static_cast<double>(usage.ru_maxrss) / 1024.0);  // ru_maxrss in KiB
}

// Each case's clouds and truth for other programs (bench/open3d_baseline.py): DIR/NAME/ holds
// source_full.xyz, source.xyz (the points searched), target.xyz and case.txt (key=value lines);
// DIR/index.txt lists the names.
void writeCase(const std::string& dir, const CaseSpec& spec, const Paths& paths) {
  const Built b = build(spec, paths);
  const std::string d = dir + "/" + spec.name;
  std::filesystem::create_directories(d);
  reg::io::writePoints(d + "/source_full.xyz", b.sourceFull);
  reg::io::writePoints(d + "/source.xyz", b.source);
  reg::io::writePoints(d + "/target.xyz", b.target);
  std::ofstream meta(d + "/case.txt");
  meta.precision(17);
  meta << "case=" << spec.name << "\nth=" << b.th << "\ndiag=" << b.diag
       << "\noutliers=" << 100 * spec.outliers << "\n";
  if (b.hasTruth) {
    meta << "truth=";  // row-major 3x4 [R | t]
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) meta << b.truth.R[3 * r + c] << ",";
      meta << b.truth.t[r] << (r < 2 ? "," : "\n");
    }
  } else {
    meta << "truth=none\n";
  }
}

// Extracts the scans the suite uses from libcgal-demo's data archive into a fresh directory.
std::string extractScans(const std::string& archive) {
  if (!std::filesystem::exists(archive)) return "";
  char tmpl[] = "/tmp/bench_pose_scale.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) fail("mkdtemp failed");
  const std::string dir = tmpl;
  const std::string cmd = "tar -xzf '" + archive + "' -C '" + dir +
                          "' --strip-components=2 data/points_3/kitten.xyz "
                          "data/points_3/hippo1.ply data/points_3/hippo2.ply";
  if (std::system(cmd.c_str()) != 0) {
    std::filesystem::remove_all(dir);
    return "";
  }
  return dir;
}

void usage() {
  std::cerr << "usage: bench_pose_scale [--case REGEX] [--threads N] [--timeout S]\n"
               "                        [--memory-limit BYTES] [--as-limit MIB] [--local]\n"
               "                        [--list] [--write-cases DIR] [--bunny FILE]\n"
               "                        [--scans ARCHIVE]\n";
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  // The library's BLAS products are 4 x n. A threaded OpenBLAS reserves 128 MiB of address space
  // per thread when it loads, about 2 GiB here, and under an address-space limit that leaves no
  // room for it retries its allocations forever; one BLAS thread costs the searches nothing.
  if (std::getenv("OPENBLAS_NUM_THREADS") == nullptr) {
    setenv("OPENBLAS_NUM_THREADS", "1", 1);
    execv("/proc/self/exe", argv);  // returns only on failure: carry on as we are
  }
  Settings s;
  std::string filter, writeDir;
  bool list = false;
  Paths paths;
  paths.bunny = REG_BENCH_BUNNY;
  std::string archive = "/usr/share/doc/libcgal-demo/data.tar.gz";
  if (const char* env = std::getenv("REG_CGAL_DATA")) archive = env;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (a == "--case") {
      filter = value();
    } else if (a == "--threads") {
      s.threads = std::atoi(value().c_str());
    } else if (a == "--timeout") {
      s.timeout = std::atof(value().c_str());
    } else if (a == "--memory-limit") {
      s.memoryLimit = static_cast<std::size_t>(std::atof(value().c_str()));
    } else if (a == "--as-limit") {
      s.asLimitMiB = std::atof(value().c_str());
    } else if (a == "--local") {
      s.local = true;
    } else if (a == "--list") {
      list = true;
    } else if (a == "--write-cases") {
      writeDir = value();
    } else if (a == "--bunny") {
      paths.bunny = value();
    } else if (a == "--scans") {
      archive = value();
    } else {
      usage();
    }
  }

  std::vector<CaseSpec> cases;
  const std::regex pattern(filter.empty() ? std::string(".") : filter);
  for (const CaseSpec& c : allCases()) {
    if (std::regex_search(c.name, pattern)) cases.push_back(c);
  }
  if (list) {
    for (const CaseSpec& c : cases) std::printf("%-20s %s\n", c.name.c_str(), c.how.c_str());
    return 0;
  }
  if (!writeDir.empty()) {
    // index.txt lists the cases written, in this program's order.
    std::filesystem::create_directories(writeDir);
    std::ofstream(writeDir + "/index.txt", std::ios::trunc);
  }
  bool needScans = false;
  for (const CaseSpec& c : cases) needScans = needScans || isScan(c.kind);
  if (needScans) paths.scans = extractScans(archive);
  signal(SIGINT, onStop);
  signal(SIGTERM, onStop);

  for (const CaseSpec& c : cases) {
    if (stopRequested) break;
    if (isScan(c.kind) && paths.scans.empty()) {
      std::printf("case=%s status=skipped reason=no_scan_archive\n", c.name.c_str());
      std::fflush(stdout);
      continue;
    }
    if (!writeDir.empty()) {
      writeCase(writeDir, c, paths);
      std::ofstream(writeDir + "/index.txt", std::ios::app) << c.name << "\n";
      std::printf("case=%s written=%s/%s\n", c.name.c_str(), writeDir.c_str(), c.name.c_str());
      std::fflush(stdout);
    } else {
      runInChild(c, paths, s);
    }
  }
  if (!paths.scans.empty()) std::filesystem::remove_all(paths.scans);
  return 0;
}
