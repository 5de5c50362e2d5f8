// The same searches on the same inputs, on every platform: a table of small rotation and 6-DOF
// cases whose answers are printed exactly, so that the builds (GCC with libstdc++, Clang with
// libc++, mingw-w64 under wine) can be compared line by line.
//
//   platform_cases out.txt                  writes one result line and one stats line per case
//   platform_cases --check expected.txt     runs the cases, compares the result lines with a file
//   platform_cases --compare a.txt b.txt    compares two outputs of this program (two builds)
//
// A result line is "<case> <quality> <upper bound> <status> <doubles...>", the doubles printed
// with 17 significant digits, which identify a double uniquely: equal text means equal bits. A
// stats line, "<case> stats <expanded> <bounded> <progress lines> <hash of their text>", tells
// whether two builds took the same search path and printed the same progress; it is compared
// between builds, not with the committed file, so that a faster search only needs its cases'
// answers to stay the same.
//
// The inputs are made from integers with +, -, ·, / and sqrt only (IEEE 754 rounds each of these
// exactly the same everywhere); no <random> distribution is used, since those differ between
// standard libraries. The program links the bundled reference dgemm on every platform: the BLAS a
// machine happens to pick would otherwise change the last bits of the rotated points.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "reg/core/output.h"
#include "reg/core/types.h"
#include "reg/registration/registration.h"

namespace {

using reg::Vector3;

// SplitMix64: a fixed integer sequence, the same on every platform.
class Sequence {
 public:
  explicit Sequence(std::uint64_t seed) : state_(seed) {}

  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [-1, 1): a 53-bit integer scaled by a power of two, exact.
  double symmetric() { return static_cast<double>(next() >> 11) * 0x1.0p-52 - 1.0; }
  Vector3 inBall(double radius) {
    for (;;) {
      const Vector3 p{symmetric(), symmetric(), symmetric()};
      if (p.x * p.x + p.y * p.y + p.z * p.z <= 1.0)
        return {radius * p.x, radius * p.y, radius * p.z};
    }
  }

