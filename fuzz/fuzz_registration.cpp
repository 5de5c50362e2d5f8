// libFuzzer target: arbitrary bytes become point sets, thresholds, boxes and switches, and both
// searches run through the front door under small time and memory budgets. Every call must either
// refuse its arguments (InvalidArgument, MemoryLimitExceeded) or return a transform whose quality
// recounts by brute force (closed test for rotations, strict for poses), with an upper bound at or
// above it; the sanitizers watch everything else.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "reg/core/output.h"
#include "reg/registration/registration.h"

namespace {

using namespace reg;

// Reads the input front to back; past its end every read is zero.
class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | (u8() << 8)); }
  bool empty() const { return pos_ >= size_; }

  // Mostly ordinary coordinates on a coarse grid (so that ties and repeated points occur), now
  // and then a value that tests the edges: zero, tiny, huge, non-finite.
  double coordinate() {
    const std::uint8_t kind = u8();
    if (kind < 230) return (static_cast<int>(u16()) - 32768) / 16384.0;
    switch (kind % 8) {
      case 0:
        return 0.0;
      case 1:
        return 1e-13;
      case 2:
        return -1e-300;
      case 3:
        return 1e6;
      case 4:
        return std::numeric_limits<double>::quiet_NaN();
      case 5:
        return std::numeric_limits<double>::infinity();
      case 6:
        return 0.5;
      default:
        return std::numeric_limits<double>::denorm_min();
    }
  }

  double threshold() {
    const std::uint8_t kind = u8();
    if (kind < 200) return 0.01 + u16() / 65536.0;  // (0.01, 1.01)
    switch (kind % 8) {
      case 0:
        return 0.0;
      case 1:
        return -0.1;
      case 2:
        return std::numeric_limits<double>::quiet_NaN();
      case 3:
        return std::numeric_limits<double>::infinity();
      case 4:
        return 1e-12;
      case 5:
        return 1e-7;
      case 6:
        return 1e3;
      default:
        return 2.0 + u8();
    }
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

struct Cloud {
  std::vector<double> xyz;
  Matrix3X view() const { return {xyz.data(), xyz.size() / 3}; }
};

Cloud cloud(Bytes& in, std::size_t n) {
  Cloud c;
  for (std::size_t i = 0; i < 3 * n; ++i) c.xyz.push_back(in.coordinate());
  return c;
}

[[noreturn]] void fault(const char* what, int quality, int recountLow, int recountHigh) {
  std::fprintf(stderr, "fuzz_registration: %s (quality %d, recount %d..%d)\n", what, quality,
               recountLow, recountHigh);
  std::abort();
}

// Points p of X with f(p) within th of some point of Y, by brute force: closed (<=) or strict.
template <class Map>
int recount(const Cloud& X, const Cloud& Y, double th, Map f, bool closed) {
  int count = 0;
  const std::size_t nx = X.xyz.size() / 3, ny = Y.xyz.size() / 3;
  for (std::size_t i = 0; i < nx; ++i) {
    const Vector3 q = f(Vector3{X.xyz[3 * i], X.xyz[3 * i + 1], X.xyz[3 * i + 2]});
    for (std::size_t j = 0; j < ny; ++j) {
      const double dx = q.x - Y.xyz[3 * j], dy = q.y - Y.xyz[3 * j + 1],
                   dz = q.z - Y.xyz[3 * j + 2];
      const double d2 = dx * dx + dy * dy + dz * dz;
      if (closed ? d2 <= th * th : d2 < th * th) {
        ++count;
        break;
      }
    }
  }
  return count;
}

// The quality must lie between the counts at th shrunk and grown by a rounding margin (a point
// at distance th up to rounding may fall either way), unless nothing beat lwbnd.
template <class Map>
void checkQuality(const Cloud& X, const Cloud& Y, double th, int lwbnd, int quality, int upperBound,
                  Status status, Map f, bool closed) {
  if (upperBound < quality) fault("upper bound below the quality", quality, upperBound, 0);
  if (status == Status::Optimal && upperBound != quality) {
    fault("optimal with a gap", quality, upperBound, 0);
  }
  if (quality == lwbnd) return;  // nothing beat lwbnd: the identity, not a measured transform
  if (quality < lwbnd) fault("quality below lwbnd", quality, lwbnd, 0);
  double extent = 0.0;
  for (double v : X.xyz) extent = std::fmax(extent, std::fabs(v));
  for (double v : Y.xyz) extent = std::fmax(extent, std::fabs(v));
  const double margin = 1e-9 * (extent + th);
  const int low = recount(X, Y, th - margin, f, closed);
  const int high = recount(X, Y, th + margin, f, closed);
  if (quality < low || quality > high) fault("quality does not recount", quality, low, high);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in(data, size);
  const std::uint8_t switches = in.u8();
  const bool pose = (switches & 1) != 0;
  Options o;
  o.matchLists = (switches & 2) != 0;
  o.localRefinement = (switches & 4) != 0;
  o.lwbnd = (switches & 8) != 0 ? static_cast<int>(in.u8() % 8) - 2 : 0;
  o.gap = (switches & 16) != 0 ? static_cast<int>(in.u8() % 4) - 1 : 0;
  o.th = in.threshold();
  o.timeLimit = 0.05 + (in.u8() % 8) * 0.02;
  o.memoryLimit = std::size_t{32} << 20;
  o.output = &quietOutput();

  const std::size_t nx = in.u8() % (pose ? 10 : 40);
  const std::size_t ny = in.u8() % (pose ? 10 : 40);
  const Cloud X = cloud(in, nx);
  const Cloud Y = cloud(in, ny);
  TranslationBox box;
  if (pose) {
    const double scale = (in.u8() & 1) ? 0.5 : 2.0;
    box.lo = {in.coordinate() * scale, in.coordinate() * scale, in.coordinate() * scale};
    box.hi = {in.coordinate() * scale, in.coordinate() * scale, in.coordinate() * scale};
  }

  try {
    if (pose) {
      const PoseResult r = fitPose(X.view(), Y.view(), box, o);
      checkQuality(
          X, Y, o.th, o.lwbnd, r.quality, r.upperBound, r.status,
          [&r](const Vector3& p) { return r.transform.apply(p); }, false);
    } else {
      const RotationResult r = fitRotation(X.view(), Y.view(), o);
      const double* R = r.rotation;
      checkQuality(
          X, Y, o.th, o.lwbnd, r.quality, r.upperBound, r.status,
          [R](const Vector3& p) {
            return Vector3{R[0] * p.x + R[3] * p.y + R[6] * p.z,
                           R[1] * p.x + R[4] * p.y + R[7] * p.z,
                           R[2] * p.x + R[5] * p.y + R[8] * p.z};
          },
          true);
    }
  } catch (const InvalidArgument&) {
  } catch (const MemoryLimitExceeded&) {
  }
  return 0;
}
