#include "registration/pose_search.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <new>
#include <vector>

#include "core/output.h"
#include "core/parallel.h"
#include "registration/imp_spinfit.h"
#include "registration/local_search_6dof.h"
#include "registration/pose_polish.h"
#include "rotation/rotation_region.h"
#include "search/best_first.h"
#include "search/bnb_search.h"
#include "search/control.h"
#include "translation/nearest_target.h"

namespace reg::search {

namespace {

using Box = TranslationSearchSpaceRegion3DOF;
using Cube = RotationSearchSpaceRegion3DOFS8;

// Sub-regions are dyadic: level l of an axis cuts the start interval into 2^l equal cells, and a
// region stores its cell numbers and levels, not its bounds (36 bytes instead of 104). Bounds are
// computed from them by one formula, so neighbouring cells share their bound to the bit and tile
// their parent. Thirty levels take a rotation cube to 6e-9 rad and a box to 1e-9 of its start
// size, far below any threshold the front door accepts.
constexpr int kMaxLevel = 30;

struct Region {
  std::uint32_t r[3];  // rotation cell per axis
  std::uint32_t t[3];  // translation cell per axis
  std::uint8_t rl;     // rotation level
  std::uint8_t tl;     // translation level
  int upbnd;           // no transform of the region matches more points
  int centre;          // the quality of its centre transform (when upbnd beat the best)
};

double cellBound(double lo, double side, std::uint32_t cell, int level) {
  return lo + side * std::ldexp(static_cast<double>(cell), -level);
}

// The start cube and box, and the regions' bounds from their cells.
struct Frame {
  Cube cube0 = Cube::whole();
  Box box0;
  bool active[3];  // an axis of the box with no extent is never divided

  explicit Frame(const Box& box) : box0(box) {
    active[0] = box.hi.x > box.lo.x;
    active[1] = box.hi.y > box.lo.y;
    active[2] = box.hi.z > box.lo.z;
  }

  Cube cube(const Region& s) const {
    const double side = cube0.hi.x - cube0.lo.x;
    Cube c;
    c.lo = {cellBound(cube0.lo.x, side, s.r[0], s.rl), cellBound(cube0.lo.y, side, s.r[1], s.rl),
            cellBound(cube0.lo.z, side, s.r[2], s.rl)};
    c.hi = {cellBound(cube0.lo.x, side, s.r[0] + 1, s.rl),
            cellBound(cube0.lo.y, side, s.r[1] + 1, s.rl),
            cellBound(cube0.lo.z, side, s.r[2] + 1, s.rl)};
    return c;
  }

  Box box(const Region& s) const {
    const double lo[3] = {box0.lo.x, box0.lo.y, box0.lo.z};
    const double hi[3] = {box0.hi.x, box0.hi.y, box0.hi.z};
    double l[3], h[3];
    for (int k = 0; k < 3; ++k) {
      if (!active[k]) {
        l[k] = lo[k];
        h[k] = hi[k];
        continue;
      }
      const double side = hi[k] - lo[k];
      l[k] = cellBound(lo[k], side, s.t[k], s.tl);
      h[k] = s.t[k] + 1 == (std::uint32_t{1} << s.tl) ? hi[k]
                                                      : cellBound(lo[k], side, s.t[k] + 1, s.tl);
    }
    return {{l[0], l[1], l[2]}, {h[0], h[1], h[2]}};
  }

  bool boxDivisible(const Region& s) const {
    return s.tl < kMaxLevel && (active[0] || active[1] || active[2]);
  }
};

// Above this many points of Y, a grid of distances answers most tests (see NearestTarget); below,
// the tree and the norm-sorted points are as fast and the grid's cache misses cost more.
constexpr std::size_t kGridPoints = 4000;

// One region's bounds. Scratch space is the calling thread's.
class Evaluator {
 public:
  Evaluator(const Matrix3X& X, const NearestTarget& target, double th)
      : X_(X), target_(target), th_(th) {
    const std::size_t n = X.n;
    for (std::size_t i = 0; i < n; ++i) {
      const double* x = X.col(i);
      for (int k = 0; k < 3; ++k) mean_[k] += x[k] / static_cast<double>(n);
      meanSquare_ += (x[0] * x[0] + x[1] * x[1] + x[2] * x[2]) / static_cast<double>(n);
    }
  }

