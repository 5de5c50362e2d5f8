// The bound evaluator that the branch-and-bound loops talk to, and the search states they queue.
#pragma once

#include <climits>
#include <cstddef>
#include <vector>

#include "reg/core/types.h"

namespace reg::search {

// Bounds the integer quality (a count of matched points) over a region of a search space.
//
// Entries are what the match-list operations count: for rotations, the prepared points of the first
// set (0 .. size()-1); for translations, columns of the moving points. A list holds entry numbers;
// the mask is indexed by list position, never by entry number, and is never resized here.
template <class SSR>
class DataIndexation {
 public:
  virtual ~DataIndexation() = default;

  // Not below the quality of any transform in `region`. May stop early once the result cannot
  // exceed `lwbnd`, and then returns some value not above `lwbnd`.
  virtual int evalUpperBound(SSR region, int lwbnd) const = 0;
  // The same over list[0 .. count-1]; mask[k] tells whether entry list[k] can match somewhere in
  // the region, and the result is the number of true bits written. After an early stop the bits
  // past the last position examined are left as they were.
  virtual int evalUpperBound(SSR region, int lwbnd, const int* list, int count,
                             std::vector<bool>& mask) const = 0;
  // The quality of one transform of the region (its centre): a value actually reached.
  virtual int evalLowerBound(SSR region) const = 0;
  virtual int evalLowerBound(SSR region, const int* list, int count) const = 0;
  virtual int evalLowerBound(SSR region, const int* list, int count,
                             std::vector<bool>& mask) const = 0;
  // Builds the index; called once, after construction and before the first bound.
  virtual int sweep() = 0;
  // The number of entries the list operations index (entry numbers run 0 .. size()-1); never a
  // flag of whether the index is built.
  virtual int size() const = 0;
  // Bytes the built index holds (an estimate), for the memory account of the search.
  virtual std::size_t bytes() const { return 0; }
};

class SearchControl;

// A region awaiting examination, keyed by its upper bound.
template <class SSR, class T>
struct SearchState {
  SSR region;
  T upbnd;

  SearchState(const SSR& r, T ub) : region(r), upbnd(ub) {}
};

// A region with the list of entries that can still match somewhere inside it. A region inside
// another can only lose matches, so children test only what survived in their parent.
template <class SSR, class T>
struct SearchStateML {
  SSR region;
  T upbnd;
  int* matchList;  // heap array (delete[]); at least matchCount long
  int matchCount;

  SearchStateML(const SSR& r, T ub, int* list, int count)
      : region(r), upbnd(ub), matchList(list), matchCount(count) {}
  ~SearchStateML() {
    delete[] matchList;
    matchList = nullptr;
  }
  SearchStateML(const SearchStateML&) = delete;
  SearchStateML& operator=(const SearchStateML&) = delete;
  // Moves hand the list over: tables and rounds keep states by value.
  SearchStateML(SearchStateML&& o) noexcept
      : region(o.region), upbnd(o.upbnd), matchList(o.matchList), matchCount(o.matchCount) {
    o.matchList = nullptr;
    o.matchCount = 0;
  }
  SearchStateML& operator=(SearchStateML&& o) noexcept {
    if (this != &o) {
      delete[] matchList;
      region = o.region;
      upbnd = o.upbnd;
      matchList = o.matchList;
      matchCount = o.matchCount;
      o.matchList = nullptr;
      o.matchCount = 0;
    }
    return *this;
  }
};

// A complete rotation search: the best quality of X against Y at threshold th (at least lwbnd),
// stopping once no region left can beat it by more than gap; writes the best rotation.
using RotationSearchFn = int (*)(const Matrix3X& X, const Matrix3X& Y, double th, int gap,
                                 int lwbnd, int buckets, AxisAngle& result);

// Work counters of one search, for benchmarks and diagnostics.
struct SearchStats {
  unsigned long long expanded = 0;  // states taken from the table
  unsigned long long bounded = 0;   // upper bounds evaluated (root and children)
  // The highest upper bound of a region not yet ruled out when the search ended (INT_MIN when
  // none is left): no transform of the space can beat max(quality, openBound).
  int openBound = INT_MIN;
  // The budgets and cancellation the search answers to (reg/search/control.h); null: none, or those
  // of the calling thread's ControlScope.
  SearchControl* control = nullptr;
};

// Bucket hint for the state tables: 10 up to 109 points, a tenth of the points beyond.
inline int bucketHint(int points) {
  return points <= 109 ? 10 : points / 10;
}

}  // namespace reg::search
