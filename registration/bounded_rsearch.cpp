#include "registration/bounded_rsearch.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <type_traits>
#include <vector>

#include "search/bnb_search.h"
#include "search/control.h"
#include "search/state_priority_hashtable.h"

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
  // No rotation beats max(quality, open): the highest bound not yet ruled out when the search
  // stopped at its target (INT_MIN when it ran to completion).
  int open = INT_MIN;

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
// best is still expanded, so the quality is that of the one-state-at-a-time search.
template <bool Lists>
void search(const DataIndexation<Cube>& dsi, Incumbent& best, int target, int buckets,
            const ParallelFor& forEach) {
  using State = typename Kind<Lists>::template State<Cube, int>;
  StatePriorityHashtable<Cube, int, Kind<Lists>::template State> table(buckets);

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
    table.push(detail::makeListState<State>(root, ub, rootList, c));
  } else {
    const int ub = dsi.evalUpperBound(root, best.quality);
    if (ub <= best.quality) return;
    table.push(new State(root, ub));
  }

  std::vector<std::unique_ptr<State>> round;
  std::vector<int> lower;
  std::vector<detail::Children<Cube, 8>> splits(kBatch);
  std::vector<Child> children;
  // The calling thread's control (a 6-DOF search installs it on its workers); once stopped, the
  // caller discards what this search found.
  LoopControl control(nullptr, dsi.bytes());
  while (!table.empty()) {
    if (control.stop(table.bytes(), best.quality, static_cast<int>(table.topKey))) {
      best.open = static_cast<int>(table.topKey);
      return;
    }
    round.clear();
    while (round.size() < kBatch && !table.empty()) {
      std::unique_ptr<State> s(table.pop());
      // The table holds nothing higher: no state left can beat the best.
      if (s->upbnd <= best.quality) break;
      round.push_back(std::move(s));
    }
    if (round.empty()) break;

    lower.assign(round.size(), 0);
    forEach(round.size(), [&](std::size_t i) {
      const State& s = *round[i];
      if constexpr (Lists) {
        lower[i] = dsi.evalLowerBound(s.region, s.matchList, s.matchCount);
      } else {
        lower[i] = dsi.evalLowerBound(s.region);
      }
    });
    for (std::size_t i = 0; i < round.size(); ++i) best.offer(lower[i], round[i]->region);
    if (best.quality >= target) {
      // The round's first state had the highest bound of the table: every cube not yet ruled out
      // is in the round or the table.
      best.open = round.front()->upbnd;
      return;
    }
    table.prune(best.quality);

    children.clear();
    for (std::size_t i = 0; i < round.size(); ++i) {
      const State& s = *round[i];
      detail::Children<Cube, 8>& kids = splits[i];
      kids.clear();
      if (s.upbnd <= best.quality) continue;
      kids.count = split(s.region, kids.slots.data());
      for (int j = 0; j < kids.count; ++j) {
        Child c;
        c.cube = kids.slots[j];
        if constexpr (Lists) {
          c.list = s.matchList;
          c.count = s.matchCount;
        }
        children.push_back(std::move(c));
      }
    }
    const int floor = best.quality;
    forEach(children.size(), [&](std::size_t k) {
      Child& c = children[k];
      if constexpr (Lists) {
        std::vector<bool> mask(static_cast<std::size_t>(c.count), false);
        c.bound = dsi.evalUpperBound(*c.cube, floor, c.list, c.count, mask);
        if (c.bound > floor) {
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
        c.bound = dsi.evalUpperBound(*c.cube, floor);
      }
    });
    for (Child& c : children) {
      if (c.bound <= floor) continue;
      if constexpr (Lists) {
        table.push(detail::makeListState<State>(*c.cube, c.bound, c.kept, c.keptCount));
      } else {
        table.push(new State(*c.cube, c.bound));
      }
    }
    // The parents go only now: their children read their lists.
    for (std::size_t i = 0; i < round.size(); ++i) splits[i].clear();
  }
}

}  // namespace

void serialFor(std::size_t count, const std::function<void(std::size_t)>& body) {
  for (std::size_t i = 0; i < count; ++i) body(i);
}

int bnb_rsearch_3dof_bounded(const DataIndexation<Cube>& dsi, bool lists,
                             const RotationQuery& query, int buckets, AxisAngle* result,
                             const ParallelFor& forEach, int* openBound) {
  Incumbent best{query.lwbnd};
  if (query.seed != nullptr) {
    const Cube s = pointCube(*query.seed);
    best.offer(dsi.evalLowerBound(s), s);
  }
  if (best.quality >= query.target) {
    best.open = INT_MAX;  // nothing searched: only the caller's bound holds
  } else {
    if (lists) {
      search<true>(dsi, best, query.target, buckets, forEach);
    } else {
      search<false>(dsi, best, query.target, buckets, forEach);
    }
  }
  if (best.improved && result != nullptr) *result = best.cube.centreRotation();
  if (openBound != nullptr) *openBound = std::max(best.quality, best.open);
  return best.quality;
}

}  // namespace reg::search
