// Registration benchmark on the Stanford bunny: rotation searches and 6-DOF searches, one
// machine-readable line per case.
//
//   bench_registration [--rotation] [--pose] [--quick] [--n N] [--variant V] [--timeout SECONDS]
//                      [--box twice|wide] [--outliers PERCENT] [--threads LIST] [--bunny FILE]
//
// --n keeps only the cases with N points (a rotation case with any other N up to the bunny's size
// is added), --variant only one variant (plain, ml, plain+local, ml+local); --timeout stops a case
// after that many seconds (600). --threads runs every case at each thread count of the
// comma-separated list, 0 meaning every hardware thread (default "1,0": one thread and all).
// --box keeps one 6-DOF box (twice the true translation, or a cube of side one bounding-box
// diagonal centred at the origin), --outliers one outlier share in percent.
//
// Each case: a random subsample of n points of the bunny (centred), moved by a random rotation
// (and, for 6-DOF, translation), Gaussian noise of deviation th/4, a fraction of the moved points
// replaced by outliers drawn uniformly in the bunny's bounding box; th = 1% of the bounding-box
// diagonal. Reported: wall time, states expanded (the outer translation boxes for 6-DOF), peak
// resident memory of the process that ran the case, the quality found and that of the true motion.
// On POSIX systems every case runs in a child process of its own, so that its peak memory is its
// own and a case that exceeds the time limit can be stopped.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#define REG_BENCH_FORK 1
#endif

#include "reg/core/output.h"
#include "reg/core/types.h"
#include "reg/registration/registration.h"

namespace {

using reg::AxisAngle;
using reg::Transform3;
using reg::Vector3;

struct Cloud {
  std::vector<double> c;
  std::size_t size() const { return c.size() / 3; }
  Vector3 at(std::size_t i) const { return {c[3 * i], c[3 * i + 1], c[3 * i + 2]}; }
};

Cloud loadBunny(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    std::cerr << "cannot read " << path << "\n";
    std::exit(2);
  }
  Cloud b;
  for (double v; in >> v;) b.c.push_back(v);
  double mean[3] = {0, 0, 0};
  const std::size_t n = b.size();
  for (std::size_t i = 0; i < n; ++i) {
    for (int k = 0; k < 3; ++k) mean[k] += b.c[3 * i + k] / n;
  }
  for (std::size_t i = 0; i < n; ++i) {
    for (int k = 0; k < 3; ++k) b.c[3 * i + k] -= mean[k];
  }
  return b;
}

struct Case {
  std::string kind;  // "rotation" or "pose"
  int n;
  double outliers;
  bool lists;
  bool local;
  int threads = 0;    // 0: every hardware thread
  bool wide = false;  // 6-DOF: the translation box of side one bounding-box diagonal
};

struct Result {
  double seconds = 0;
  unsigned long long expanded = 0;
  int quality = 0;
  int truth = 0;
  double rotationError = 0;  // degrees
  double translationError = 0;
};

int countMatches(const Cloud& X, const Cloud& Y, double th, const Transform3& T) {
  int q = 0;
  for (std::size_t i = 0; i < X.size(); ++i) {
    const Vector3 p = T.apply(X.at(i));
    for (std::size_t j = 0; j < Y.size(); ++j) {
      const Vector3 y = Y.at(j);
      const double dx = p.x - y.x, dy = p.y - y.y, dz = p.z - y.z;
      if (dx * dx + dy * dy + dz * dz <= th * th) {
        ++q;
        break;
      }
    }
  }
  return q;
}

double rotationErrorDeg(const Transform3& a, const Transform3& b) {
  double trace = 0;
  for (int c = 0; c < 3; ++c) {
    for (int r = 0; r < 3; ++r) trace += a.m[4 * c + r] * b.m[4 * c + r];
  }
  return std::acos(std::max(-1.0, std::min(1.0, 0.5 * (trace - 1.0)))) * 180.0 / reg::kPi;
}

