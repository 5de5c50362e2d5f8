// Best-first branch-and-bound over any region type with an overload
//   int split(SSR region, SSR** children)
// that writes at most Branch new child regions (owned by the caller) and returns their number.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "core/output.h"
#include "search/data_indexation.h"
#include "search/state_priority_hashtable.h"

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

}  // namespace detail

// Maximises the quality over `region` by best-first search. Returns the best quality found (lwbnd
// when nothing beats it). `region` comes back as the region whose lower bound gave that quality, or
// unchanged when nothing beat lwbnd. Stops once the highest upper bound left exceeds the best by no
// more than gap.
template <class SSR, int Branch>
int bnb_search_table(const DataIndexation<SSR>& dsi, int lwbnd, int gap, int buckets, SSR& region,
                     SearchStats* stats = nullptr) {
  using State = SearchState<SSR, int>;

  const int ub = dsi.evalUpperBound(region, lwbnd);
  if (stats != nullptr) ++stats->bounded;
  if (detail::withinGap(ub, lwbnd, gap)) {
    detail::noteOpen(stats, ub);
    return lwbnd;
  }

  StatePriorityHashtable<SSR, int, SearchState> table(buckets);
  detail::Children<SSR, Branch> children;
  table.push(new State(region, ub));

  unsigned long long iteration = 0;
  while (!table.empty()) {
    ++iteration;
    std::unique_ptr<State> state(table.pop());
    if (stats != nullptr) ++stats->expanded;

    const int lb = dsi.evalLowerBound(state->region);
    if (lb > lwbnd) {
      region = state->region;
      table.prune(lb);
      lwbnd = lb;
    }

    if (iteration % 1000000 == 0) {
      out::Line() << "bnb: " << iteration << " lwbnd " << lwbnd << " upbnd " << state->upbnd
                  << " tablesize " << table.size;
    }

    // The popped state has the highest upper bound left: nothing can beat lwbnd by more than gap.
    if (detail::withinGap(state->upbnd, lwbnd, gap)) {
      detail::noteOpen(stats, state->upbnd);
      break;
    }

    children.count = split(state->region, children.slots.data());
    state.reset();
    for (int j = 0; j < children.count; ++j) {
      const int cb = dsi.evalUpperBound(*children.slots[j], lwbnd);
      if (stats != nullptr) ++stats->bounded;
      if (cb > lwbnd) table.push(new State(*children.slots[j], cb));
    }
    children.clear();
  }
  return lwbnd;
}

// The same search with states that carry the list of entries still able to match in their region:
// each child is bounded over its parent's list only, and keeps the entries its bound found alive.
template <class SSR, int Branch>
int bnb_search_ml_table(const DataIndexation<SSR>& dsi, int lwbnd, int gap, int buckets,
                        SSR& region, SearchStats* stats = nullptr) {
  using State = SearchStateML<SSR, int>;

  const int s = dsi.size();
  std::unique_ptr<int[]> rootList(new int[s > 0 ? s : 1]);
  for (int i = 0; i < s; ++i) rootList[i] = i;
  // One mask serves every bound of the search; bit k belongs to position k of the list passed.
  std::vector<bool> mask(static_cast<std::size_t>(s > 0 ? s : 0), false);

  const int ub = dsi.evalUpperBound(region, lwbnd, rootList.get(), s, mask);
  if (stats != nullptr) ++stats->bounded;
  if (detail::withinGap(ub, lwbnd, gap)) {
    detail::noteOpen(stats, ub);
    return lwbnd;
  }

  StatePriorityHashtable<SSR, int, SearchStateML> table(buckets);
  int c = 0;
  for (int i = 0; i < s; ++i) {
    if (mask[i]) rootList[c++] = rootList[i];
  }
  detail::Children<SSR, Branch> children;
  table.push(detail::makeListState<State>(region, ub, rootList, c));

  unsigned long long iteration = 0;
  while (!table.empty()) {
    ++iteration;
    std::unique_ptr<State> parent(table.pop());
    if (stats != nullptr) ++stats->expanded;

    const int lb = dsi.evalLowerBound(parent->region, parent->matchList, parent->matchCount);
    if (lb > lwbnd) {
      region = parent->region;
      table.prune(lb);
      lwbnd = lb;
    }

    if (iteration % 100000 == 0) {
      out::Line() << "bnb ml: " << iteration << " lwbnd " << lwbnd << " upbnd " << parent->upbnd
                  << " table size " << table.size << " state " << parent->region;
    }

    if (detail::withinGap(parent->upbnd, lwbnd, gap)) {
      detail::noteOpen(stats, parent->upbnd);
      break;
    }

    children.count = split(parent->region, children.slots.data());
    for (int j = 0; j < children.count; ++j) {
      const int cb = dsi.evalUpperBound(*children.slots[j], lwbnd, parent->matchList,
                                        parent->matchCount, mask);
      if (stats != nullptr) ++stats->bounded;
      if (cb > lwbnd) {
        // By the evaluator's contract the mask holds exactly cb set bits here (an early stop
        // returns at most lwbnd); counting them keeps the copy in bounds regardless.
        int k = 0;
        for (int p = 0; p < parent->matchCount; ++p) k += mask[p] ? 1 : 0;
        std::unique_ptr<int[]> list(new int[k > 0 ? k : 1]);
        k = 0;
        for (int p = 0; p < parent->matchCount; ++p) {
          if (mask[p]) list[k++] = parent->matchList[p];
        }
        table.push(detail::makeListState<State>(*children.slots[j], cb, list, k));
      }
    }
    children.clear();
    // The parent goes only now: every child read its list.
  }
  return lwbnd;
}

}  // namespace reg::search
