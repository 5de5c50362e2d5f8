#include "reg/registration/registration.h"

#if defined(_WIN32)
#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "reg/core/parallel.h"
#include "reg/registration/imp_spinfit.h"
#include "reg/registration/registration_detail.h"
#include "reg/search/data_indexation.h"

namespace reg {

namespace detail {

void checkThreshold(double th) {
  if (!(th > 0.0) || !std::isfinite(th)) {
    throw InvalidArgument("th must be a positive finite number.");
  }
}

void checkPoints(const Matrix3X& P, const char* name) {
  if (P.n > 0 && P.data == nullptr) throw InvalidArgument(std::string(name) + " has no data.");
  for (std::size_t i = 0; i < 3 * P.n; ++i) {
    if (!std::isfinite(P.data[i])) {
      throw InvalidArgument(std::string("The coordinates of ") + name + " must be finite.");
    }
  }
}

void checkResolution(double th, double extent) {
  if (!(extent <= kMaxExtent)) {
    std::ostringstream message;
    message << "The points are too large for double precision: the largest point norm is " << extent
            << ", above " << kMaxExtent
            << ", where squared distances overflow. Scale the points, th and the box down (by a "
               "power of two).";
    throw InvalidArgument(message.str());
  }
  if (th < kMinRelativeThreshold * extent) {
    std::ostringstream message;
    message << "th = " << th << " is below the resolution of the search: it must be at least "
            << kMinRelativeThreshold << " times the largest point norm (" << extent
            << "), that is at least " << kMinRelativeThreshold * extent << ".";
    throw InvalidArgument(message.str());
  }
  if (th < kMinThreshold) {
    std::ostringstream message;
    message << "th = " << th << " is too small for this search in double precision (at least "
            << kMinThreshold << "): scale the points, th and the box up (by a power of two).";
    throw InvalidArgument(message.str());
  }
}

double diagonalOf(const Matrix3X& P) {
  if (P.n == 0) return 0.0;
  double lo[3], hi[3];
  for (int k = 0; k < 3; ++k) lo[k] = hi[k] = P.col(0)[k];
  for (std::size_t i = 1; i < P.n; ++i) {
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::min(lo[k], P.col(i)[k]);
      hi[k] = std::max(hi[k], P.col(i)[k]);
    }
  }
  return std::sqrt((hi[0] - lo[0]) * (hi[0] - lo[0]) + (hi[1] - lo[1]) * (hi[1] - lo[1]) +
                   (hi[2] - lo[2]) * (hi[2] - lo[2]));
}

double rmsNorm(const Matrix3X& P, const Vector3& shift) {
  const double s[3] = {shift.x, shift.y, shift.z};
  double sum = 0.0;
  for (std::size_t i = 0; i < P.n; ++i) {
    for (int k = 0; k < 3; ++k) {
      const double d = P.col(i)[k] + s[k];
      sum += d * d / static_cast<double>(P.n);
    }
  }
  return std::sqrt(sum);
}

double largestNorm(const Matrix3X& P, const Vector3& shift) {
  // The coordinates over their largest magnitude: the squares neither overflow nor underflow.
  double scale = 0.0;
  for (std::size_t i = 0; i < P.n; ++i) {
    const double* p = P.col(i);
    scale = std::max(
        {scale, std::fabs(p[0] + shift.x), std::fabs(p[1] + shift.y), std::fabs(p[2] + shift.z)});
  }
  if (!(scale > 0.0) || !std::isfinite(scale)) return scale;
  double largest = 0.0;
  for (std::size_t i = 0; i < P.n; ++i) {
    const double* p = P.col(i);
    const double x = (p[0] + shift.x) / scale, y = (p[1] + shift.y) / scale,
                 z = (p[2] + shift.z) / scale;
    largest = std::max(largest, x * x + y * y + z * z);
  }
  return std::sqrt(largest) * scale;
}

namespace {

double largestCoordinate(const Matrix3X& P) {
  double m = 0.0;
  for (std::size_t i = 0; i < 3 * P.n; ++i) m = std::max(m, std::fabs(P.data[i]));
  return m;
}

Matrix3X scaled(const Matrix3X& P, int exponent, OwnedMatrix3X& buffer) {
  if (exponent == 0) return P;
  buffer.resize(P.n);
  for (std::size_t i = 0; i < P.n; ++i) {
    for (int k = 0; k < 3; ++k) buffer.col(i)[k] = std::ldexp(P.col(i)[k], exponent);
  }
  return buffer;
}

}  // namespace

UnitScale::UnitScale(const Matrix3X& X, const Matrix3X& Y, double th, TranslationBox* box) {
  double m = std::max(largestCoordinate(X), largestCoordinate(Y));
  if (box != nullptr) {
    for (double v : {box->lo.x, box->lo.y, box->lo.z, box->hi.x, box->hi.y, box->hi.z}) {
      m = std::max(m, std::fabs(v));
    }
  }
  if (m > 0.0 && std::isfinite(m)) {
    int e = 0;
    std::frexp(m, &e);  // m = f 2^e with f in [0.5, 1)
    exponent_ = -e;
  }
  x_ = scaled(X, exponent_, xs_);
  y_ = scaled(Y, exponent_, ys_);
  // Every coordinate (and offset) is now below 1 in magnitude, so no two points of X moved by an
  // offset and of Y lie 8 apart: a larger th matches the same pairs, and 8 cannot overflow.
  th_ = std::min(std::ldexp(th, exponent_), 8.0);
  if (box != nullptr) {
    for (double* v : {&box->lo.x, &box->lo.y, &box->lo.z, &box->hi.x, &box->hi.y, &box->hi.z}) {
      *v = std::ldexp(*v, exponent_);
    }
  }
}

Vector3 UnitScale::toOriginal(const Vector3& v) const {
  return {std::ldexp(v.x, -exponent_), std::ldexp(v.y, -exponent_), std::ldexp(v.z, -exponent_)};
}

std::size_t memoryLimitOf(const Options& options) {
  if (options.memoryLimit > 0) return options.memoryLimit;
  return defaultMemoryLimit(parallel::resolveThreads(options.threads));
}

namespace {

std::size_t physicalMemory() {
  std::size_t physical = 0;
#if defined(_WIN32)
  MEMORYSTATUSEX status;
  status.dwLength = sizeof(status);
  if (GlobalMemoryStatusEx(&status) != 0) physical = static_cast<std::size_t>(status.ullTotalPhys);
#elif defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  if (pages > 0 && page > 0)
    physical = static_cast<std::size_t>(pages) * static_cast<std::size_t>(page);
#endif
  return physical;
}

#if defined(__linux__)
// The room left under a limit, 0 when none is left.
std::size_t roomUnder(unsigned long long limit, unsigned long long used) {
  return limit > used ? static_cast<std::size_t>(limit - used) : 0;
}

// A number from the first line of a file ("max" and anything unreadable: none).
bool readNumber(const std::string& path, unsigned long long& value) {
  std::ifstream in(path);
  std::string text;
  if (!(in >> text) || text.empty() || text[0] < '0' || text[0] > '9') return false;
  value = std::strtoull(text.c_str(), nullptr, 10);
  return true;
}

// The room under the memory limits of this process's cgroup and its parents (v2 and v1).
std::size_t cgroupRoom() {
  std::size_t room = SIZE_MAX;
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    // "0::/path" (v2) or "4:memory:/path" (v1, possibly with other controllers beside memory).
    const std::size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1);
    std::string path = line.substr(b + 1);
    const bool v2 = controllers.empty();
    bool memory = false;
    for (std::size_t at = 0; at <= controllers.size();) {
      const std::size_t end = std::min(controllers.find(',', at), controllers.size());
      memory = memory || controllers.compare(at, end - at, "memory") == 0;
      at = end + 1;
    }
    if (!v2 && !memory) continue;
    const std::string root = v2 ? "/sys/fs/cgroup" : "/sys/fs/cgroup/memory";
    for (;;) {
      unsigned long long limit = 0, used = 0;
      const std::string dir = root + (path == "/" ? "" : path);
      if (readNumber(dir + (v2 ? "/memory.max" : "/memory.limit_in_bytes"), limit) &&
          readNumber(dir + (v2 ? "/memory.current" : "/memory.usage_in_bytes"), used)) {
        room = std::min(room, roomUnder(limit, used));
      }
      if (path.empty() || path == "/") break;
      const std::size_t slash = path.rfind('/');
      path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
    }
  }
  return room;
}

