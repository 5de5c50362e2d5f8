#include "reg/registration/bounded_rsearch.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "reg/search/best_first.h"
#include "reg/search/bnb_search.h"
#include "reg/search/control.h"
#include "reg/search/state_priority_hashtable.h"

namespace reg::search {

namespace {

using Cube = RotationSearchSpaceRegion3DOFS8;

// States taken from the table together. A fixed number, not the thread count: which states are
// expanded together decides which bounds stop early, and so the rotation found among equals.
constexpr std::size_t kBatch = 16;

// The cube of one rotation vector: its centre rotation is the rotation itself (angle clamped to
// π), so its lower bound is the quality of exactly that rotation.
Cube pointCube(const AxisAngle& a) {
  const Vector3 r{a.axis.x * a.angle, a.axis.y * a.angle, a.axis.z * a.angle};
  return {r, r};
}

// The best rotation quality found so far and the cube whose centre achieved it.
struct Incumbent {
  int quality;
  bool improved = false;
  Cube cube{};

  void offer(int q, const Cube& c) {
    if (q > quality) {
      quality = q;
      cube = c;
      improved = true;
    }
  }
};

template <bool Lists>
struct Kind {
  template <class SSR, class T>
  using State = SearchState<SSR, T>;
};
template <>
struct Kind<true> {
  template <class SSR, class T>
  using State = SearchStateML<SSR, T>;
};

// Best-first search in rounds on the engine (reg/search/best_first.h): the up to kBatch states of
// highest bound are taken at once, their centres evaluated and then their children bounded, each
// step spread over the threads, and the results merged in the order the states were taken. Every
// state whose bound exceeds the final best is still expanded, so the quality is that of the
// one-state-at-a-time search. The engine outlives a call: a search stopped between rounds goes on
// from the same cubes.
template <bool Lists>
class CubeSearch : public PolicyDefaults {
 public:
  using State = typename Kind<Lists>::template State<Cube, int>;
  using Table = StatePriorityHashtable<Cube, int, Kind<Lists>::template State>;
  using Engine = BestFirst<Cube, CubeSearch>;
  static constexpr int kBranch = 8;

  explicit CubeSearch(int buckets) : engine_(buckets) {}

  void start(const DataIndexation<Cube>& dsi, Incumbent& best) {
    const Cube root = Cube::whole();
    if constexpr (Lists) {
      const int s = dsi.size();
      std::unique_ptr<int[]> rootList(new int[s > 0 ? s : 1]);
      for (int i = 0; i < s; ++i) rootList[i] = i;
      std::vector<bool> mask(static_cast<std::size_t>(s > 0 ? s : 0), false);
      const int ub = dsi.evalUpperBound(root, best.quality, rootList.get(), s, mask);
      if (ub <= best.quality) return;
      int c = 0;
      for (int i = 0; i < s; ++i) {
        if (mask[i]) rootList[c++] = rootList[i];
      }
      engine_.table().push(State(root, ub, rootList.release(), c));
    } else {
      const int ub = dsi.evalUpperBound(root, best.quality);
      if (ub <= best.quality) return;
      engine_.table().push(State(root, ub));
    }
  }

  // max(quality, the highest bound left).
  int open(const Incumbent& best) const {
    const Table& table = engine_.table();
    return table.empty() ? best.quality : std::max(best.quality, table.topKey());
  }
  unsigned int size() const { return engine_.table().size(); }
  std::size_t bytes() const { return engine_.table().bytes(); }

  // Rounds until the table holds nothing above the best, open() <= low, or the best reaches high.
  // A round stopped at `high` after its lower bounds puts its states back unexpanded. The calling
  // thread's control (a 6-DOF search installs it on its workers) may end it between rounds; the
  // table is then whole, but the caller discards what the search found.
  void advance(const DataIndexation<Cube>& dsi, Incumbent& best, int floor, int low, int high,
               const ParallelFor& forEach) {
    dsi_ = &dsi;
    best_ = &best;
    floor_ = floor;
    low_ = low;
    high_ = high;
    forEach_ = &forEach;
    LoopControl control(nullptr);
    engine_.table().prune(std::max(best.quality, floor));
    engine_.run(*this, control);
  }

  // The engine's hooks.
  bool finished(const Table&) const { return open(*best_) <= low_ || best_->quality >= high_; }
  int best() const { return best_->quality; }
  int open(const Table& table) const { return table.topKey(); }
  void stopped(Engine&) {}
  std::size_t batch(const Table&) {
    lower_.resize(kBatch);
    return kBatch;
  }
  // The table holds nothing higher: no state left can beat the best.
  bool admit(int topKey, const std::vector<State>&) const { return topKey > best_->quality; }
  bool emptyRound(Table& table) {
    table.pop();  // the state found at or below the best
    return true;
  }
  void evaluate(std::size_t i, const State& s) {
    if constexpr (Lists) {
      lower_[i] = dsi_->evalLowerBound(s.region, s.matchList, s.matchCount);
    } else {
      lower_[i] = dsi_->evalLowerBound(s.region);
    }
  }
  template <class Body>
  void forEach(std::size_t count, const Body& body) {
    (*forEach_)(count, body);
  }
  Next apply(Engine& engine) {
    std::vector<State>& round = engine.taken();
    for (std::size_t i = 0; i < round.size(); ++i) best_->offer(lower_[i], round[i].region);
    cut_ = std::max(best_->quality, floor_);
    Table& table = engine.table();
    if (best_->quality >= high_) {
      // Put back what can still beat the best: the search may be asked to go on.
      for (State& s : round) {
        if (s.upbnd > cut_) table.push(std::move(s));
      }
      table.prune(cut_);
      return Next::End;
    }
    table.prune(cut_);
    return Next::Go;
  }
  bool expands(std::size_t, const State& s) const { return s.upbnd > cut_; }
  std::optional<State> child(const Cube& cube, const State& parent) const {
    if constexpr (Lists) {
      const int count = parent.matchCount;
      std::vector<bool> mask(static_cast<std::size_t>(count), false);
      const int bound = dsi_->evalUpperBound(cube, cut_, parent.matchList, count, mask);
      if (bound <= cut_) return std::nullopt;
      int kept = 0;
      for (int p = 0; p < count; ++p) kept += mask[p] ? 1 : 0;
      std::unique_ptr<int[]> list(new int[kept > 0 ? kept : 1]);
      kept = 0;
      for (int p = 0; p < count; ++p) {
        if (mask[p]) list[kept++] = parent.matchList[p];
      }
      return State(cube, bound, list.release(), kept);
    } else {
      const int bound = dsi_->evalUpperBound(cube, cut_);
      if (bound <= cut_) return std::nullopt;
      return State(cube, bound);
    }
  }