  // The upper bound of the region (cube, box): a value not above `floor` once it cannot exceed
  // it. When it does and `centre` is given, *centre receives the quality of the centre transform.
  int bound(const Cube& cube, const Box& box, int floor, int* centre) const {
    const int n = static_cast<int>(X_.n);
    if (n <= 0 || floor >= n) return 0;
    double R[9];
    rotationMatrix(cube.centreRotation(), R);
    const Vector3 c = box.centre();
    // Rounding in the rotated point and in the distance is a few ulps of the coordinates; the
    // relative slack keeps the test of the region from ever being stricter than that of its centre.
    const NearestTarget::Cone cone(cube.uncertaintyAngle());
    const double reach = cone.chord;
    const double r = 0.5 * box.diagonal();
    const double hx = 0.5 * (box.hi.x - box.lo.x), hy = 0.5 * (box.hi.y - box.lo.y),
                 hz = 0.5 * (box.hi.z - box.lo.z);
    thread_local std::vector<double> moved;
    thread_local std::vector<char> hit;
    moved.resize(3 * X_.n);
    hit.resize(X_.n);
    int count = 0;
    for (int i = 0; i < n; ++i) {
      const double* x = X_.col(static_cast<std::size_t>(i));
      const double u[3] = {x[0] + c.x, x[1] + c.y, x[2] + c.z};
      double* q = &moved[3 * static_cast<std::size_t>(i)];
      q[0] = R[0] * u[0] + R[3] * u[1] + R[6] * u[2];
      q[1] = R[1] * u[0] + R[4] * u[1] + R[7] * u[2];
      q[2] = R[2] * u[0] + R[5] * u[1] + R[8] * u[2];
      const double norm = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
      const double tol = th_ + r;
      bool h;
      if (reach * norm <= 0.0 || norm <= 0.0) {
        h = target_.within(q, (tol + reach * norm) * (1.0 + 1e-12));
      } else {
        const double a[3] = {q[0] / norm, q[1] / norm, q[2] / norm};
        const NearestTarget::Box seen{R, {u[0], u[1], u[2]}, {hx, hy, hz}, th_};
        h = target_.nearCap(a, norm, cone, tol * (1.0 + 1e-12), &seen);
      }
      hit[static_cast<std::size_t>(i)] = h ? 1 : 0;
      if (h) ++count;
      // Even if every point left matched, the count would not exceed the floor.
      if (count + (n - 1 - i) <= floor) return count;
    }
    if (centre != nullptr) {
      int matched = 0;
      for (std::size_t i = 0; i < X_.n; ++i) {
        if (hit[i] && target_.within(&moved[3 * i], th_, true)) ++matched;
      }
      *centre = matched;
    }
    return count;
  }

  // The root-mean-square distance of the points of X moved by c from the origin: the lever arm of
  // a rotation's uncertainty.
  double leverArm(const Vector3& c) const {
    const double s = meanSquare_ + 2.0 * (mean_[0] * c.x + mean_[1] * c.y + mean_[2] * c.z) +
                     c.x * c.x + c.y * c.y + c.z * c.z;
    return std::sqrt(std::max(0.0, s));
  }

