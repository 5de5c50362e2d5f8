// The best-first loop of every branch-and-bound search, written once.
//
// A search is a policy run by BestFirst<Region, Policy>. The engine owns the table of waiting
// states (reg/search/state_priority_hashtable.h) and runs rounds:
//
//   1. end when the policy has what it was asked for (finished), or when the search's control
//      (reg/search/control.h: time and memory limits, cancellation, interrupts) says so;
//   2. take the states of highest bound, as many as the policy's batch and while it admits them;
//   3. evaluate each taken state (a lower bound, a resumed inner search, a dive), spread over the
//      policy's threads;
//   4. apply the evaluations in the order the states were taken: the incumbent, pruning, the
//      progress lines, the gap test; the policy may end the search here;
//   5. split the states the policy expands into children by value and bound the children, spread
//      over the threads again, then queue those that can still beat the incumbent, in order.
//
// Which states a round takes, the bound each evaluation is given and the order in which results
// are applied depend on the policy's fixed batch sequence alone, never on the thread count, so the
// answer, the counters and the lines are the same for any number of threads. The engine outlives a
// run: a search that stopped between rounds goes on from the same states (run again).
//
// A policy provides:
//   using State;                   // queued by value; a member `region` and an int `upbnd` key
//   static constexpr int kBranch;  // most children of one split; 0: the policy makes the
//                                  // children itself (in evaluate) and queues them in apply
//   bool finished(const Table&);   // true: the search has what it was asked for
//   int best() const;              // the incumbent quality, for the control's progress line
//   int open(const Table&) const;  // the highest bound still open, likewise
//   void stopped(BestFirst&);      // the control ended the search
//   std::size_t batch(const Table&);  // states wanted in this round
//   bool admit(int topKey, const std::vector<State>& taken);  // take the next state too?
//   bool emptyRound(Table&);       // no state was admitted: true ends the search
//   Next prepare(BestFirst&);      // after taking, before evaluating: may end the search
//   void evaluate(std::size_t i, State&);                     // on any thread
//   Next apply(BestFirst&);        // in order, on the calling thread
//   bool expands(std::size_t i, const State&);                // split taken state i?
//   void bounding(BestFirst&);     // after splitting, before the children are bounded
//   std::optional<State> child(const Region&, const State& parent);  // on any thread
//   Next adopt(BestFirst&);        // after bounding: may set children aside, or end the search
//   Next afterRound(BestFirst&);   // after the children were queued
//   bool outOfMemory(BestFirst&, LoopControl&);  // allocation failed: true ends it, false rethrows
//   void forEach(std::size_t count, const Body&);             // the policy's threads
#pragma once

#include <array>
#include <climits>
#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "reg/search/control.h"
#include "reg/search/data_indexation.h"
#include "reg/search/state_priority_hashtable.h"

namespace reg::search {

namespace detail {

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

// Whether the region type has a split that writes its children by value:
//   int split(const Region& region, Region* children)
template <class Region, class = void>
struct SplitsByValue : std::false_type {};
template <class Region>
struct SplitsByValue<
    Region, std::void_t<decltype(split(std::declval<const Region&>(), std::declval<Region*>()))>>
    : std::true_type {};

}  // namespace detail

// Appends the children of `region` to `out` and returns their number. Regions without a split by
// value go through `int split(Region, Region** children)`, whose heap children are copied and
// released here.
template <class Region, int Branch>
int splitInto(const Region& region, std::vector<Region>& out) {
  if constexpr (detail::SplitsByValue<Region>::value) {
    std::array<Region, Branch> made;
    const int count = split(region, made.data());
    out.insert(out.end(), made.begin(), made.begin() + count);
    return count;
  } else {
    std::array<Region*, Branch> slots{};
    const int count = split(region, slots.data());
    std::array<std::unique_ptr<Region>, Branch> owned;
    for (int j = 0; j < count; ++j) owned[static_cast<std::size_t>(j)].reset(slots[j]);
    for (int j = 0; j < count; ++j) out.push_back(*owned[static_cast<std::size_t>(j)]);
    return count;
  }
}

enum class Next { Go, End };

// How a run ended.
enum class Ended {
  Exhausted,    // the table emptied
  Finished,     // the policy had what it was asked for, or ended the search
  Stopped,      // the control stopped it
  OutOfMemory,  // an allocation failed and the policy ended the search as at the memory limit
};

template <class Region, class Policy>
class BestFirst {
 public:
  using State = typename Policy::State;
  using Table = typename Policy::Table;