// Address space mapped now and data held now (the first and sixth fields of statm, in pages).
void mappedNow(unsigned long long& mapped, unsigned long long& data) {
  mapped = data = 0;
  std::ifstream in("/proc/self/statm");
  unsigned long long size = 0, resident = 0, shared = 0, text = 0, lib = 0, dataPages = 0;
  if (in >> size >> resident >> shared >> text >> lib >> dataPages) {
    const unsigned long long page = static_cast<unsigned long long>(sysconf(_SC_PAGESIZE));
    mapped = size * page;
    data = dataPages * page;
  }
}
#endif

}  // namespace

std::size_t defaultMemoryLimit(int threads) {
  const std::size_t physical = physicalMemory();
  // Where the size of the memory is unknown, 8 GB.
  std::size_t room = physical > 0 ? physical : (std::size_t{8} << 30);
#if defined(__linux__)
  unsigned long long mapped = 0, data = 0;
  mappedNow(mapped, data);
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    // Every search thread still to start maps a stack. (Its heap arena, 64 MB of address space
    // on 64-bit glibc, is no loss: the thread's allocations fill it, and where no arena can be
    // mapped glibc shares another.)
    struct rlimit stack;
    const unsigned long long stackBytes =
        getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY
            ? static_cast<unsigned long long>(stack.rlim_cur)
            : 8ull << 20;
    const int toStart = std::max(threads - 1 - parallel::poolThreads(), 0);
    const unsigned long long reserved = static_cast<unsigned long long>(toStart) * stackBytes;
    room = std::min(room,
                    roomUnder(static_cast<unsigned long long>(limit.rlim_cur), mapped + reserved));
  }
  if (getrlimit(RLIMIT_DATA, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    room = std::min(room, roomUnder(static_cast<unsigned long long>(limit.rlim_cur), data));
  }
  room = std::min(room, cgroupRoom());
#else
  (void)threads;
#endif
  // Half of it: the account covers the tables and indexes, not the allocator's overhead around
  // them, nor what the host itself still needs. At least 1 MB, so that a limit exists.
  return std::max(room / 2, std::size_t{1} << 20);
}