 private:
  const Matrix3X& X_;
  const NearestTarget& target_;
  double th_;
  double mean_[3] = {0.0, 0.0, 0.0};
  double meanSquare_ = 0.0;
};

Transform3 centrePose(const Frame& frame, const Region& s) {
  return Transform3::fromRotation(frame.cube(s).centreRotation()) *
         Transform3::fromTranslation(frame.box(s).centre());
}

// Regions waiting, by upper bound; among equal bounds the newest first, so that a plateau of
// equal bounds is taken depth first and holds little memory.
class RegionTable {
 public:
  explicit RegionTable(int n) : keys_(static_cast<std::size_t>(std::max(n, 0)) + 1) {}

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  int topKey() const { return top_; }
  std::size_t bytes() const { return capacity_ * sizeof(Region) + keys_.size() * 24; }

  void push(const Region& s) {
    std::vector<Region>& k = keys_[static_cast<std::size_t>(s.upbnd)];
    const std::size_t before = k.capacity();
    k.push_back(s);
    capacity_ += k.capacity() - before;
    ++size_;
    top_ = std::max(top_, s.upbnd);
  }

  Region pop() {
    std::vector<Region>& k = keys_[static_cast<std::size_t>(top_)];
    const Region s = k.back();
    k.pop_back();
    --size_;
    settle();
    return s;
  }

  // Drops every region whose bound does not exceed `best`.
  void prune(int best) {
    for (int key = 0; key <= std::min(best, top_); ++key) {
      std::vector<Region>& k = keys_[static_cast<std::size_t>(key)];
      size_ -= k.size();
      capacity_ -= k.capacity();
      std::vector<Region>().swap(k);
    }
    settle();
  }

 private:
  void settle() {
    while (top_ > 0 && keys_[static_cast<std::size_t>(top_)].empty()) {
      std::vector<Region>& k = keys_[static_cast<std::size_t>(top_)];
      capacity_ -= k.capacity();
      std::vector<Region>().swap(k);
      --top_;
    }
    if (size_ == 0) top_ = INT_MIN;
    if (top_ < 0 && size_ > 0) top_ = 0;
  }

