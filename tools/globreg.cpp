// globreg: the certified registration of two point files from the shell.
//
//   globreg [options] SOURCE TARGET
//
// Finds the rigid transform (or, with --rotation-only, the rotation about the origin) that brings
// the most points of SOURCE within th of some point of TARGET, proven optimal, and prints it as a
// 4x4 row-major matrix (or, with --json, a JSON object with the quality, bound, status and
// counters). Exit status: 0 proven optimal (within --gap), 2 bad usage or input, 3 stopped by the
// time or memory limit with the best transform so far, 130 interrupted (Ctrl-C), 1 any other
// failure.
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/output.h"
#include "core/types.h"
#include "io/point_file.h"
#include "registration/registration.h"

namespace {

constexpr int kExitOptimal = 0;
constexpr int kExitFailure = 1;
constexpr int kExitBadInput = 2;
constexpr int kExitBudget = 3;
constexpr int kExitInterrupted = 130;

const char* const kUsage =
    "usage: globreg [options] SOURCE TARGET\n"
    "\n"
    "Finds the rigid transform that brings the most points of SOURCE within th of some point of\n"
    "TARGET, proven optimal, and prints it as a 4x4 matrix (row-major, full precision).\n"
    "Files: .ply (ASCII or binary), .pcd (ASCII or binary), anything else text with 'x y z' per\n"
    "line (an optional first line with the point count; extra columns ignored).\n"
    "\n"
    "  --th D              inlier distance, in the files' units\n"
    "  --th-frac F         inlier distance as a fraction of TARGET's bounding-box diagonal\n"
    "  --box auto|lx,ly,lz,hx,hy,hz\n"
    "                      the transform maps p to R (p + c), c in this box (the plug-ins'\n"
    "                      convention). Default auto: both clouds taken about their centroids,\n"
    "                      a box holding every c that can match a point\n"
    "  --rotation-only     search rotations about the origin only\n"
    "  --lwbnd N           a quality the answer must beat (default 0)\n"
    "  --gap N             stop within N matches of the optimum (default 0)\n"
    "  --no-match-lists    the search variant without match lists (same answer)\n"
    "  --local             local refinement after every improvement (pose only)\n"
    "  --max-points N      use at most N points of SOURCE, evenly spaced (default all)\n"
    "  --threads N         worker threads, 0 for all, at most 256 (default 0)\n"
    "  --time-limit S      stop after S seconds with the best so far (exit 3)\n"
    "  --json              print a JSON object instead of the matrix\n"
    "  --output FILE       write SOURCE moved by the transform (.ply, else text)\n"
    "  -v, --verbose       the search's progress lines on stderr\n"
    "  -q, --quiet         nothing on stderr but errors\n"
    "  -h, --help          this text\n"
    "\n"
    "Exit status: 0 optimal, 2 bad usage or input, 3 stopped by the time or memory limit,\n"
    "130 interrupted, 1 other failure.\n";

// Thrown for anything the user gave wrong; main prints it and exits with kExitBadInput.
struct BadInput {
  std::string message;
};

[[noreturn]] void bad(const std::string& message) {
  throw BadInput{message};
}

double parseNumber(const char* option, const std::string& text) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !std::isfinite(v)) {
    bad(std::string(option) + " expects a finite number, got '" + text + "'");
  }
  return v;
}

long long parseInteger(const char* option, const std::string& text, long long lo, long long hi) {
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v < lo || v > hi) {
    bad(std::string(option) + " expects an integer in [" + std::to_string(lo) + ", " +
        std::to_string(hi) + "], got '" + text + "'");
  }
  return v;
}

struct Arguments {
  std::string source, target, output;
  double th = 0.0, thFraction = 0.0;
  bool haveBox = false;
  reg::TranslationBox box;
  bool rotationOnly = false, json = false, verbose = false, quiet = false;
  bool matchLists = true, local = false;
  int lwbnd = 0, gap = 0, threads = 0;
  double timeLimit = 0.0;
  std::size_t maxPoints = 0;
};

