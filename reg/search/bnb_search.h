// Best-first branch-and-bound over any region type with an overload
//   int split(SSR region, SSR** children)
// that writes at most Branch new child regions (owned by the caller) and returns their number.
//
// One loop, best_first_search, serves every search; what differs between searches is a policy:
// the state it queues, how it bounds the root, a state and a child, and the progress line it
// writes. PlainPolicy bounds over every entry of the evaluator, ListPolicy over the list of
// entries that survived in the parent (match lists).
//
// Parallelism without changing the answer. Each round takes the `batch` states with the highest
// upper bounds (fewer when the table holds fewer), evaluates their lower bounds, then the upper
// bounds of all their children, each group spread over up to `threads` threads. The rounds, the
// bound each evaluation is given and the order in which results are applied are fixed by `batch`
// alone, so quality, region and progress lines are the same for any thread count; lines written
// while bounding are replayed by the calling thread in evaluation order. batch 1 is the classic
// loop: pop, lower bound, stop test, split, bound the children. A band (LoopSettings) keeps states
// whose bound lies well below the first one's out of its round: the classic loop rarely reaches
// them, since the first one's children usually raise lwbnd above them first.
#pragma once

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstddef>
#include <memory>
#include <new>
#include <vector>

#include "reg/core/output.h"
#include "reg/core/parallel.h"
#include "reg/search/control.h"
#include "reg/search/data_indexation.h"
#include "reg/search/state_priority_hashtable.h"

namespace reg::search {

namespace detail {

// Takes the children a split wrote into the slots, so that each is deleted even if bounding it
// throws.
template <class SSR, int Branch>
struct Children {
  std::array<SSR*, Branch> slots{};
  int count = 0;

  ~Children() { clear(); }
  void clear() {
    for (int j = 0; j < count; ++j) delete slots[j];
    count = 0;
  }
};

// A match-list state that owns `list` from the moment it exists.
template <class State, class SSR>
State* makeListState(const SSR& region, int upbnd, std::unique_ptr<int[]>& list, int count) {
  State* state = new State(region, upbnd, nullptr, 0);
  state->matchList = list.release();
  state->matchCount = count;
  return state;
}

// Records the bound of the region that ended the search open.
inline void noteOpen(SearchStats* stats, int upbnd) {
  if (stats != nullptr) stats->openBound = upbnd;
}

// upbnd - lwbnd <= gap without overflow for any int values.
inline bool withinGap(int upbnd, int lwbnd, int gap) {
  return static_cast<long long>(upbnd) - static_cast<long long>(lwbnd) <=
         static_cast<long long>(gap);
}

// The entries list[p] whose mask bit is set, in list order.
inline std::vector<int> survivors(const std::vector<int>& list, const std::vector<bool>& mask) {
  std::vector<int> kept;
  std::size_t k = 0;
  for (std::size_t p = 0; p < list.size(); ++p) k += mask[p] ? 1 : 0;
  kept.reserve(k);
  for (std::size_t p = 0; p < list.size(); ++p) {
    if (mask[p]) kept.push_back(list[p]);
  }
  return kept;
}

}  // namespace detail

// How a search spreads its work; neither field changes the quality of the answer, and `threads`
// changes nothing in the result at all.
struct LoopSettings {
  int threads = 1;  // threads bounding at once, the calling thread included
  int batch = 1;    // states expanded per round
  // When positive, a state joins a round after the first one only while its upper bound is at
  // least U - band * |U|, U the first state's bound; 0 lets every state join.
  double band = 0.0;
};

// A region with the list of entries that can still match somewhere inside it. A region inside
// another can only lose matches, so its children test only what survived in it.
template <class SSR, class T>
struct SearchStateList {
  SSR region;
  T upbnd;
  std::vector<int> matchList;

  SearchStateList(const SSR& r, T ub, std::vector<int> list)
      : region(r), upbnd(ub), matchList(std::move(list)) {}
};

// Heap bytes of a queued list state, for the memory account (see heldBytes of the table).
template <class SSR, class T>
std::size_t heldBytes(const SearchStateList<SSR, T>& s) {
  return sizeof(SearchStateList<SSR, T>) + 2 * sizeof(void*) + 3 * 16 +
         s.matchList.capacity() * sizeof(int);
}

// Bounds over every entry of the evaluator.
template <class SSR>
class PlainPolicy {
 public:
  template <class R, class T>
  using StateOf = SearchState<R, T>;
  using State = SearchState<SSR, int>;

  explicit PlainPolicy(const DataIndexation<SSR>& dsi) : dsi_(dsi) {}
  std::size_t indexBytes() const { return dsi_.bytes(); }