 private:
  std::uint64_t state_;
};

// Rotation matrix (column-major) of the unit quaternion along (w, x, y, z): no trigonometry, so the
// planted motion is the same double on every platform.
void quaternionMatrix(double w, double x, double y, double z, double R[9]) {
  const double n = std::sqrt(w * w + x * x + y * y + z * z);
  w /= n, x /= n, y /= n, z /= n;
  R[0] = 1 - 2 * (y * y + z * z), R[3] = 2 * (x * y - w * z), R[6] = 2 * (x * z + w * y);
  R[1] = 2 * (x * y + w * z), R[4] = 1 - 2 * (x * x + z * z), R[7] = 2 * (y * z - w * x);
  R[2] = 2 * (x * z - w * y), R[5] = 2 * (y * z + w * x), R[8] = 1 - 2 * (x * x + y * y);
}

// X: n points in the unit ball. Y = R·(X + t) (t = 0 for rotations) moved by up to `noise` per
// coordinate, its first `outliers` points replaced by points of the ball of radius 1.2.
struct Problem {
  std::vector<double> x, y;
  Problem(std::uint64_t seed, int n, int outliers, double noise, const double q[4],
          const Vector3& t) {
    Sequence s(seed);
    double R[9];
    quaternionMatrix(q[0], q[1], q[2], q[3], R);
    for (int i = 0; i < n; ++i) {
      const Vector3 p = s.inBall(1.0);
      const Vector3 u{p.x + t.x, p.y + t.y, p.z + t.z};
      Vector3 v{R[0] * u.x + R[3] * u.y + R[6] * u.z, R[1] * u.x + R[4] * u.y + R[7] * u.z,
                R[2] * u.x + R[5] * u.y + R[8] * u.z};
      v = {v.x + noise * s.symmetric(), v.y + noise * s.symmetric(), v.z + noise * s.symmetric()};
      if (i < outliers) v = s.inBall(1.2);
      x.insert(x.end(), {p.x, p.y, p.z});
      y.insert(y.end(), {v.x, v.y, v.z});
    }
  }
};

struct Case {
  const char* name;
  bool pose;
  bool matchLists;
  std::uint64_t seed;
  int points;
  int outliers;
  double th;
  int gap;
  int lwbnd;
  double halfBox;  // 6-DOF: the box is the true translation ± halfBox, off-centre by a third of it
  bool local;
};

// Small enough to run in seconds under wine; each row takes a different path of the searches.
const double kQuaternion[4] = {0.9, 0.2, -0.3, 0.25};
const Vector3 kTranslation{0.125, -0.0625, 0.1};
const Case kCases[] = {
    {"rotation/plain", false, false, 1, 60, 15, 0.05, 0, 0, 0, false},
    {"rotation/lists", false, true, 1, 60, 15, 0.05, 0, 0, 0, false},
    {"rotation/gap", false, false, 2, 60, 20, 0.04, 3, 0, 0, false},
    {"rotation/lwbnd", false, true, 3, 40, 10, 0.05, 0, 25, 0, false},
    {"rotation/unbeatable", false, false, 3, 40, 10, 0.05, 0, 40, 0, false},
    {"pose/plain", true, false, 4, 15, 4, 0.05, 0, 0, 0.25, false},
    {"pose/lists", true, true, 4, 15, 4, 0.05, 0, 0, 0.25, false},
    {"pose/lists+local", true, true, 5, 15, 3, 0.05, 0, 0, 0.25, true},
    {"pose/plain+local", true, false, 5, 15, 3, 0.05, 1, 0, 0.25, true},
};

std::string number(double v) {
  char text[40];
  std::snprintf(text, sizeof(text), "%.17g", v);
  return text;
}

// FNV-1a of the progress text: equal on two builds when they printed the same lines.
std::string hashOf(const std::string& text) {
  std::uint64_t h = 0xCBF29CE484222325ull;
  for (unsigned char ch : text) h = (h ^ ch) * 0x100000001B3ull;
  char hex[17];
  std::snprintf(hex, sizeof(hex), "%016llx", static_cast<unsigned long long>(h));
  return hex;
}

// The result line and the stats line of one case.
std::vector<std::string> run(const Case& c) {
  const Problem p(c.seed, c.points, c.outliers, 0.005, kQuaternion,
                  c.pose ? kTranslation : Vector3{0, 0, 0});
  const reg::Matrix3X X(p.x.data(), p.x.size() / 3), Y(p.y.data(), p.y.size() / 3);
  reg::RecordingSink progress;
  reg::Options options;
  options.th = c.th;
  options.gap = c.gap;
  options.lwbnd = c.lwbnd;
  options.matchLists = c.matchLists;
  options.localRefinement = c.local;
  options.output = &progress;
  // One thread, so that the counters, too, are comparable between builds.
  options.threads = 1;

  std::string line = std::string(c.name) + " ";
  reg::SearchCounters counters;
  if (!c.pose) {
    const reg::RotationResult r = reg::fitRotation(X, Y, options);
    line += std::to_string(r.quality) + " " + std::to_string(r.upperBound) + " " +
            std::to_string(static_cast<int>(r.status));
    for (double v : {r.axisAngle.axis.x, r.axisAngle.axis.y, r.axisAngle.axis.z, r.axisAngle.angle})
      line += " " + number(v);
    for (double v : r.rotation) line += " " + number(v);
    counters = r.counters;
  } else {
    const double h = c.halfBox, o = c.halfBox / 3;
    const reg::TranslationBox box{
        {kTranslation.x - h + o, kTranslation.y - h - o, kTranslation.z - h + o},
        {kTranslation.x + h + o, kTranslation.y + h - o, kTranslation.z + h + o}};
    const reg::PoseResult r = reg::fitPose(X, Y, box, options);
    line += std::to_string(r.quality) + " " + std::to_string(r.upperBound) + " " +
            std::to_string(static_cast<int>(r.status));
    for (double v : r.transform.m) line += " " + number(v);
    counters = r.counters;
  }
  return {line, std::string(c.name) + " stats " + std::to_string(counters.expanded) + " " +
                    std::to_string(counters.bounded) + " " +
                    std::to_string(progress.lines().size()) + " " + hashOf(progress.text())};
}

std::vector<std::string> readLines(const char* path) {
  std::ifstream in(path);
  if (!in) {
    std::cerr << "platform_cases: cannot read " << path << "\n";
    std::exit(2);
  }
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (!l.empty() && l[0] != '#') lines.push_back(l);
  }
  return lines;
}