Result runCase(const Cloud& bunny, const Case& c, unsigned seed) {
  std::mt19937 rng(seed);
  double lo[3] = {1e300, 1e300, 1e300}, hi[3] = {-1e300, -1e300, -1e300};
  for (std::size_t i = 0; i < bunny.size(); ++i) {
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::min(lo[k], bunny.c[3 * i + k]);
      hi[k] = std::max(hi[k], bunny.c[3 * i + k]);
    }
  }
  const double diag =
      std::sqrt((hi[0] - lo[0]) * (hi[0] - lo[0]) + (hi[1] - lo[1]) * (hi[1] - lo[1]) +
                (hi[2] - lo[2]) * (hi[2] - lo[2]));
  const double th = 0.01 * diag;

  std::vector<std::size_t> idx(bunny.size());
  for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  std::shuffle(idx.begin(), idx.end(), rng);
  Cloud X;
  for (int i = 0; i < c.n; ++i) {
    const Vector3 p = bunny.at(idx[i]);
    X.c.insert(X.c.end(), {p.x, p.y, p.z});
  }

  std::normal_distribution<double> gauss(0.0, 1.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Vector3 axis{gauss(rng), gauss(rng), gauss(rng)};
  const double an = std::sqrt(axis.x * axis.x + axis.y * axis.y + axis.z * axis.z);
  const AxisAngle truthRotation{{axis.x / an, axis.y / an, axis.z / an}, reg::kPi * unit(rng)};
  Vector3 t{0, 0, 0};
  if (c.kind == "pose") {
    t = {0.1 * diag * (2 * unit(rng) - 1), 0.1 * diag * (2 * unit(rng) - 1),
         0.1 * diag * (2 * unit(rng) - 1)};
  }
  const Transform3 truth = Transform3::fromRotation(truthRotation) * Transform3::fromTranslation(t);
  Cloud Y;
  const int outliers = static_cast<int>(std::lround(c.outliers * c.n));
  std::vector<std::size_t> order(c.n);
  for (int i = 0; i < c.n; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  std::vector<bool> isOutlier(c.n, false);
  for (int i = 0; i < outliers; ++i) isOutlier[order[i]] = true;
  for (int i = 0; i < c.n; ++i) {
    Vector3 q = truth.apply(X.at(i));
    q = {q.x + 0.25 * th * gauss(rng), q.y + 0.25 * th * gauss(rng), q.z + 0.25 * th * gauss(rng)};
    if (isOutlier[i]) {
      q = {lo[0] + (hi[0] - lo[0]) * unit(rng), lo[1] + (hi[1] - lo[1]) * unit(rng),
           lo[2] + (hi[2] - lo[2]) * unit(rng)};
    }
    Y.c.insert(Y.c.end(), {q.x, q.y, q.z});
  }

  const reg::Matrix3X Xm(X.c.data(), X.size()), Ym(Y.c.data(), Y.size());
  reg::Options options;
  options.th = th;
  options.matchLists = c.lists;
  options.localRefinement = c.local;
  options.threads = c.threads;
  options.output = &reg::quietOutput();  // progress lines are not timed output
  Transform3 found = Transform3::identity();
  reg::SearchCounters counters;
  Result r;
  if (c.kind == "rotation") {
    const reg::RotationResult res = reg::fitRotation(Xm, Ym, options);
    r.quality = res.quality;
    counters = res.counters;
    found = Transform3::fromRotation(res.axisAngle);
  } else {
    // Today's box: twice the true translation. The wide box: what a user who knows nothing about
    // the translation gives, a cube of side one bounding-box diagonal centred at the origin.
    const double s =
        c.wide ? 0.5 * diag : 2.0 * std::max({std::fabs(t.x), std::fabs(t.y), std::fabs(t.z)});
    const reg::PoseResult res = reg::fitPose(Xm, Ym, {{-s, -s, -s}, {s, s, s}}, options);
    r.quality = res.quality;
    counters = res.counters;
    found = res.transform;
  }
  r.seconds = counters.seconds;
  r.expanded = counters.expanded;
  r.truth = countMatches(X, Y, th, truth);
  r.rotationError = rotationErrorDeg(found, truth);
  const double dx = found.m[12] - truth.m[12], dy = found.m[13] - truth.m[13],
               dz = found.m[14] - truth.m[14];
  r.translationError = std::sqrt(dx * dx + dy * dy + dz * dz);
  return r;
}

std::string describe(const Case& c) {
  char buf[160];
  std::snprintf(buf, sizeof(buf), "case=%s n=%d outliers=%.0f%% variant=%s%s%s threads=%d",
                c.kind.c_str(), c.n, 100 * c.outliers, c.lists ? "ml" : "plain",
                c.kind == "pose" ? (c.local ? "+local" : "") : "",
                c.kind == "pose" ? (c.wide ? " box=wide" : " box=twice") : "",
                c.threads > 0 ? c.threads : static_cast<int>(std::thread::hardware_concurrency()));
  return buf;
}

void report(const Case& c, const Result& r, double peakMiB) {
  std::printf(
      "%s time_s=%.3f expanded=%llu peak_mib=%.1f quality=%d truth=%d rot_err_deg=%.3f "
      "trans_err=%.4f\n",
      describe(c).c_str(), r.seconds, r.expanded, peakMiB, r.quality, r.truth, r.rotationError,
      r.translationError);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  bool rotation = false, pose = false, quick = false;
  int onlyN = 0;
  std::string onlyVariant, onlyBox;
  int onlyOutliers = -1;
  double timeout = 600;
  std::string bunnyPath = REG_BENCH_BUNNY;
  std::vector<int> threadCounts{1, 0};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rotation")
      rotation = true;
    else if (a == "--pose")
      pose = true;
    else if (a == "--quick")
      quick = true;
    else if (a == "--timeout" && i + 1 < argc)
      timeout = std::atof(argv[++i]);
    else if (a == "--n" && i + 1 < argc)
      onlyN = std::atoi(argv[++i]);
    else if (a == "--box" && i + 1 < argc)
      onlyBox = argv[++i];
    else if (a == "--outliers" && i + 1 < argc)
      onlyOutliers = std::atoi(argv[++i]);
    else if (a == "--variant" && i + 1 < argc)
      onlyVariant = argv[++i];
    else if (a == "--threads" && i + 1 < argc) {
      threadCounts.clear();
      for (const char* p = argv[++i]; *p != '\0';) {
        char* end = nullptr;
        threadCounts.push_back(static_cast<int>(std::strtol(p, &end, 10)));
        if (end == p) break;
        p = *end == ',' ? end + 1 : end;
      }
    } else if (a == "--bunny" && i + 1 < argc)
      bunnyPath = argv[++i];
    else {
      std::cerr << "usage: bench_registration [--rotation] [--pose] [--quick] [--n N] "
                   "[--variant V] [--box twice|wide] [--outliers PERCENT] [--timeout S] "
                   "[--threads LIST] [--bunny FILE]\n";
      return 2;
    }
  }
  if (!rotation && !pose) rotation = pose = true;
  const Cloud bunny = loadBunny(bunnyPath);

  std::vector<Case> cases;
  if (rotation) {
    std::vector<int> sizes =
        quick ? std::vector<int>{100, 250} : std::vector<int>{100, 250, 500, 1000};
    if (onlyN > 0 && std::find(sizes.begin(), sizes.end(), onlyN) == sizes.end() &&
        onlyN <= static_cast<int>(bunny.size())) {
      sizes = {onlyN};
    }
    for (int n : sizes) {
      for (double o : {0.0, 0.3, 0.6}) {
        for (bool lists : {false, true}) {
          for (int t : threadCounts) cases.push_back({"rotation", n, o, lists, false, t});
        }
      }
    }
  }
  if (pose) {
    for (bool wide : {false, true}) {
      for (int n : quick ? std::vector<int>{50} : std::vector<int>{50, 100, 200, 250}) {
        for (double o : {0.0, 0.3, 0.6}) {
          for (bool lists : {false, true}) {
            for (bool local : {false, true}) {
              for (int t : threadCounts) cases.push_back({"pose", n, o, lists, local, t, wide});
            }
          }
        }
      }
    }
  }

  for (const Case& c : cases) {
    if (onlyN != 0 && c.n != onlyN) continue;
    if (!onlyVariant.empty() &&
        onlyVariant != std::string(c.lists ? "ml" : "plain") + (c.local ? "+local" : "")) {
      continue;
    }
    if (!onlyBox.empty() && c.kind == "pose" && onlyBox != (c.wide ? "wide" : "twice")) continue;
    if (onlyOutliers >= 0 && std::lround(100 * c.outliers) != onlyOutliers) continue;
    // The same data for every variant of a case, so that their figures compare directly.
    const unsigned seed = static_cast<unsigned>(c.n * 1000 + std::lround(c.outliers * 100)) +
                          (c.kind == "pose" ? 7u : 0u);
#ifdef REG_BENCH_FORK
    int fds[2];
    if (pipe(fds) != 0) return 1;
    const pid_t child = fork();
    if (child == 0) {
      close(fds[0]);
      const Result r = runCase(bunny, c, seed);
      if (write(fds[1], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) _exit(1);
      _exit(0);
    }
    close(fds[1]);
    // Stop the case at the time limit.
    const auto start = std::chrono::steady_clock::now();
    int status = 0;
    struct rusage usage;
    pid_t done = 0;
    while ((done = wait4(child, &status, WNOHANG, &usage)) == 0) {
      if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >
          timeout) {
        kill(child, SIGKILL);
        done = wait4(child, &status, 0, &usage);
        break;
      }
      usleep(2000);
    }
    Result r;
    const bool ok = read(fds[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
    close(fds[0]);
#ifdef __APPLE__
    const double peak = usage.ru_maxrss / (1024.0 * 1024.0);  // bytes
#else
    const double peak = usage.ru_maxrss / 1024.0;  // KiB
#endif
    if (ok) {
      report(c, r, peak);
    } else {
      std::printf("%s timeout_s=%.0f\n", describe(c).c_str(), timeout);
      std::fflush(stdout);
    }
#else
    report(c, runCase(bunny, c, seed), 0.0);
#endif
  }
  return 0;
}