 private:
  Engine engine_;
  const DataIndexation<Cube>* dsi_ = nullptr;
  Incumbent* best_ = nullptr;
  int floor_ = 0, low_ = 0, high_ = 0, cut_ = 0;
  const ParallelFor* forEach_ = nullptr;
  std::vector<int> lower_;
};

}  // namespace

void serialFor(std::size_t count, const std::function<void(std::size_t)>& body) {
  for (std::size_t i = 0; i < count; ++i) body(i);
}

struct ResumableRotationSearch::Impl {
  Impl(bool withCubeLists, int lwbnd, int tableBuckets)
      : best{lwbnd}, lists(withCubeLists), buckets(tableBuckets) {
    fresh();
  }
  void fresh() {
    if (lists) {
      withLists.reset(new CubeSearch<true>(buckets));
    } else {
      plain.reset(new CubeSearch<false>(buckets));
    }
  }
  void bound(const DataIndexation<Cube>& dsi) {
    searched = true;
    if (lists) {
      withLists->start(dsi, best);
    } else {
      plain->start(dsi, best);
    }
  }
  Incumbent best;
  bool lists;
  int buckets;
  bool searched = false;   // the ball was bounded (else only the caller's bound holds)
  bool forgotten = false;  // its cubes were let go: the next call bounds the ball anew
  std::unique_ptr<CubeSearch<true>> withLists;
  std::unique_ptr<CubeSearch<false>> plain;
};

ResumableRotationSearch::ResumableRotationSearch(bool lists, int lwbnd, int buckets)
    : impl_(new Impl(lists, lwbnd, buckets)) {}

ResumableRotationSearch::~ResumableRotationSearch() = default;

void ResumableRotationSearch::start(const DataIndexation<Cube>& dsi, const AxisAngle* seed,
                                    int high) {
  Incumbent& best = impl_->best;
  if (seed != nullptr) {
    const Cube s = pointCube(*seed);
    best.offer(dsi.evalLowerBound(s), s);
  }
  if (best.quality >= high) return;
  impl_->bound(dsi);
}

void ResumableRotationSearch::forget() {
  if (!impl_->searched) return;
  impl_->fresh();
  impl_->searched = false;
  impl_->forgotten = true;
}

void ResumableRotationSearch::advance(const DataIndexation<Cube>& dsi, int floor, int low, int high,
                                      const ParallelFor& forEach) {
  if (impl_->forgotten) {
    // The best quality stays: an achieved value, from which the new search prunes.
    if (impl_->best.quality >= high) return;
    impl_->forgotten = false;
    impl_->bound(dsi);
  }
  if (!impl_->searched) return;
  if (impl_->withLists) {
    impl_->withLists->advance(dsi, impl_->best, floor, low, high, forEach);
  } else {
    impl_->plain->advance(dsi, impl_->best, floor, low, high, forEach);
  }
}

int ResumableRotationSearch::quality() const {
  return impl_->best.quality;
}
bool ResumableRotationSearch::improved() const {
  return impl_->best.improved;
}
AxisAngle ResumableRotationSearch::rotation() const {
  return impl_->best.cube.centreRotation();
}
int ResumableRotationSearch::open() const {
  if (!impl_->searched) return INT_MAX;
  return impl_->withLists ? impl_->withLists->open(impl_->best) : impl_->plain->open(impl_->best);
}
unsigned int ResumableRotationSearch::tableSize() const {
  return impl_->withLists ? impl_->withLists->size() : impl_->plain->size();
}
std::size_t ResumableRotationSearch::tableBytes() const {
  return impl_->withLists ? impl_->withLists->bytes() : impl_->plain->bytes();
}

int bnb_rsearch_3dof_bounded(const DataIndexation<Cube>& dsi, bool lists,
                             const RotationQuery& query, int buckets, AxisAngle* result,
                             const ParallelFor& forEach, int* openBound) {
  // The evaluator is held for the whole search.
  const LoopControl held(nullptr, dsi.bytes());
  ResumableRotationSearch search(lists, query.lwbnd, buckets);
  search.start(dsi, query.seed, query.target);
  search.advance(dsi, query.lwbnd, INT_MIN, query.target, forEach);
  if (search.improved() && result != nullptr) *result = search.rotation();
  if (openBound != nullptr) *openBound = search.open();
  return search.quality();
}

}  // namespace reg::search