namespace {

// "950 kB", "7.1 MB", "39.5 GB": three significant digits.
std::string sizeText(std::size_t bytes) {
  std::ostringstream text;
  text.precision(3);
  const double b = static_cast<double>(bytes);
  if (b < 1048576.0) {
    text << b / 1024.0 << " kB";
  } else if (b < 1073741824.0) {
    text << b / 1048576.0 << " MB";
  } else {
    text << b / 1073741824.0 << " GB";
  }
  return text.str();
}

}  // namespace

void checkIndexFits(const search::IndexEstimate& estimate, std::size_t limit, std::size_t points) {
  const std::size_t bytes = estimate.bytes();
  if (bytes <= limit) return;
  std::ostringstream message;
  message << "The rotation index would need about " << sizeText(bytes) << " (" << estimate.trees
          << " of " << points << " points with " << estimate.patches
          << " caps), more than the memory limit of " << sizeText(limit)
          << ". Use fewer points, a smaller th, or a larger memoryLimit.";
  throw MemoryLimitExceeded(message.str(), bytes, limit);
}

static_assert(kMaxThreads == parallel::kMaxThreads, "one maximum of threads");

CallControl::CallControl(const Options& options) {
  if (options.threads > kMaxThreads) {
    std::ostringstream message;
    message << "threads = " << options.threads << " is above the maximum of " << kMaxThreads
            << " threads.";
    throw InvalidArgument(message.str());
  }
  // Threads asked for explicitly must start; for the default count, the search runs on the
  // threads the system lets it start (the answer is the same on any number).
  try {
    parallel::startThreads(parallel::resolveThreads(options.threads));
  } catch (const parallel::ThreadStartError&) {
    if (options.threads > 0) throw;
  }
  control.setTimeLimit(options.timeLimit);
  control.setMemoryLimit(memoryLimitOf(options));
  control.setCancelFlag(options.cancel);
  if (options.interrupted) control.setInterrupted(options.interrupted);
  control.setVerbose(options.verbose);
}