  explicit BestFirst(int buckets) : table_(buckets) {}
  BestFirst(const BestFirst&) = delete;
  BestFirst& operator=(const BestFirst&) = delete;

  Table& table() { return table_; }
  const Table& table() const { return table_; }
  // The states of the current round, in the order taken.
  std::vector<State>& taken() { return taken_; }
  // The children bounded in the current round (empty optionals: those that cannot beat the
  // incumbent), and which taken state each belongs to.
  std::vector<std::optional<State>>& made() { return made_; }
  std::size_t parentOf(std::size_t k) const { return parentOf_[k]; }
  // The number of children of taken state i in the current round.
  int childCount(std::size_t i) const { return counts_[i]; }

  // Rounds until the table empties or the policy or the control ends them.
  Ended run(Policy& policy, LoopControl& control) {
    try {
      while (!table_.empty()) {
        if (policy.finished(table_)) return Ended::Finished;
        if (control.stop(table_.bytes(), policy.best(), policy.open(table_))) {
          policy.stopped(*this);
          return Ended::Stopped;
        }
        const std::size_t want = policy.batch(table_);
        // The last round's states go only now: what they hold stays on the account until the
        // stop test after their round.
        taken_.clear();
        taken_.reserve(want);  // so that a state taken from the table is never lost to a push
        while (taken_.size() < want && !table_.empty() && policy.admit(table_.topKey(), taken_)) {
          taken_.push_back(table_.pop());
        }
        if (taken_.empty()) {
          if (policy.emptyRound(table_)) return Ended::Finished;
          continue;
        }
        if (policy.prepare(*this) == Next::End) return Ended::Finished;
        policy.forEach(taken_.size(), [&](std::size_t i) { policy.evaluate(i, taken_[i]); });
        if (policy.apply(*this) == Next::End) return Ended::Finished;

        if constexpr (Policy::kBranch > 0) {
          children_.clear();
          parentOf_.clear();
          counts_.assign(taken_.size(), 0);
          for (std::size_t i = 0; i < taken_.size(); ++i) {
            if (!policy.expands(i, taken_[i])) continue;
            counts_[i] = splitInto<Region, Policy::kBranch>(taken_[i].region, children_);
            parentOf_.resize(children_.size(), i);
          }
          made_.clear();
          made_.resize(children_.size());
          policy.bounding(*this);
          policy.forEach(children_.size(), [&](std::size_t k) {
            made_[k] = policy.child(children_[k], taken_[parentOf_[k]]);
          });
          if (policy.adopt(*this) == Next::End) return Ended::Finished;
          for (std::optional<State>& m : made_) {
            if (m) table_.push(std::move(*m));
          }
          made_.clear();
        }
        if (policy.afterRound(*this) == Next::End) return Ended::Finished;
      }
    } catch (const std::bad_alloc&) {
      if (!policy.outOfMemory(*this, control)) throw;
      return Ended::OutOfMemory;
    }
    return Ended::Exhausted;
  }

 private:
  Table table_;
  std::vector<State> taken_;
  std::vector<Region> children_;
  std::vector<std::size_t> parentOf_;
  std::vector<int> counts_;
  std::vector<std::optional<State>> made_;
};

// Hooks that most policies leave as they are.
struct PolicyDefaults {
  template <class Table>
  bool emptyRound(Table&) {
    return true;
  }
  template <class Engine>
  Next adopt(Engine&) {
    return Next::Go;
  }
  template <class Engine>
  Next afterRound(Engine&) {
    return Next::Go;
  }
  template <class Engine>
  bool outOfMemory(Engine&, LoopControl&) {
    return false;
  }
  template <class Engine>
  Next prepare(Engine&) {
    return Next::Go;
  }
  template <class Engine>
  void bounding(Engine&) {}
};

}  // namespace reg::search