  std::vector<std::vector<Region>> keys_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  int top_ = INT_MIN;
};

// A cube is halved before the box only when its uncertainty, at the lever arm of the points, is
// this many times the box's: halving a box costs no more than halving a cube, but its children's
// bounds fall faster (on the bunny cases, 2.5 expands 2.6 times fewer regions than 1).
constexpr double kRotationFirst = 2.5;

// The children of s: its rotation cube halved when the rotation's uncertainty is the larger (see
// kRotationFirst), else its box; octants of a cube that lie wholly outside
// the ball of rotations are left out. Returns false when neither can be divided any more.
bool divide(const Frame& frame, const Evaluator& eval, const Region& s, std::vector<Region>& out) {
  out.clear();
  const bool rotationDivisible = s.rl < kMaxLevel;
  const bool boxDivisible = frame.boxDivisible(s);
  if (!rotationDivisible && !boxDivisible) return false;
  bool rotation = rotationDivisible;
  if (rotationDivisible && boxDivisible) {
    const Cube cube = frame.cube(s);
    const Box box = frame.box(s);
    const double reach =
        2.0 * std::sin(0.5 * cube.uncertaintyAngle()) * eval.leverArm(box.centre());
    rotation = reach >= kRotationFirst * 0.5 * box.diagonal();
  }
  for (int k = 0; k < 8; ++k) {
    Region c = s;
    if (rotation) {
      c.rl = static_cast<std::uint8_t>(s.rl + 1);
      for (int a = 0; a < 3; ++a) c.r[a] = 2 * s.r[a] + ((k >> a) & 1);
      if (!frame.cube(c).ballTest()) continue;
    } else {
      c.tl = static_cast<std::uint8_t>(s.tl + 1);
      bool duplicate = false;
      for (int a = 0; a < 3; ++a) {
        const std::uint32_t bit = (k >> a) & 1;
        if (!frame.active[a] && bit != 0) duplicate = true;
        c.t[a] = 2 * s.t[a] + bit;
      }
      if (duplicate) continue;
    }
    out.push_back(c);
  }
  return true;
}

// What bounding the children of one region gave: those that may still beat the floor, with their
// bounds and centre qualities, in the order they were made.
struct Expansion {
  std::vector<Region> children;
  unsigned long long bounded = 0;
  bool indivisible = false;
};

void expand(const Frame& frame, const Evaluator& eval, const Region& s, int floor, Expansion& e) {
  std::vector<Region> made;
  e.children.clear();
  e.bounded = 0;
  e.indivisible = false;
  if (!divide(frame, eval, s, made)) {
    e.indivisible = true;
    return;
  }
  for (Region& c : made) {
    ++e.bounded;
    c.centre = INT_MIN;
    c.upbnd = eval.bound(frame.cube(c), frame.box(c), floor, &c.centre);
    // A child's transforms are its parent's: its bound never exceeds the parent's.
    c.upbnd = std::min(c.upbnd, s.upbnd);
    if (c.upbnd > floor) e.children.push_back(c);
  }
}

// One region resolved depth first against `floor`: the best centre found above it, if any, and
// what the dive could not finish (a stop, or regions that cannot be divided).
struct Dive {
  int best = INT_MIN;
  Region where{};
  bool found = false;
  int unresolved = INT_MIN;
  unsigned long long expanded = 0;
  unsigned long long bounded = 0;
  bool stopped = false;
};

void dive(const Frame& frame, const Evaluator& eval, const Region& start, int floor, int gap,
          SearchControl* control, Dive& d) {
  std::vector<Region> stack{start};
  Expansion e;
  d.best = floor;
  while (!stack.empty()) {
    if (control != nullptr && control->check()) {
      d.stopped = true;
      return;
    }
    const Region s = stack.back();
    stack.pop_back();
    if (detail::withinGap(s.upbnd, d.best, gap)) {
      // Left open within the gap: its bound still counts for the bound reported.
      if (s.upbnd > d.best) d.unresolved = std::max(d.unresolved, s.upbnd);
      continue;
    }
    ++d.expanded;
    expand(frame, eval, s, d.best, e);
    d.bounded += e.bounded;
    if (e.indivisible) {
      d.unresolved = std::max(d.unresolved, s.upbnd);
      continue;
    }
    for (const Region& c : e.children) {
      if (c.centre > d.best) {
        d.best = c.centre;
        d.where = c;
        d.found = true;
      }
    }
    // The highest bound is taken next; among equal bounds the first made.
    std::vector<Region> next;
    for (const Region& c : e.children) {
      if (!detail::withinGap(c.upbnd, d.best, gap)) {
        next.push_back(c);
      } else if (c.upbnd > d.best) {
        d.unresolved = std::max(d.unresolved, c.upbnd);
      }
    }
    std::stable_sort(next.begin(), next.end(),
                     [](const Region& a, const Region& b) { return a.upbnd < b.upbnd; });
    stack.insert(stack.end(), next.begin(), next.end());
  }
}

// Regions taken from the table together: a fixed sequence, not the thread count, so that the
// order of the improvements (the lines, and the transform among equals) is the same for any.
std::size_t batchSize(unsigned long long expanded) {
  return static_cast<std::size_t>(std::min<unsigned long long>(64, std::max(4ull, expanded / 16)));
}
constexpr std::size_t kDiveBatch = 32;

// The box [-h, h] with the half extents h of B: the offsets the local refinement searches.
Box centredHalfBox(const Box& B) {
  const Vector3 h{(B.hi.x - B.lo.x) * 0.5, (B.hi.y - B.lo.y) * 0.5, (B.hi.z - B.lo.z) * 0.5};
  return {{-h.x, -h.y, -h.z}, h};
}

// The engine's policy of the joint search (search/best_first.h): rounds of the regions of highest
// bound, each expanded (or, once the table fills its share of memory, resolved depth first) on the
// threads against the best of the round start; then, in the order taken, better centres are
// adopted and the children queued. `improve(region)` adopts a better centre.
template <class Improve>
class JointSearch : public PolicyDefaults {
 public:
  using State = Region;
  using Table = RegionTable;
  using Engine = BestFirst<Region, JointSearch>;
  static constexpr int kBranch = 0;  // expand and dive make the children