Arguments parseArguments(int argc, char** argv) {
  Arguments a;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // --option=value is --option value.
    std::string inlineValue;
    bool haveInline = false;
    if (arg.rfind("--", 0) == 0 && arg.find('=') != std::string::npos) {
      inlineValue = arg.substr(arg.find('=') + 1);
      arg.resize(arg.find('='));
      haveInline = true;
    }
    auto value = [&](const char* option) -> std::string {
      if (haveInline) {
        haveInline = false;
        return inlineValue;
      }
      if (i + 1 >= argc) bad(std::string(option) + " needs a value");
      return argv[++i];
    };
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(kExitOptimal);
    } else if (arg == "--th") {
      a.th = parseNumber("--th", value("--th"));
      if (!(a.th > 0.0)) bad("--th must be positive");
    } else if (arg == "--th-frac") {
      a.thFraction = parseNumber("--th-frac", value("--th-frac"));
      if (!(a.thFraction > 0.0)) bad("--th-frac must be positive");
    } else if (arg == "--box") {
      const std::string v = value("--box");
      if (v == "auto") continue;
      std::vector<double> b;
      std::size_t start = 0;
      while (start <= v.size()) {
        const std::size_t comma = std::min(v.find(',', start), v.size());
        b.push_back(parseNumber("--box", v.substr(start, comma - start)));
        start = comma + 1;
      }
      if (b.size() != 6) bad("--box expects 'auto' or six numbers lx,ly,lz,hx,hy,hz");
      a.box = {{b[0], b[1], b[2]}, {b[3], b[4], b[5]}};
      if (b[0] > b[3] || b[1] > b[4] || b[2] > b[5]) bad("--box: a lower bound exceeds its upper");
      a.haveBox = true;
    } else if (arg == "--rotation-only") {
      a.rotationOnly = true;
    } else if (arg == "--lwbnd") {
      a.lwbnd = static_cast<int>(parseInteger("--lwbnd", value("--lwbnd"), 0, 1 << 30));
    } else if (arg == "--gap") {
      a.gap = static_cast<int>(parseInteger("--gap", value("--gap"), 0, 1 << 30));
    } else if (arg == "--no-match-lists") {
      a.matchLists = false;
    } else if (arg == "--local") {
      a.local = true;
    } else if (arg == "--max-points") {
      a.maxPoints = static_cast<std::size_t>(
          parseInteger("--max-points", value("--max-points"), 1, 1LL << 40));
    } else if (arg == "--threads") {
      a.threads =
          static_cast<int>(parseInteger("--threads", value("--threads"), 0, reg::kMaxThreads));
    } else if (arg == "--time-limit") {
      a.timeLimit = parseNumber("--time-limit", value("--time-limit"));
      if (!(a.timeLimit > 0.0)) bad("--time-limit must be positive");
    } else if (arg == "--json") {
      a.json = true;
    } else if (arg == "--output") {
      a.output = value("--output");
    } else if (arg == "-v" || arg == "--verbose") {
      a.verbose = true;
    } else if (arg == "-q" || arg == "--quiet") {
      a.quiet = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      bad("unknown option '" + arg + "' (see --help)");
    } else {
      files.push_back(arg);
    }
    if (haveInline) bad("option '" + arg + "' takes no value");
  }
  if (files.size() != 2) bad("expected two point files, SOURCE and TARGET (see --help)");
  a.source = files[0];
  a.target = files[1];
  if ((a.th > 0.0) == (a.thFraction > 0.0)) bad("give exactly one of --th and --th-frac");
  if (a.rotationOnly && a.haveBox) bad("--box does not apply with --rotation-only");
  if (a.rotationOnly && a.local) bad("--local does not apply with --rotation-only");
  return a;
}

// At most `limit` points, evenly spaced through the file (first point included), so that a large
// scan can be registered on a sample that still covers it.
reg::io::PointCloud subsample(reg::io::PointCloud cloud, std::size_t limit) {
  const std::size_t n = cloud.size();
  if (limit == 0 || n <= limit) return cloud;
  reg::io::PointCloud kept;
  kept.xyz.reserve(3 * limit);
  for (std::size_t k = 0; k < limit; ++k) {
    const std::size_t i = k * n / limit;
    kept.xyz.insert(kept.xyz.end(), &cloud.xyz[3 * i], &cloud.xyz[3 * i + 3]);
  }
  return kept;
}

struct Extent {
  reg::Vector3 lo{0, 0, 0}, hi{0, 0, 0};
  double diagonal() const {
    return std::sqrt((hi.x - lo.x) * (hi.x - lo.x) + (hi.y - lo.y) * (hi.y - lo.y) +
                     (hi.z - lo.z) * (hi.z - lo.z));
  }
};

Extent extentOf(const reg::io::PointCloud& c) {
  Extent e{{c.xyz[0], c.xyz[1], c.xyz[2]}, {c.xyz[0], c.xyz[1], c.xyz[2]}};
  for (std::size_t i = 0; i < c.size(); ++i) {
    const double* p = &c.xyz[3 * i];
    e.lo = {std::min(e.lo.x, p[0]), std::min(e.lo.y, p[1]), std::min(e.lo.z, p[2])};
    e.hi = {std::max(e.hi.x, p[0]), std::max(e.hi.y, p[1]), std::max(e.hi.z, p[2])};
  }
  return e;
}