  std::unique_ptr<State> root(const SSR& region, int lwbnd) const {
    return std::make_unique<State>(region, dsi_.evalUpperBound(region, lwbnd));
  }
  int lowerBound(const State& s) const { return dsi_.evalLowerBound(s.region); }
  // The child's state when its upper bound beats lwbnd, else null.
  std::unique_ptr<State> child(const SSR& c, const State& /*parent*/, int lwbnd) const {
    const int cb = dsi_.evalUpperBound(c, lwbnd);
    return cb > lwbnd ? std::make_unique<State>(c, cb) : nullptr;
  }
  void progress(unsigned long long iteration, int lwbnd, const State& s,
                unsigned int tableSize) const {
    if (iteration % 1000000 != 0) return;
    out::Line() << "bnb: " << iteration << " lwbnd " << lwbnd << " upbnd " << s.upbnd
                << " tablesize " << tableSize;
  }

 private:
  const DataIndexation<SSR>& dsi_;
};

// Bounds each child over the entries that survived in its parent, and keeps the entries its
// bound found alive.
template <class SSR>
class ListPolicy {
 public:
  template <class R, class T>
  using StateOf = SearchStateList<R, T>;
  using State = SearchStateList<SSR, int>;

  explicit ListPolicy(const DataIndexation<SSR>& dsi) : dsi_(dsi) {}
  std::size_t indexBytes() const { return dsi_.bytes(); }

  std::unique_ptr<State> root(const SSR& region, int lwbnd) const {
    const int s = dsi_.size();
    std::vector<int> all(static_cast<std::size_t>(s > 0 ? s : 0));
    for (int i = 0; i < s; ++i) all[static_cast<std::size_t>(i)] = i;
    std::vector<bool> mask(all.size(), false);
    const int ub = dsi_.evalUpperBound(region, lwbnd, all.data(), s, mask);
    return std::make_unique<State>(region, ub, detail::survivors(all, mask));
  }
  int lowerBound(const State& s) const {
    return dsi_.evalLowerBound(s.region, s.matchList.data(), static_cast<int>(s.matchList.size()));
  }
  std::unique_ptr<State> child(const SSR& c, const State& parent, int lwbnd) const {
    const std::vector<int>& list = parent.matchList;
    // Bit p belongs to position p of the parent's list.
    std::vector<bool> mask(list.size(), false);
    const int cb = dsi_.evalUpperBound(c, lwbnd, list.data(), static_cast<int>(list.size()), mask);
    if (cb <= lwbnd) return nullptr;
    // By the evaluator's contract the mask holds exactly cb set bits here (an early stop returns
    // at most lwbnd); the list is taken from the bits regardless.
    return std::make_unique<State>(c, cb, detail::survivors(list, mask));
  }
  void progress(unsigned long long iteration, int lwbnd, const State& s,
                unsigned int tableSize) const {
    if (iteration % 100000 != 0) return;
    out::Line() << "bnb ml: " << iteration << " lwbnd " << lwbnd << " upbnd " << s.upbnd
                << " table size " << tableSize << " state " << s.region;
  }