  JointSearch(const Frame& frame, const Evaluator& eval, int& best, int gap, std::size_t keptBytes,
              SearchControl* shared, const LoopControl& control, SearchStats* stats, int threads,
              Improve& improve)
      : frame_(frame),
        eval_(eval),
        best_(best),
        gap_(gap),
        keptBytes_(keptBytes),
        shared_(shared),
        control_(control),
        stats_(stats),
        threads_(threads),
        improve_(improve) {}

  unsigned long long expanded = 0, bounded = 1;
  int unresolved = INT_MIN;  // the highest bound of the regions too small to divide
  int openBound = INT_MIN;

  bool finished(const Table&) const { return false; }
  int best() const { return best_; }
  int open(const Table& table) const { return std::max(table.topKey(), unresolved); }
  void stopped(Engine& engine) { openBound = engine.table().topKey(); }
  std::size_t batch(const Table& table) {
    round_ = table.topKey();  // no region taken out of the table in the round bounds more
    deep_ = table.bytes() > keptBytes_;
    return deep_ ? kDiveBatch : batchSize(expanded);
  }
  bool admit(int topKey, const std::vector<Region>&) const {
    return !detail::withinGap(topKey, best_, gap_);
  }
  // The highest bound left cannot beat the best by more than gap.
  bool emptyRound(Table& table) {
    openBound = table.topKey();
    return true;
  }
  Next prepare(Engine& engine) {
    floor_ = best_;
    if (deep_) {
      dives_.assign(engine.taken().size(), Dive{});
    } else {
      expansions_.resize(engine.taken().size());
    }
    return Next::Go;
  }
  void evaluate(std::size_t i, const Region& s) {
    if (deep_) {
      const ControlScope scope(shared_);
      dive(frame_, eval_, s, floor_, gap_, shared_, dives_[i]);
    } else {
      expansions_[i].bounded = 0;
      expansions_[i].indivisible = false;
      expand(frame_, eval_, s, floor_, expansions_[i]);
    }
  }
  template <class Body>
  void forEach(std::size_t count, const Body& body) {
    parallel::forEach(threads_, count, body);
  }
  Next apply(Engine& engine) {
    if (control_.stopped()) {
      openBound = round_;
      return Next::End;
    }
    RegionTable& table = engine.table();
    const std::vector<Region>& taken = engine.taken();
    for (std::size_t i = 0; i < taken.size(); ++i) {
      const Region& s = taken[i];
      if (deep_) {
        const Dive& d = dives_[i];
        expanded += d.expanded;
        bounded += d.bounded;
        unresolved = std::max(unresolved, d.unresolved);
        if (d.found && d.best > best_) improve_(d.where);
      } else {
        const Expansion& e = expansions_[i];
        ++expanded;
        bounded += e.bounded;
        if (e.indivisible) unresolved = std::max(unresolved, s.upbnd);
        for (const Region& c : e.children) {
          if (c.centre > best_) improve_(c);
        }
        for (const Region& c : e.children) {
          if (c.upbnd > best_) table.push(c);
        }
      }
      // One line every ten regions taken from the table.
      if (++iteration_ % 10 == 0) {
        out::Line() << "iter " << iteration_ << " upbnd " << s.upbnd << " lwbnd " << s.centre
                    << " table size " << static_cast<unsigned int>(table.size());
      }
    }
    table.prune(best_);
    count();
    return Next::Go;
  }
  void count() const {
    if (stats_ != nullptr) {
      stats_->expanded = expanded;
      stats_->bounded = bounded;
    }
  }
  bool expands(std::size_t, const Region&) const { return false; }
  Next afterRound(Engine&) { return Next::Go; }
  // Out of memory: the search ends as at the memory limit, with its best and the bound of the
  // round it was in.
  bool outOfMemory(Engine&, LoopControl& control) {
    if (!control.outOfMemory()) return false;
    openBound = std::max(openBound, round_);
    return true;
  }