// Moves the cloud so that its centroid is the origin; returns the centroid and the radius, the
// largest distance of a point from it.
double centre(reg::io::PointCloud& cloud, reg::Vector3& centroid) {
  const double n = static_cast<double>(cloud.size());
  centroid = {0.0, 0.0, 0.0};
  for (std::size_t i = 0; i < cloud.size(); ++i) {
    centroid.x += cloud.xyz[3 * i] / n;
    centroid.y += cloud.xyz[3 * i + 1] / n;
    centroid.z += cloud.xyz[3 * i + 2] / n;
  }
  double radius = 0.0;
  for (std::size_t i = 0; i < cloud.size(); ++i) {
    double* p = &cloud.xyz[3 * i];
    p[0] -= centroid.x;
    p[1] -= centroid.y;
    p[2] -= centroid.z;
    radius = std::max(radius, std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]));
  }
  return radius;
}

// Library lines to standard error, whichever thread writes them.
class StderrSink : public reg::OutputSink {
 public:
  void write(std::string_view text) override {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }
};

// Writes "searching, N s" on stderr from a thread of its own until stopped.
class Ticker {
 public:
  explicit Ticker(bool enabled) {
    if (enabled) thread_ = std::thread([this]() { run(); });
  }
  ~Ticker() { stop(); }
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  void stop() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    const auto start = std::chrono::steady_clock::now();
    auto next = start + std::chrono::seconds(2);
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_until(lock, next, [this]() { return stopped_; })) {
      const double t =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::fprintf(stderr, "globreg: searching, %.0f s\n", t);
      next += std::chrono::seconds(next == start + std::chrono::seconds(2) ? 3 : 5);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopped_ = false;
  std::thread thread_;
};

std::atomic<bool> interruptRequested{false};

extern "C" void onInterrupt(int) {
  // The first Ctrl-C asks the search to stop with its best so far; a second one ends the program
  // at once (a search that does not poll the flag would otherwise ignore the user).
  if (interruptRequested.exchange(true)) {
    std::signal(SIGINT, SIG_DFL);
    std::raise(SIGINT);
  }
}

void printJson(const Arguments& a, std::size_t sourcePoints, std::size_t targetPoints, double th,
               const reg::TranslationBox* box, const double T[16], int quality, int upperBound,
               reg::Status status, const reg::SearchCounters& counters) {
  std::printf("{\n  \"mode\": \"%s\",\n", a.rotationOnly ? "rotation" : "pose");
  std::printf("  \"transform\": [");
  for (int r = 0; r < 4; ++r) {
    std::printf("%s[%.17g, %.17g, %.17g, %.17g]", r ? ", " : "", T[r], T[4 + r], T[8 + r],
                T[12 + r]);
  }
  std::printf("],\n  \"quality\": %d,\n  \"upper_bound\": %d,\n", quality, upperBound);
  std::printf("  \"status\": \"%s\",\n", reg::toString(status));
  std::printf("  \"th\": %.17g,\n", th);
  if (box != nullptr) {
    std::printf("  \"box\": [%.17g, %.17g, %.17g, %.17g, %.17g, %.17g],\n", box->lo.x, box->lo.y,
                box->lo.z, box->hi.x, box->hi.y, box->hi.z);
    // The automatic box is searched with both clouds about their centroids.
    std::printf("  \"centred\": %s,\n", a.haveBox ? "false" : "true");
  }
  std::printf("  \"source_points\": %llu,\n  \"target_points\": %llu,\n",
              static_cast<unsigned long long>(sourcePoints),
              static_cast<unsigned long long>(targetPoints));
  std::printf("  \"expanded\": %llu,\n  \"bounded\": %llu,\n  \"time\": %.6f\n}\n",
              counters.expanded, counters.bounded, counters.seconds);
}