CallControl::~CallControl() {
  // Threads beyond the hardware's were only this call's: ending them returns their stacks.
  parallel::keepThreads(parallel::hardwareThreads() - 1);
}

void finish(int quality, const search::SearchStats& stats, const Stopwatch& clock, int& upperBound,
            Status& status, SearchCounters& counters) {
  // The highest bound still open, never below the quality returned.
  upperBound = stats.openBound > quality ? stats.openBound : quality;
  status = upperBound <= quality ? Status::Optimal : Status::WithinGap;
  counters = {stats.expanded, stats.bounded, clock.seconds(), 0};
  if (stats.control == nullptr) return;
  counters.peakBytes = stats.control->peak();
  switch (stats.control->reason()) {
    case search::StopReason::None:
      break;
    case search::StopReason::TimeLimit:
      status = Status::TimeLimit;
      break;
    case search::StopReason::MemoryLimit:
      status = Status::MemoryLimit;
      break;
    case search::StopReason::Cancelled:
      status = Status::Cancelled;
      break;
  }
}

OutputSink& sinkOf(const Options& options) {
  return options.output != nullptr ? *options.output : out::current();
}

}  // namespace detail

const char* toString(Status status) {
  switch (status) {
    case Status::Optimal:
      return "optimal";
    case Status::WithinGap:
      return "within gap";
    case Status::TimeLimit:
      return "time limit";
    case Status::MemoryLimit:
      return "memory limit";
    case Status::Cancelled:
      return "cancelled";
  }
  return "unknown";
}

RotationResult fitRotation(const Matrix3X& X, const Matrix3X& Y, const Options& options) {
  detail::checkThreshold(options.th);
  detail::checkPoints(X, "X");
  detail::checkPoints(Y, "Y");
  // The search sees the problem at unit scale: the same answer for the problem at any scale.
  const detail::UnitScale unit(X, Y, options.th);
  detail::checkResolution(unit.th(),
                          std::max(detail::largestNorm(unit.X()), detail::largestNorm(unit.Y())));
  detail::checkIndexFits(search::estimateIndex(unit.X(), unit.Y(), unit.th()),
                         detail::memoryLimitOf(options), X.n);
  const out::Scope scope(detail::sinkOf(options));
  const detail::Stopwatch clock;
  detail::CallControl call(options);

  RotationResult r = detail::stopOnAllocationFailure<RotationResult>(
      [&] {
        RotationResult found;
        search::SearchStats stats;
        stats.control = &call.control;
        const int buckets = search::bucketHint(static_cast<int>(Y.n));
        // With a gap, which quality within it comes back depends on the order of the expansions:
        // one state per round (its children still bounded in parallel) keeps the classic loop's
        // answer.
        const search::LoopSettings settings{parallel::resolveThreads(options.threads),
                                            options.gap > 0 ? 1 : search::kRotationBatch,
                                            search::kRotationBand};
        found.quality = options.matchLists
                            ? search::bnb_rsearch_3dof_mcirc_ml(unit.X(), unit.Y(), unit.th(),
                                                                options.gap, options.lwbnd, buckets,
                                                                found.axisAngle, &stats, settings)
                            : search::bnb_rsearch_3dof_mcirc(unit.X(), unit.Y(), unit.th(),
                                                             options.gap, options.lwbnd, buckets,
                                                             found.axisAngle, &stats, settings);
        detail::finish(found.quality, stats, clock, found.upperBound, found.status, found.counters);
        return found;
      },
      options.lwbnd, X.n, clock, call);
  rotationMatrix(r.axisAngle, r.rotation);
  return r;
}

}  // namespace reg