 private:
  const Frame& frame_;
  const Evaluator& eval_;
  int& best_;
  int gap_;
  std::size_t keptBytes_;
  SearchControl* shared_;
  const LoopControl& control_;
  SearchStats* stats_;
  int threads_;
  Improve& improve_;
  bool deep_ = false;
  int floor_ = 0;
  int round_ = INT_MIN;
  unsigned long long iteration_ = 0;
  std::vector<Expansion> expansions_;
  std::vector<Dive> dives_;
};

}  // namespace

int bnb_search_6dof_kdtree(const Matrix3X& X, const Matrix3X& Y, double th, int gap, int lwbnd,
                           const TranslationSearchSpaceRegion3DOF& region, Transform3& result,
                           bool useLocal, SearchStats* stats, int threads, std::size_t keptBytes) {
  gap = std::max(gap, 0);
  const int n = static_cast<int>(X.n);
  int best = lwbnd;
  if (n <= 0 || best >= n) {
    detail::noteOpen(stats, std::min(best, n));
    return best;
  }
  const NearestTarget target(Y, Y.n > kGridPoints ? th : 0.0, threads);
  const Evaluator eval(X, target, th);
  const Frame frame(region);
  LoopControl control(stats, target.bytes());
  SearchControl* const shared = controlOf(stats);
  if (keptBytes == 0) {
    keptBytes = kKeptRegionBytes;
    if (shared != nullptr && shared->memoryLimit() > 0) {
      keptBytes = std::min(keptBytes, shared->memoryLimit() / 2);
    }
  }

  Region root{};
  root.centre = INT_MIN;
  root.upbnd = eval.bound(frame.cube(root), frame.box(root), best, &root.centre);
  if (stats != nullptr) {
    stats->expanded = 0;
    stats->bounded = 1;
  }
  if (detail::withinGap(root.upbnd, best, gap)) {
    detail::noteOpen(stats, root.upbnd);
    return best;
  }

  const PosePolisher polisher(X, target, th, region, shared);
  // A better centre is polished at once: the best rises to the local optimum near it, and every
  // region at or below that is never stored.
  // A new best: its line, and with useLocal the refinement over the offsets of `box` about it.
  const auto adopt = [&](const Transform3& pose, int q, const Box& box) {
    out::Line() << "Updating solution: curbest " << q;
    result = pose;
    best = q;
    if (!useLocal) return;
    out::Line() << "calling local method...";
    Transform3 L = result;
    const int local =
        local_search_6dof(X, Y, th, best, centredHalfBox(box), &bnb_rsearch_3dof_mcirc, L);
    out::Line() << "local method qual " << local;
    if (local > best) {
      out::Line() << "curbest = " << local;
      result = L;
      best = local;
    }
  };
  // A better centre is polished at once: the best rises to the local optimum near it, and every
  // region at or below that is never stored.
  const auto improve = [&](const Region& s) {
    Transform3 pose = centrePose(frame, s);
    const int q = std::max(s.centre, polisher.polish(pose, 3.0 * th));
    adopt(pose, q, frame.box(s));
  };
  {
    Transform3 pose;
    const int q = polishedSeeds(X, target, Y, th, region, threads, pose, shared);
    if (q >= 0 && q > best) adopt(pose, q, region);  // -1: stopped before any was counted
  }
  using Search = JointSearch<decltype(improve)>;
  Search search(frame, eval, best, gap, keptBytes, shared, control, stats, threads, improve);
  BestFirst<Region, Search> engine(n);
  if (root.centre > best) improve(root);
  engine.table().push(root);
  engine.run(search, control);
  search.count();
  detail::noteOpen(stats, std::max(search.openBound, search.unresolved));
  return best;
}

}  // namespace reg::search