int run(int argc, char** argv) {
  const Arguments a = parseArguments(argc, argv);
  reg::io::PointCloud source, target;
  try {
    source = subsample(reg::io::readPoints(a.source), a.maxPoints);
    target = reg::io::readPoints(a.target);
  } catch (const reg::io::FileError& e) {
    bad(e.what());
  }

  const Extent targetExtent = extentOf(target);
  const double th = a.th > 0.0 ? a.th : a.thFraction * targetExtent.diagonal();
  if (!(th > 0.0)) bad("--th-frac gives th = 0: TARGET's points all coincide");

  StderrSink errorSink;
  reg::Options options;
  options.th = th;
  options.lwbnd = a.lwbnd;
  options.gap = a.gap;
  options.matchLists = a.matchLists;
  options.localRefinement = a.local;
  options.threads = a.threads;
  options.timeLimit = a.timeLimit;
  options.verbose = a.verbose;
  options.output = a.verbose ? static_cast<reg::OutputSink*>(&errorSink) : &reg::quietOutput();
  options.cancel = &interruptRequested;
  options.interrupted = []() { return interruptRequested.load(); };
  std::signal(SIGINT, onInterrupt);
  // Without -v the search writes nothing: a line after 2 s and every 5 s then shows a long run is
  // alive.
  Ticker ticker(!a.quiet && !a.verbose);

  double T[16];
  int quality = 0, upperBound = 0;
  reg::Status status = reg::Status::Optimal;
  reg::SearchCounters counters;
  reg::TranslationBox box;
  if (a.rotationOnly) {
    const reg::RotationResult r = reg::fitRotation(source.view(), target.view(), options);
    const reg::Transform3 t = reg::Transform3::fromRotation(r.axisAngle);
    std::copy(t.m, t.m + 16, T);
    quality = r.quality;
    upperBound = r.upperBound;
    status = r.status;
    counters = r.counters;
  } else {
    // The search maps p to R (p + c) with c in the box. With the automatic box both clouds are
    // searched about their centroids, so that for any rotation a point p matching some y has
    // |c| <= |p - cX| + |y - cY| + th: the cube of that half-width holds every c that can match.
    reg::Vector3 cx{0.0, 0.0, 0.0}, cy{0.0, 0.0, 0.0};
    reg::io::PointCloud moved = source, targetMoved = target;
    if (a.haveBox) {
      box = a.box;
    } else {
      const double m = centre(moved, cx) + centre(targetMoved, cy) + th;
      box = {{-m, -m, -m}, {m, m, m}};
    }
    const reg::PoseResult r = reg::fitPose(moved.view(), targetMoved.view(), box, options);
    // Undo the centring: p -> R (p - cX + c) + cY.
    const reg::Transform3 t = reg::Transform3::fromTranslation(cy) * r.transform *
                              reg::Transform3::fromTranslation({-cx.x, -cx.y, -cx.z});
    std::copy(t.m, t.m + 16, T);
    quality = r.quality;
    upperBound = r.upperBound;
    status = r.status;
    counters = r.counters;
  }
  std::signal(SIGINT, SIG_DFL);
  ticker.stop();

  if (a.json) {
    printJson(a, source.size(), target.size(), th, a.rotationOnly ? nullptr : &box, T, quality,
              upperBound, status, counters);
  } else {
    for (int r = 0; r < 4; ++r) {
      std::printf("%.17g %.17g %.17g %.17g\n", T[r], T[4 + r], T[8 + r], T[12 + r]);
    }
  }
  std::fflush(stdout);
  if (!a.quiet) {
    std::fprintf(stderr, "globreg: quality %d of %llu points, upper bound %d, %s, %.3f s\n",
                 quality, static_cast<unsigned long long>(source.size()), upperBound,
                 reg::toString(status), counters.seconds);
  }

  if (!a.output.empty()) {
    reg::io::PointCloud moved;
    moved.xyz.resize(source.xyz.size());
    reg::Transform3 t;
    std::copy(T, T + 16, t.m);
    for (std::size_t i = 0; i < source.size(); ++i) {
      const reg::Vector3 p =
          t.apply({source.xyz[3 * i], source.xyz[3 * i + 1], source.xyz[3 * i + 2]});
      moved.xyz[3 * i] = p.x;
      moved.xyz[3 * i + 1] = p.y;
      moved.xyz[3 * i + 2] = p.z;
    }
    try {
      reg::io::writePoints(a.output, moved);
    } catch (const reg::io::FileError& e) {
      std::fprintf(stderr, "globreg: %s\n", e.what());
      return kExitFailure;
    }
  }

  switch (status) {
    case reg::Status::Optimal:
    case reg::Status::WithinGap:
      return kExitOptimal;
    case reg::Status::TimeLimit:
    case reg::Status::MemoryLimit:
      return kExitBudget;
    case reg::Status::Cancelled:
      return kExitInterrupted;
  }
  return kExitFailure;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const BadInput& e) {
    std::fprintf(stderr, "globreg: %s\n", e.message.c_str());
    return kExitBadInput;
  } catch (const reg::InvalidArgument& e) {
    std::fprintf(stderr, "globreg: %s\n", e.what());
    return kExitBadInput;
  } catch (const reg::MemoryLimitExceeded& e) {
    // Refused before it starts: too many points for the memory (--max-points helps).
    std::fprintf(stderr, "globreg: %s\n", e.what());
    return kExitBadInput;
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "globreg: out of memory\n");
    return kExitFailure;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "globreg: %s\n", e.what());
    return kExitFailure;
  }
}
