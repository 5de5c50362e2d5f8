#include "reg/registration/bounded_rsearch.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <type_traits>
#include <vector>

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

// One child of a round: its cube, its parent's list, its bound and, with lists, the entries kept.
struct Child {
  Cube* cube = nullptr;  // owned by the round's Children
  const int* list = nullptr;
  int count = 0;
  int bound = 0;
  std::unique_ptr<int[]> kept;
  int keptCount = 0;
};

// Best-first search in rounds: the up to kBatch states of highest bound are taken at once, their
// centres evaluated and then their children bounded, each step spread over the threads, and the
// results merged in the order the states were taken. Every state whose bound exceeds the final
// best is still expanded, so the quality is that of the one-state-at-a-time search. The table
// outlives a call: a search stopped between rounds goes on from the same cubes.
template <bool Lists>
class Engine {
 public:
  using State = typename Kind<Lists>::template State<Cube, int>;

  explicit Engine(int buckets) : table_(buckets), splits_(kBatch) {}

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
      table_.push(detail::makeListState<State>(root, ub, rootList, c));
    } else {
      const int ub = dsi.evalUpperBound(root, best.quality);
      if (ub <= best.quality) return;
      table_.push(new State(root, ub));
    }
  }

  // max(quality, the highest bound left).
  int open(const Incumbent& best) const {
    return table_.empty() ? best.quality : std::max(best.quality, static_cast<int>(table_.topKey));
  }
  unsigned int size() const { return table_.size; }
  std::size_t bytes() const { return table_.bytes(); }

  // Rounds until the table holds nothing above the best, open() <= low, or the best reaches high.
  // A round stopped at `high` after its lower bounds puts its states back unexpanded. The calling
  // thread's control (a 6-DOF search installs it on its workers) may end it between rounds; the
  // table is then whole, but the caller discards what the search found.
  void advance(const DataIndexation<Cube>& dsi, Incumbent& best, int floor, int low, int high,
               const ParallelFor& forEach) {
    LoopControl control(nullptr);
    table_.prune(std::max(best.quality, floor));
    while (!table_.empty() && open(best) > low && best.quality < high) {
      if (control.stop(table_.bytes(), best.quality, static_cast<int>(table_.topKey))) return;
      round_.clear();
      while (round_.size() < kBatch && !table_.empty()) {
        std::unique_ptr<State> s(table_.pop());
        // The table holds nothing higher: no state left can beat the best.
        if (s->upbnd <= best.quality) break;
        round_.push_back(std::move(s));
      }
      if (round_.empty()) break;

      lower_.assign(round_.size(), 0);
      forEach(round_.size(), [&](std::size_t i) {
        const State& s = *round_[i];
        if constexpr (Lists) {
          lower_[i] = dsi.evalLowerBound(s.region, s.matchList, s.matchCount);
        } else {
          lower_[i] = dsi.evalLowerBound(s.region);
        }
      });
      for (std::size_t i = 0; i < round_.size(); ++i) best.offer(lower_[i], round_[i]->region);
      const int cut = std::max(best.quality, floor);
      if (best.quality >= high) {
        // Put back what can still beat the best: the search may be asked to go on.
        for (std::unique_ptr<State>& s : round_) {
          if (s->upbnd > cut) table_.push(s.release());
        }
        table_.prune(cut);
        return;
      }
      table_.prune(cut);
      expand(dsi, cut, forEach);
    }
  }

 private:
  void expand(const DataIndexation<Cube>& dsi, int cut, const ParallelFor& forEach) {
    children_.clear();
    for (std::size_t i = 0; i < round_.size(); ++i) {
      const State& s = *round_[i];
      detail::Children<Cube, 8>& kids = splits_[i];
      kids.clear();
      if (s.upbnd <= cut) continue;
      kids.count = split(s.region, kids.slots.data());
      for (int j = 0; j < kids.count; ++j) {
        Child c;
        c.cube = kids.slots[j];
        if constexpr (Lists) {
          c.list = s.matchList;
          c.count = s.matchCount;
        }
        children_.push_back(std::move(c));
      }
    }
    forEach(children_.size(), [&](std::size_t k) {
      Child& c = children_[k];
      if constexpr (Lists) {
        std::vector<bool> mask(static_cast<std::size_t>(c.count), false);
        c.bound = dsi.evalUpperBound(*c.cube, cut, c.list, c.count, mask);
        if (c.bound > cut) {
          int kept = 0;
          for (int p = 0; p < c.count; ++p) kept += mask[p] ? 1 : 0;
          c.kept.reset(new int[kept > 0 ? kept : 1]);
          kept = 0;
          for (int p = 0; p < c.count; ++p) {
            if (mask[p]) c.kept[kept++] = c.list[p];
          }
          c.keptCount = kept;
        }
      } else {
        c.bound = dsi.evalUpperBound(*c.cube, cut);
      }
    });
    for (Child& c : children_) {
      if (c.bound <= cut) continue;
      if constexpr (Lists) {
        table_.push(detail::makeListState<State>(*c.cube, c.bound, c.kept, c.keptCount));
      } else {
        table_.push(new State(*c.cube, c.bound));
      }
    }
    // The parents go only now: their children read their lists.
    for (std::size_t i = 0; i < round_.size(); ++i) splits_[i].clear();
    round_.clear();
  }

  StatePriorityHashtable<Cube, int, Kind<Lists>::template State> table_;
  std::vector<std::unique_ptr<State>> round_;
  std::vector<int> lower_;
  std::vector<detail::Children<Cube, 8>> splits_;
  std::vector<Child> children_;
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
      withLists.reset(new Engine<true>(buckets));
    } else {
      plain.reset(new Engine<false>(buckets));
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
  std::unique_ptr<Engine<true>> withLists;
  std::unique_ptr<Engine<false>> plain;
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