 private:
  const DataIndexation<SSR>& dsi_;
};

// Maximises the quality over `region` by best-first search. Returns the best quality found (lwbnd
// when nothing beats it). `region` comes back as the region whose lower bound gave that quality, or
// unchanged when nothing beat lwbnd. Stops once the highest upper bound left exceeds the best by no
// more than gap, or when the search's control (reg/search/control.h) says so; either way
// stats->openBound receives the highest upper bound left.
template <class SSR, int Branch, class Policy>
int best_first_search(const Policy& policy, int lwbnd, int gap, int buckets, SSR& region,
                      SearchStats* stats, LoopSettings settings) {
  using State = typename Policy::State;
  const int threads = settings.threads > 0 ? settings.threads : 1;
  const std::size_t batch = settings.batch > 0 ? static_cast<std::size_t>(settings.batch) : 1;

  std::unique_ptr<State> top = policy.root(region, lwbnd);
  if (stats != nullptr) ++stats->bounded;
  if (detail::withinGap(top->upbnd, lwbnd, gap)) {
    detail::noteOpen(stats, top->upbnd);
    return lwbnd;
  }

  StatePriorityHashtable<SSR, int, Policy::template StateOf> table(buckets);
  table.push(top.release());

  std::vector<std::unique_ptr<State>> states;
  std::vector<int> lower;
  std::vector<SSR> children;
  std::vector<std::size_t> parentOf;
  std::vector<std::unique_ptr<State>> bounded;
  detail::Children<SSR, Branch> split_;
  int dropped = INT_MIN;  // highest bound of a state dropped within gap

  LoopControl control(stats, policy.indexBytes());
  unsigned long long iteration = 0;
  // An allocation that fails (a child's list, the table's growth, a body on a pool thread) ends the
  // search as the memory limit does: the states taken out are still open, with the table's.
  try {
    states.reserve(batch);  // so that a state taken from the table is never lost to a failed push
    while (!table.empty()) {
      if (control.stop(table.bytes(), lwbnd, static_cast<int>(table.topKey))) {
        detail::noteOpen(stats, std::max(static_cast<int>(table.topKey), dropped));
        table.clear(parallel::releaseThreads(threads));
        return lwbnd;
      }
      states.clear();
      states.emplace_back(table.pop());
      const double first = static_cast<double>(states[0]->upbnd);
      const double floor = settings.band > 0 ? first - settings.band * std::fabs(first) : -HUGE_VAL;
      while (states.size() < batch && !table.empty() && table.topKey >= floor) {
        states.emplace_back(table.pop());
      }
      const unsigned int tableSize = table.size;

      lower.assign(states.size(), 0);
      parallel::forEachWithOutput(threads, states.size(),
                                  [&](std::size_t i) { lower[i] = policy.lowerBound(*states[i]); });

      // The lower bounds in the order popped, as the classic loop would meet them.
      for (std::size_t i = 0; i < states.size(); ++i) {
        ++iteration;
        if (stats != nullptr) ++stats->expanded;
        const State& s = *states[i];
        if (lower[i] > lwbnd) {
          region = s.region;
          table.prune(lower[i]);
          lwbnd = lower[i];
        }
        policy.progress(iteration, lwbnd, s, i == 0 ? tableSize : table.size);
      }
      // The first state has the highest upper bound left: nothing can beat lwbnd by more than gap.
      if (detail::withinGap(states[0]->upbnd, lwbnd, gap)) {
        detail::noteOpen(stats, std::max(states[0]->upbnd, dropped));
        return lwbnd;
      }
      // The others are ordered by bound too, but the children of those before them are not bounded
      // yet: they can only be dropped, once they cannot beat lwbnd by more than gap.
      std::size_t expand = 1;
      while (expand < states.size() && !detail::withinGap(states[expand]->upbnd, lwbnd, gap)) {
        ++expand;
      }
      if (expand < states.size()) dropped = std::max(dropped, states[expand]->upbnd);

      children.clear();
      parentOf.clear();
      for (std::size_t i = 0; i < expand; ++i) {
        split_.count = split(states[i]->region, split_.slots.data());
        for (int j = 0; j < split_.count; ++j) {
          children.push_back(*split_.slots[j]);
          parentOf.push_back(i);
        }
        split_.clear();
      }
      bounded.clear();
      bounded.resize(children.size());
      if (stats != nullptr) stats->bounded += children.size();
      parallel::forEachWithOutput(threads, children.size(), [&](std::size_t j) {
        bounded[j] = policy.child(children[j], *states[parentOf[j]], lwbnd);
      });
      for (std::unique_ptr<State>& b : bounded) {
        if (b) table.push(b.release());
      }
    }
  } catch (const std::bad_alloc&) {
    if (!control.outOfMemory()) throw;
    int open = table.empty() ? INT_MIN : static_cast<int>(table.topKey);
    for (const std::unique_ptr<State>& s : states) {
      if (s) open = std::max(open, s->upbnd);
    }
    detail::noteOpen(stats, std::max(open, dropped));
    bounded.clear();
    table.clear(parallel::releaseThreads(threads));
    return lwbnd;
  }
  // Regions dropped within gap of the best are still open (never when gap is 0).
  if (dropped > lwbnd) detail::noteOpen(stats, dropped);
  return lwbnd;
}

// The classic loop on one thread over every entry, and with match lists: each child is bounded
// over its parent's list only.
template <class SSR, int Branch>
int bnb_search_table(const DataIndexation<SSR>& dsi, int lwbnd, int gap, int buckets, SSR& region,
                     SearchStats* stats = nullptr, LoopSettings settings = {}) {
  return best_first_search<SSR, Branch>(PlainPolicy<SSR>(dsi), lwbnd, gap, buckets, region, stats,
                                        settings);
}

template <class SSR, int Branch>
int bnb_search_ml_table(const DataIndexation<SSR>& dsi, int lwbnd, int gap, int buckets,
                        SSR& region, SearchStats* stats = nullptr, LoopSettings settings = {}) {
  return best_first_search<SSR, Branch>(ListPolicy<SSR>(dsi), lwbnd, gap, buckets, region, stats,
                                        settings);
}

}  // namespace reg::search