std::vector<std::string> tokens(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> t;
  for (std::string w; in >> w;) t.push_back(w);
  return t;
}

// Where the text of two result lines differs, the doubles may still agree to within 1e-12: the
// same arithmetic with a different libm (sin and cos of the rotation matrix, acos and atan2 of
// the caps) can round a last bit differently. Names, qualities, bounds, statuses and the stats
// lines must match exactly. Returns 0 for equal text, 1 for a difference within the tolerance,
// 2 otherwise.
int compareLine(const std::string& a, const std::string& b, std::string& why) {
  if (a == b) return 0;
  const std::size_t exact = 4;  // name, quality, upper bound, status
  const std::vector<std::string> ta = tokens(a), tb = tokens(b);
  bool same = ta.size() == tb.size() && ta.size() >= exact && ta[1] != "stats";
  for (std::size_t i = 0; same && i < exact; ++i) same = ta[i] == tb[i];
  if (!same) {
    why = "differs";
    return 2;
  }
  double worst = 0;
  for (std::size_t i = exact; i < ta.size(); ++i) {
    const double x = std::strtod(ta[i].c_str(), nullptr), y = std::strtod(tb[i].c_str(), nullptr);
    worst = std::fmax(worst, std::fabs(x - y));
    if (!(std::fabs(x - y) <= 1e-12)) {
      why = "element " + std::to_string(i - exact) + " differs by " + number(std::fabs(x - y));
      return 2;
    }
  }
  why = "bits differ, largest difference " + number(worst) + " (within 1e-12)";
  return 1;
}

bool isStats(const std::string& line) {
  const std::vector<std::string> t = tokens(line);
  return t.size() > 1 && t[1] == "stats";
}

// Compares the lines of `got` with those of `want` by case name; lines of `got` without a
// counterpart are an error, so are cases of `want` that `got` lacks.
int compare(const std::vector<std::string>& want, const std::vector<std::string>& got,
            const char* wantName, const char* gotName) {
  std::map<std::string, std::string> byKey;
  for (const std::string& l : want) {
    const std::vector<std::string> t = tokens(l);
    byKey[t[0] + (isStats(l) ? " stats" : "")] = l;
  }
  int status = 0, matched = 0;
  for (const std::string& l : got) {
    const std::vector<std::string> t = tokens(l);
    const std::string key = t[0] + (isStats(l) ? " stats" : "");
    const auto it = byKey.find(key);
    if (it == byKey.end()) continue;
    ++matched;
    std::string why;
    const int r = compareLine(it->second, l, why);
    if (r == 1) std::cout << key << ": " << why << "\n";
    if (r == 2) {
      std::cout << key << ": " << why << "\n  " << wantName << ": " << it->second << "\n  "
                << gotName << ": " << l << "\n";
      status = 1;
    }
    byKey.erase(it);
  }
  for (const auto& [key, l] : byKey) {
    std::cout << key << ": missing from " << gotName << "\n";
    status = 1;
  }
  std::cout << matched << " lines compared, " << (status == 0 ? "all agree" : "DIFFERENCES")
            << "\n";
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "--compare" && argc == 4) {
    return compare(readLines(argv[2]), readLines(argv[3]), argv[2], argv[3]);
  }
  std::vector<std::string> out;
  for (const Case& c : kCases) {
    for (const std::string& l : run(c)) out.push_back(l);
  }
  if (mode == "--check" && argc == 3) {
    std::vector<std::string> results;
    for (const std::string& l : out) {
      if (!isStats(l)) results.push_back(l);
    }
    return compare(readLines(argv[2]), results, "expected", "this build");
  }
  if (argc != 2 || mode.rfind("--", 0) == 0) {
    std::cerr << "usage: platform_cases out.txt | --check expected.txt | --compare a.txt b.txt\n";
    return 2;
  }
  std::ofstream file(argv[1], std::ios::binary);  // "\n" on Windows too: the files are diffed
  for (const std::string& l : out) file << l << "\n";
  file.close();
  if (!file) {
    std::cerr << "platform_cases: cannot write " << argv[1] << "\n";
    return 2;
  }
  return 0;
}
