// Best-first branch-and-bound over any region type with an overload
//   int split(const SSR& region, SSR* children)   (children by value), or
//   int split(SSR region, SSR** children)          (new child regions owned by the caller)
// that writes at most Branch child regions and returns their number.
//
// best_first_search runs the engine of reg/search/best_first.h with the bounds of an evaluator:
// what differs between its searches is the state they queue, how they bound the root, a state and a
// child, and the progress line they write. PlainPolicy bounds over every entry of the evaluator,
// ListPolicy over the list of entries that survived in the parent (match lists).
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
#include <optional>
#include <vector>

#include "reg/core/output.h"
#include "reg/core/parallel.h"
#include "reg/search/best_first.h"
#include "reg/search/control.h"
#include "reg/search/data_indexation.h"
#include "reg/search/state_priority_hashtable.h"

namespace reg::search {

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

// Its list is one heap block, for the memory account (heldBytes of the table).
template <class SSR, class T>
OwnedHeap ownedHeap(const SearchStateList<SSR, T>& s) {
  return {1, s.matchList.capacity() * sizeof(int)};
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

  State root(const SSR& region, int lwbnd) const {
    return State(region, dsi_.evalUpperBound(region, lwbnd));
  }
  int lowerBound(const State& s) const { return dsi_.evalLowerBound(s.region); }
  // The child's state when its upper bound beats lwbnd, else null.
  std::optional<State> child(const SSR& c, const State& /*parent*/, int lwbnd) const {
    const int cb = dsi_.evalUpperBound(c, lwbnd);
    if (cb <= lwbnd) return std::nullopt;
    return State(c, cb);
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

  State root(const SSR& region, int lwbnd) const {
    const int s = dsi_.size();
    std::vector<int> all(static_cast<std::size_t>(s > 0 ? s : 0));
    for (int i = 0; i < s; ++i) all[static_cast<std::size_t>(i)] = i;
    std::vector<bool> mask(all.size(), false);
    const int ub = dsi_.evalUpperBound(region, lwbnd, all.data(), s, mask);
    return State(region, ub, detail::survivors(all, mask));
  }
  int lowerBound(const State& s) const {
    return dsi_.evalLowerBound(s.region, s.matchList.data(), static_cast<int>(s.matchList.size()));
  }
  std::optional<State> child(const SSR& c, const State& parent, int lwbnd) const {
    const std::vector<int>& list = parent.matchList;
    // Bit p belongs to position p of the parent's list.
    std::vector<bool> mask(list.size(), false);
    const int cb = dsi_.evalUpperBound(c, lwbnd, list.data(), static_cast<int>(list.size()), mask);
    if (cb <= lwbnd) return std::nullopt;
    // By the evaluator's contract the mask holds exactly cb set bits here (an early stop returns
    // at most lwbnd); the list is taken from the bits regardless.
    return State(c, cb, detail::survivors(list, mask));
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

namespace detail {

// The engine's policy of best_first_search: rounds of `batch` states, their lower bounds in the
// order popped as the classic loop would meet them, then the children of those not within gap.
template <class SSR, int Branch, class Bounds>
class RegionSearch : public PolicyDefaults {
 public:
  using State = typename Bounds::State;
  using Table = StatePriorityHashtable<SSR, int, Bounds::template StateOf>;
  using Engine = BestFirst<SSR, RegionSearch>;
  static constexpr int kBranch = Branch;

  RegionSearch(const Bounds& bounds, int lwbnd, int gap, SSR& region, SearchStats* stats,
               LoopSettings settings)
      : bounds_(bounds),
        lwbnd_(lwbnd),
        gap_(gap),
        region_(region),
        stats_(stats),
        threads_(settings.threads > 0 ? settings.threads : 1),
        batch_(settings.batch > 0 ? static_cast<std::size_t>(settings.batch) : 1),
        band_(settings.band) {}

  int lwbnd() const { return lwbnd_; }
  int dropped() const { return dropped_; }

  bool finished(const Table&) const { return false; }
  int best() const { return lwbnd_; }
  int open(const Table& table) const { return table.topKey(); }
  void stopped(Engine& engine) {
    noteOpen(stats_, std::max(engine.table().topKey(), dropped_));
    engine.table().clear(parallel::releaseThreads(threads_));
  }
  std::size_t batch(const Table&) {
    lower_.resize(batch_);
    return batch_;
  }
  // A band keeps states whose bound lies well below the first one's out of its round.
  bool admit(int topKey, const std::vector<State>& taken) const {
    if (taken.empty() || band_ <= 0) return true;
    const double first = static_cast<double>(taken[0].upbnd);
    return topKey >= first - band_ * std::fabs(first);
  }
  void evaluate(std::size_t i, const State& s) { lower_[i] = bounds_.lowerBound(s); }
  template <class Body>
  void forEach(std::size_t count, const Body& body) {
    parallel::forEachWithOutput(threads_, count, body);
  }

  Next apply(Engine& engine) {
    Table& table = engine.table();
    const std::vector<State>& states = engine.taken();
    const unsigned int tableSize = table.size();
    for (std::size_t i = 0; i < states.size(); ++i) {
      ++iteration_;
      if (stats_ != nullptr) ++stats_->expanded;
      const State& s = states[i];
      if (lower_[i] > lwbnd_) {
        region_ = s.region;
        table.prune(lower_[i]);
        lwbnd_ = lower_[i];
      }
      bounds_.progress(iteration_, lwbnd_, s, i == 0 ? tableSize : table.size());
    }
    // The first state has the highest upper bound left: nothing can beat lwbnd by more than gap.
    if (withinGap(states[0].upbnd, lwbnd_, gap_)) {
      noteOpen(stats_, std::max(states[0].upbnd, dropped_));
      return Next::End;
    }
    // The others are ordered by bound too, but the children of those before them are not bounded
    // yet: they can only be dropped, once they cannot beat lwbnd by more than gap.
    expand_ = 1;
    while (expand_ < states.size() && !withinGap(states[expand_].upbnd, lwbnd_, gap_)) ++expand_;
    if (expand_ < states.size()) dropped_ = std::max(dropped_, states[expand_].upbnd);
    return Next::Go;
  }
  bool expands(std::size_t i, const State&) const { return i < expand_; }
  void bounding(Engine& engine) {
    if (stats_ != nullptr) stats_->bounded += engine.made().size();
  }
  std::optional<State> child(const SSR& c, const State& parent) const {
    return bounds_.child(c, parent, lwbnd_);
  }
  // The states taken out are still open, with the table's.
  bool outOfMemory(Engine& engine, LoopControl& control) {
    if (!control.outOfMemory()) return false;
    int open = engine.table().empty() ? INT_MIN : engine.table().topKey();
    for (const State& s : engine.taken()) open = std::max(open, s.upbnd);
    noteOpen(stats_, std::max(open, dropped_));
    engine.made().clear();
    engine.table().clear(parallel::releaseThreads(threads_));
    return true;
  }

 private:
  const Bounds& bounds_;
  int lwbnd_;
  int gap_;
  SSR& region_;
  SearchStats* stats_;
  int threads_;
  std::size_t batch_;
  double band_;
  std::vector<int> lower_;
  std::size_t expand_ = 1;
  int dropped_ = INT_MIN;  // highest bound of a state dropped within gap
  unsigned long long iteration_ = 0;
};

}  // namespace detail

// Maximises the quality over `region` by best-first search. Returns the best quality found (lwbnd
// when nothing beats it). `region` comes back as the region whose lower bound gave that quality, or
// unchanged when nothing beat lwbnd. Stops once the highest upper bound left exceeds the best by no
// more than gap, or when the search's control (reg/search/control.h) says so; either way
// stats->openBound receives the highest upper bound left.
template <class SSR, int Branch, class Bounds>
int best_first_search(const Bounds& bounds, int lwbnd, int gap, int buckets, SSR& region,
                      SearchStats* stats, LoopSettings settings) {
  using Search = detail::RegionSearch<SSR, Branch, Bounds>;
  typename Bounds::State top = bounds.root(region, lwbnd);
  if (stats != nullptr) ++stats->bounded;
  if (detail::withinGap(top.upbnd, lwbnd, gap)) {
    detail::noteOpen(stats, top.upbnd);
    return lwbnd;
  }
  Search search(bounds, lwbnd, gap, region, stats, settings);
  BestFirst<SSR, Search> engine(buckets);
  engine.table().push(std::move(top));
  LoopControl control(stats, bounds.indexBytes());
  // An allocation that fails (a child's list, the table's growth, a body on a pool thread) ends the
  // search as the memory limit does.
  if (engine.run(search, control) == Ended::Exhausted && search.dropped() > search.lwbnd()) {
    // Regions dropped within gap of the best are still open (never when gap is 0).
    detail::noteOpen(stats, search.dropped());
  }
  return search.lwbnd();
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
