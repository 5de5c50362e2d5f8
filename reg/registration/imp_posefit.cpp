#include "reg/registration/imp_posefit.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "reg/core/output.h"
#include "reg/core/parallel.h"
#include "reg/registration/bounded_rsearch.h"
#include "reg/registration/imp_spinfit.h"
#include "reg/registration/local_search_6dof.h"
#include "reg/rotation/mcirc_indexation.h"
#include "reg/rotation/rotation_region.h"
#include "reg/search/best_first.h"
#include "reg/search/bnb_search.h"
#include "reg/search/control.h"
#include "reg/search/state_priority_hashtable.h"

namespace reg::search {

namespace {

using Box = TranslationSearchSpaceRegion3DOF;
using Cube = RotationSearchSpaceRegion3DOFS8;

// Boxes whose bound equals the best are queued (the rotation bound of a box is never below the
// best it was asked to beat), and only the stop test removes them. A negative gap would never let
// it, and the search would split such boxes until memory runs out: a negative gap asks for the
// exact optimum, like 0.
int exactAtLeast(int gap) {
  return gap < 0 ? 0 : gap;
}

// [R, R·c; 0 0 0 1]: first the translation c, then the rotation about the origin.
Transform3 poseOf(const AxisAngle& rotation, const Vector3& c) {
  return Transform3::fromRotation(rotation) * Transform3::fromTranslation(c);
}

// The box [-h, h] with the half extents h of B: the offsets the local refinement searches.
Box centredHalfBox(const Box& B) {
  const Vector3 h{(B.hi.x - B.lo.x) * 0.5, (B.hi.y - B.lo.y) * 0.5, (B.hi.z - B.lo.z) * 0.5};
  return {{-h.x, -h.y, -h.z}, h};
}

// After an improvement to `quality` by `result`, runs the local refinement from it; returns the
// quality kept, replacing `result` when the refinement did better.
int refine(const Matrix3X& X, const Matrix3X& Y, double th, int quality, const Box& B,
           RotationSearchFn rotationSearch, Transform3& result) {
  out::Line() << "calling local method...";
  Transform3 L = result;
  const int q = local_search_6dof(X, Y, th, quality, centredHalfBox(B), rotationSearch, L);
  out::Line() << "local method qual " << q;
  if (q > quality) {
    out::Line() << "curbest = " << q;
    result = L;
    return q;
  }
  return quality;
}

void progress(unsigned long long iteration, int upbnd, int o, unsigned int tableSize) {
  out::Line() << "iter " << iteration << " upbnd " << upbnd << " lwbnd " << o << " table size "
              << tableSize;
}

// The rounds of `count` searches that run at once: each on a thread of its own while more of them
// are unfinished than there are threads (handing out rounds of a few hundred bounds costs about
// as much as they do), and on the pool once fewer are left, so that the last searches of a batch,
// often the longest, get help from the threads the others freed. Which threads run a search's
// rounds changes nothing in its answer.
class SharedRounds {
 public:
  SharedRounds(int threads, std::size_t count)
      : threads_(threads), running_(static_cast<long long>(count)) {}
  // Called by each search once it has finished.
  void done() { running_.fetch_sub(1, std::memory_order_relaxed); }
  ParallelFor rounds() {
    return [this](std::size_t count, const std::function<void(std::size_t)>& body) {
      if (count > 1 && running_.load(std::memory_order_relaxed) < threads_) {
        parallel::forEach(threads_, count, body);
      } else {
        serialFor(count, body);
      }
    };
  }

 private:
  const int threads_;
  std::atomic<long long> running_;
};

// What one rotation search of a box reports: its quality, and the rotation that achieved it when
// it beat the query's lwbnd (else the query's guess, passed on unchanged).
struct BoxAnswer {
  int quality = 0;
  bool improved = false;
  AxisAngle rotation;
  int open = INT_MAX;  // no rotation does better (the quality itself after a complete search)
};

// The rotation search of the points S (X moved by a box's centre) at threshold tau. The searches
// the front door hands in run with the exact shortcuts of bnb_rsearch_3dof_bounded; any other
// function runs as given.
BoxAnswer rsearch(const Matrix3X& S, const Matrix3X& Y, double tau, const RotationQuery& query,
                  int buckets, RotationSearchFn rotationSearch, const ParallelFor& forEach) {
  BoxAnswer a;
  const RotationSearchFn plain = &bnb_rsearch_3dof_mcirc;
  const RotationSearchFn lists = &bnb_rsearch_3dof_mcirc_ml;
  const bool known = rotationSearch == plain || rotationSearch == lists;
  if (known) {
    MCircIndexation<Cube> dsi(S, Y, tau);
    dsi.sweep();
    a.quality = bnb_rsearch_3dof_bounded(dsi, rotationSearch == lists, query, buckets, &a.rotation,
                                         forEach, &a.open);
  } else {
    // A complete search: its answer is exact.
    a.quality = rotationSearch(S, Y, tau, 0, query.lwbnd, buckets, a.rotation);
    a.open = a.quality;
  }
  a.improved = a.quality > query.lwbnd;
  if (!a.improved && query.seed != nullptr) a.rotation = *query.seed;
  return a;
}

// A rotation search over the listed points of X only; `mask` receives which list positions the
// sweep indexed (a point without any norm-compatible partner cannot match at this threshold and
// translation).
BoxAnswer rsearch_ml(const Matrix3X& S, const Matrix3X& Y, double tau, const RotationQuery& query,
                     int buckets, const int* list, int count, std::vector<bool>& mask,
                     const ParallelFor& forEach) {
  BoxAnswer a;
  MCircIndexation<Cube> dsi(S, Y, tau);
  dsi.sweep(list, count, mask);
  a.quality = bnb_rsearch_3dof_bounded(dsi, true, query, buckets, &a.rotation, forEach, &a.open);
  a.improved = a.quality > query.lwbnd;
  if (!a.improved && query.seed != nullptr) a.rotation = *query.seed;
  return a;
}

// S = X + t into a buffer of the calling thread.
Matrix3X shifted(const Matrix3X& X, const Vector3& t, std::vector<double>& buffer) {
  buffer.resize(3 * X.n);
  for (std::size_t i = 0; i < X.n; ++i) {
    const double* x = X.col(i);
    buffer[3 * i] = x[0] + t.x;
    buffer[3 * i + 1] = x[1] + t.y;
    buffer[3 * i + 2] = x[2] + t.z;
  }
  return Matrix3X(buffer.data(), X.n);
}

// The quality of the box centre at th, exactly: it cannot exceed the box's bound, computed at a
// larger threshold for the same moved points.
RotationQuery centreQuery(int best, int boxBound, const AxisAngle* guess) {
  RotationQuery q;
  q.lwbnd = best;
  q.target = boxBound;
  q.seed = guess;
  return q;
}

// A translation box awaiting examination. Its key is an upper bound of every transform in it:
// the open bound of its rotation search at the enlarged threshold, never above its parent's key.
// The search itself is kept, to be resumed only as far as the order of the boxes needs (a box
// that never comes to the top is never searched to the end); its witness (the best quality it
// reached) is an achieved value of the same bound, so a box whose witness beats the best and every
// other key holds the highest exact bound of all, and is split.
template <class SSR, class T>
struct BoxState {
  SSR region{};
  T upbnd{};
  std::vector<int> list;  // with match lists: the points of X still able to match in the box
  std::unique_ptr<ResumableRotationSearch> search;  // null for a rotation search given as is
  int exact = INT_MIN;                              // its answer then
  AxisAngle guess;  // the rotation that achieved the parent's witness, or this box's
  bool hasGuess = false;
  // The evaluator of the search (X moved by the centre, at the enlarged threshold), kept while
  // the box waits: rebuilding it for every resumption cost a third of the time.
  std::vector<double> moved;
  std::unique_ptr<MCircIndexation<Cube>> index;

  BoxState() = default;
  BoxState(const SSR& r, T ub) : region(r), upbnd(ub) {}
  // What the box held leaves the account with it.
  ~BoxState() { release(); }
  BoxState(const BoxState&) = delete;
  BoxState& operator=(const BoxState&) = delete;
  // A move hands the box's share of the account over with what it holds.
  BoxState(BoxState&& o) noexcept { take(o); }
  BoxState& operator=(BoxState&& o) noexcept {
    if (this != &o) {
      release();
      take(o);
    }
    return *this;
  }
  void take(BoxState& o) {
    region = o.region;
    upbnd = o.upbnd;
    list = std::move(o.list);
    search = std::move(o.search);
    exact = o.exact;
    guess = o.guess;
    hasGuess = o.hasGuess;
    moved = std::move(o.moved);
    index = std::move(o.index);
    control = o.control;
    cubeBytes = o.cubeBytes;
    held = o.held;
    heldCubes = o.heldCubes;
    o.held = 0;
    o.heldCubes = 0;
  }

  // The box's share of the call's memory account: its index, and with `cubes` the table of its
  // search (which charges it itself while it runs); `cubeBytes` sums the tables of all boxes.
  void hold(bool cubes) {
    const std::size_t i = index ? index->bytes() : 0;
    const std::size_t t = cubes && search ? search->tableBytes() : 0;
    if (control != nullptr) {
      control->account(static_cast<long long>(i + t) - static_cast<long long>(held));
    }
    if (cubeBytes != nullptr) {
      cubeBytes->fetch_add(static_cast<long long>(t) - static_cast<long long>(heldCubes));
    }
    held = i + t;
    heldCubes = t;
  }
  void release() {
    if (control != nullptr) control->account(-static_cast<long long>(held));
    if (cubeBytes != nullptr) cubeBytes->fetch_add(-static_cast<long long>(heldCubes));
    held = 0;
    heldCubes = 0;
  }
  SearchControl* control = nullptr;
  std::atomic<long long>* cubeBytes = nullptr;
  std::size_t held = 0, heldCubes = 0;

  int witness() const { return search ? search->quality() : exact; }
  int open() const { return search ? search->open() : exact; }
  // The first guess of the rotation searches of the centre and the children.
  const AxisAngle* firstGuess() {
    if (search && search->improved()) {
      guess = search->rotation();
      hasGuess = true;
    }
    return hasGuess ? &guess : nullptr;
  }
};

using PendingBox = BoxState<Box, int>;

// Its list is one heap block, for the memory account (heldBytes of the table); what it holds
// besides (index, cubes) it charges itself.
template <class SSR, class T>
OwnedHeap ownedHeap(const BoxState<SSR, T>& s) {
  return {1, s.list.capacity() * sizeof(int)};
}

// Boxes taken from the table together: as many as boxes were split so far, from 8 to 32. Not the
// thread count: which boxes are resumed together, and against which keys, decides the order of
// the splits and so the lines and the transform found among equals. Each resumed search stops at
// the key of the box after the batch, so a box of the batch may be split that the one-box loop
// would have dropped once the best had risen: few while the best is still rising (the first
// splits), and a batch of 32 keeps 15 threads busy once many boxes wait with close keys.
constexpr std::size_t kFirstBoxBatch = 8;
constexpr std::size_t kBoxBatch = 32;
// The rotation cubes that waiting boxes keep, in bytes, at most about: half of the call's memory
// limit, this without one. Beyond it, the boxes of lowest key (the last to come up, if ever) let
// their cubes go until half of it is left, and search anew from the quality they had reached if
// they do come up (an exact restart): the memory stays bounded. Restarts are dear: a 200-point
// search that kept 1 GiB took 78 s, and 24 s with the 3.6 GiB it needed.
constexpr long long kKeptCubeBytes = 1024ll << 20;
long long keptCubeBytes(const SearchControl* control) {
  return control != nullptr && control->memoryLimit() > 0
             ? static_cast<long long>(control->memoryLimit() / 2)
             : kKeptCubeBytes;
}

// Lets the cubes of the waiting boxes of lowest key go, up to the highest key, until `cubeBytes`
// is at most `target`. Only the order of the keys decides which, so it does not depend on threads.
// Millions of small blocks: they are freed on all threads (serially this took a fifth of the
// time of a 200-point search).
template <class Table>
void forgetLowest(Table& table, int best, const std::atomic<long long>& cubeBytes, long long target,
                  int threads) {
  std::vector<PendingBox*> chosen;
  long long left = cubeBytes.load();
  // Every queued key is at least the best.
  if (left > target) {
    table.visitAscending(best, table.topKey(), [&](PendingBox& B) {
      if (B.search && B.heldCubes != 0) {
        chosen.push_back(&B);
        left -= static_cast<long long>(B.heldCubes);
      }
      return left > target;
    });
  }
  parallel::forEach(parallel::releaseThreads(threads), chosen.size(), [&](std::size_t i) {
    chosen[i]->search->forget();
    chosen[i]->hold(true);
  });
}

// The outer search of both variants. Lists: boxes keep the points of X still able to match and
// their rotation searches index only those.
//
// Rounds: the boxes of highest key are taken (a batch, see kBoxBatch), and the searches of those
// not yet known to hold the highest bound are resumed in parallel against the key of the next box.
// Then, in the order taken, a box is dropped when nothing in it beats the best, queued again when
// its key fell below the next, and split when its witness reaches the next key and beats the best
// (its exact bound is then at least every other box's). Every box whose exact bound beats the
// optimum is split in any order, so the quality is the optimum; the order depends on the batch
// sizes alone.
// The engine's policy of the outer search (reg/search/best_first.h).
template <bool Lists>
class BoxSearch : public PolicyDefaults {
 public:
  using State = PendingBox;
  using Table = StatePriorityHashtable<Box, int, BoxState>;
  using Engine = BestFirst<Box, BoxSearch>;
  static constexpr int kBranch = 8;

  struct Setup {
    const Matrix3X& X;
    const Matrix3X& Y;
    double th;
    int gap;
    RotationSearchFn rotationSearch;
    Transform3& result;
    bool useLocal;
    SearchStats* stats;
    int threads;
    int buckets;
    bool known;      // the rotation search runs resumable
    bool cubeLists;  // its cubes carry match lists
  };

  BoxSearch(const Setup& setup, int best, LoopControl& control, SearchControl* shared)
      : c_(setup),
        best_(best),
        control_(control),
        shared_(shared),
        keptCubes_(keptCubeBytes(shared)) {}

  int quality() const { return best_; }
  bool keepIndexes = true;

  // A new box: its list from the list it lies in, its search started from `guess` at the box's
  // enlarged threshold, against `floor`. Runs on pool threads: C++ heap only, no lines.
  PendingBox open(const Box& R, const std::vector<int>& within, const AxisAngle* guess, int floor) {
    const ControlScope scope(shared_);
    PendingBox s(R, INT_MAX);
    s.control = shared_;
    s.cubeBytes = &cubeBytes_;
    const double tau = c_.th + 0.5 * R.diagonal();
    if (guess != nullptr) {
      s.guess = *guess;
      s.hasGuess = true;
    }
    if (c_.known) {
      s.index.reset(new MCircIndexation<Cube>(shifted(c_.X, R.centre(), s.moved), c_.Y, tau));
      if constexpr (Lists) {
        std::vector<bool> mask(within.size(), false);
        s.index->sweep(within.data(), static_cast<int>(within.size()), mask);
        s.list = detail::survivors(within, mask);
      } else {
        s.index->sweep();
      }
      s.search.reset(new ResumableRotationSearch(c_.cubeLists, floor, c_.buckets));
      s.search->start(*s.index, guess);
      s.hold(true);
      if (!keepIndexes) {
        s.index.reset();
        s.hold(true);
      }
    } else {
      std::vector<double> own;
      AxisAngle r;
      s.exact =
          c_.rotationSearch(shifted(c_.X, R.centre(), own), c_.Y, tau, 0, floor, c_.buckets, r);
      if (s.exact > floor) {
        s.guess = r;
        s.hasGuess = true;
      }
    }
    s.upbnd = s.open();
    return s;
  }

  // The engine's hooks.
  bool finished(const Table&) const { return false; }
  int best() const { return best_; }
  int open(const Table& table) const { return table.topKey(); }
  void stopped(Engine& engine) { detail::noteOpen(c_.stats, engine.table().topKey()); }
  // As many as boxes were split so far, from kFirstBoxBatch to kBoxBatch.
  std::size_t batch(const Table&) const {
    return static_cast<std::size_t>(std::min<unsigned long long>(
        kBoxBatch, std::max<unsigned long long>(kFirstBoxBatch, iteration_)));
  }
  bool admit(int, const std::vector<State>&) const { return true; }

  Next prepare(Engine& engine) {
    const std::vector<PendingBox>& taken = engine.taken();
    const Table& table = engine.table();
    // The first box has the highest key: nothing left beats the best by more than gap.
    roundKey_ = taken.front().upbnd;
    if (detail::withinGap(roundKey_, best_, c_.gap)) {
      detail::noteOpen(c_.stats, roundKey_);
      return Next::End;
    }
    next_ = table.empty() ? INT_MIN : table.topKey();
    high_ = std::max(best_ + 1, next_);
    low_ = next_ > best_ ? next_ - 1 : best_;
    floor_ = best_;
    resumed_.assign(taken.size(), 0);
    for (std::size_t i = 0; i < taken.size(); ++i) {
      const PendingBox& B = taken[i];
      const bool goOn =
          B.search && B.witness() < high_ && !detail::withinGap(B.upbnd, floor_, c_.gap);
      resumed_[i] = goOn ? 1 : 0;
      if (c_.stats != nullptr && resumed_[i]) ++c_.stats->bounded;
    }
    centres_.assign(taken.size(), BoxAnswer{});
    resuming_.reset(new SharedRounds(c_.threads, taken.size()));
    inner_ = resuming_->rounds();
    return Next::Go;
  }

  // A box is split when nothing ended it: its bound beats the best, and its witness beats the
  // best and reaches the next key. The best only rises in apply, so the boxes that pass against
  // the best of the round start are all that can be split there; their centres are searched at
  // once, in the same task as their resumption and against that best (an exact answer,
  // max(best, the centre's optimum), whatever the best is when the box's turn comes).
  bool splits(const PendingBox& B) const {
    return B.upbnd > best_ && B.witness() > best_ && B.witness() >= next_ &&
           !detail::withinGap(B.upbnd, best_, c_.gap);
  }

  void evaluate(std::size_t i, PendingBox& B) {
    const ControlScope scope(shared_);
    if (resumed_[i]) {
      // While it runs, the search charges its table itself.
      if (!B.index) {
        // Swept over the box's list again: the same entries in the same order as when the
        // search started, so that the match lists of its cubes still name the right ones.
        B.index.reset(new MCircIndexation<Cube>(shifted(c_.X, B.region.centre(), B.moved), c_.Y,
                                                c_.th + 0.5 * B.region.diagonal()));
        if constexpr (Lists) {
          std::vector<bool> mask(B.list.size(), false);
          B.index->sweep(B.list.data(), static_cast<int>(B.list.size()), mask);
        } else {
          B.index->sweep();
        }
      }
      B.hold(false);
      B.search->advance(*B.index, floor_, low_, high_, inner_);
      if (!keepIndexes) B.index.reset();
      B.hold(true);
    }
    B.upbnd = std::min(B.upbnd, B.open());
    if (splits(B)) {
      std::vector<double> moved;
      const Matrix3X S = shifted(c_.X, B.region.centre(), moved);
      const RotationQuery query = centreQuery(floor_, B.upbnd, B.firstGuess());
      if constexpr (Lists) {
        std::vector<bool> mask(B.list.size(), false);
        centres_[i] = rsearch_ml(S, c_.Y, c_.th, query, c_.buckets, B.list.data(),
                                 static_cast<int>(B.list.size()), mask, inner_);
      } else {
        centres_[i] = rsearch(S, c_.Y, c_.th, query, c_.buckets, c_.rotationSearch, inner_);
      }
    }
    resuming_->done();
  }
  template <class Body>
  void forEach(std::size_t count, const Body& body) {
    parallel::forEachWithOutput(c_.threads, count, body);
  }

  Next apply(Engine& engine) {
    // A stopped search proves nothing more than the keys the round started from.
    if (control_.stopped()) {
      detail::noteOpen(c_.stats, roundKey_);
      return Next::End;
    }
    Table& table = engine.table();
    std::vector<PendingBox>& taken = engine.taken();
    splitting_.assign(taken.size(), 0);
    for (std::size_t i = 0; i < taken.size(); ++i) {
      PendingBox& B = taken[i];
      if (B.upbnd <= best_) continue;  // nothing in the box beats the best
      if (!splits(B)) {
        table.push(std::move(B));
        continue;
      }
      ++iteration_;
      if (c_.stats != nullptr) ++c_.stats->expanded;

      const Vector3 c = B.region.centre();
      const BoxAnswer& centre = centres_[i];
      const int o = centre.quality;
      // A stopped inner search may have indexed only some points: its count is discarded.
      if (o > best_ && !control_.stopped()) {
        out::Line() << "Updating solution: curbest " << o;
        c_.result = poseOf(centre.rotation, c);
        best_ = o;
        if (c_.useLocal) {
          const RotationSearchFn listFn = &bnb_rsearch_3dof_mcirc_ml;
          best_ =
              refine(c_.X, c_.Y, c_.th, o, B.region, Lists ? listFn : c_.rotationSearch, c_.result);
        }
        table.prune(best_);
      }
      if (iteration_ % 10 == 0) progress(iteration_, B.upbnd, o, table.size());
      if (control_.stopped()) break;

      // A box whose bound the best has reached is kept as it is: when it comes to the top, it ends
      // the search.
      if (detail::withinGap(B.upbnd, best_, c_.gap)) {
        table.push(std::move(B));
        continue;
      }
      B.search.reset();
      B.index.reset();
      B.hold(false);
      splitting_[i] = 1;
    }
    if (control_.stopped()) {
      detail::noteOpen(c_.stats, std::max(roundKey_, best_));
      return Next::End;
    }
    childFloor_ = best_;
    return Next::Go;
  }

  // The children of every box split in this round, bounded in parallel against the best as it
  // is now; they read only their parent, so they do not depend on the thread that bounds them.
  bool expands(std::size_t i, const PendingBox&) const { return splitting_[i] != 0; }
  void bounding(Engine& engine) {
    std::vector<PendingBox>& taken = engine.taken();
    for (std::size_t i = 0; i < taken.size(); ++i) {
      if (!splitting_[i]) continue;
      // A box too thin to divide is dropped unresolved (split writes its warning): its bound
      // stays open, or the search would call a quality optimal that the box may still beat.
      if (engine.childCount(i) == 0) unsplit_ = std::max(unsplit_, taken[i].upbnd);
      taken[i].firstGuess();
    }
  }
  std::optional<PendingBox> child(const Box& R, const PendingBox& parent) {
    return open(R, parent.list, parent.hasGuess ? &parent.guess : nullptr, childFloor_);
  }
  Next adopt(Engine& engine) {
    // The parents' keys cover the children whose bounds a stop cut short.
    if (control_.stopped()) {
      detail::noteOpen(c_.stats, std::max(roundKey_, best_));
      return Next::End;
    }
    std::vector<std::optional<PendingBox>>& made = engine.made();
    for (std::size_t k = 0; k < made.size(); ++k) {
      PendingBox& child = *made[k];
      if (c_.stats != nullptr) ++c_.stats->bounded;
      // A child's translations lie in its parent's, so its bound never exceeds the parent's.
      child.upbnd = std::min(child.upbnd, engine.taken()[engine.parentOf(k)].upbnd);
      if (child.upbnd < best_) made[k].reset();
    }
    return Next::Go;
  }
  Next afterRound(Engine& engine) {
    if (cubeBytes_.load() > keptCubes_) {
      forgetLowest(engine.table(), best_, cubeBytes_, keptCubes_ / 2, c_.threads);
    }
    return Next::Go;
  }

  int unsplit() const { return unsplit_; }

 private:
  Setup c_;
  int best_;
  LoopControl& control_;
  SearchControl* shared_;
  std::atomic<long long> cubeBytes_{0};
  long long keptCubes_;
  unsigned long long iteration_ = 0;
  int roundKey_ = 0, next_ = INT_MIN, high_ = 0, low_ = 0, floor_ = 0, childFloor_ = 0;
  int unsplit_ = INT_MIN;  // the highest bound of the boxes too thin to divide
  std::vector<char> resumed_, splitting_;
  std::vector<BoxAnswer> centres_;
  std::unique_ptr<SharedRounds> resuming_;
  ParallelFor inner_;
};

// The outer search of both variants. Lists: boxes keep the points of X still able to match and
// their rotation searches index only those.
//
// Rounds: the boxes of highest key are taken (a batch, see kBoxBatch), and the searches of those
// not yet known to hold the highest bound are resumed in parallel against the key of the next box.
// Then, in the order taken, a box is dropped when nothing in it beats the best, queued again when
// its key fell below the next, and split when its witness reaches the next key and beats the best
// (its exact bound is then at least every other box's). Every box whose exact bound beats the
// optimum is split in any order, so the quality is the optimum; the order depends on the batch
// sizes alone.
template <bool Lists>
int nested_search(const Matrix3X& X, const Matrix3X& Y, double th, int gap, int lwbnd, Box& region,
                  RotationSearchFn rotationSearch, Transform3& result, bool useLocal,
                  SearchStats* stats, int threads) {
  gap = exactAtLeast(gap);
  const int n = static_cast<int>(X.n);
  const int buckets = bucketHint(n);
  const RotationSearchFn plainFn = &bnb_rsearch_3dof_mcirc;
  const RotationSearchFn listFn = &bnb_rsearch_3dof_mcirc_ml;
  // Searches of known kind run resumable; any other function runs as given, to the end.
  const bool known = Lists || rotationSearch == plainFn || rotationSearch == listFn;
  const bool cubeLists = Lists || rotationSearch == listFn;
  // The inner searches answer to the same control (on worker threads through their scope): once
  // it stops one, what that search returns is only the best it had found, no bound, and this loop
  // ends too. Waiting boxes hold their indexes and tables on the account.
  LoopControl control(stats);
  SearchControl* const shared = controlOf(stats);
  using Search = BoxSearch<Lists>;
  Search search(
      {X, Y, th, gap, rotationSearch, result, useLocal, stats, threads, buckets, known, cubeLists},
      lwbnd, control, shared);

  std::vector<int> all;
  if constexpr (Lists) {
    all.resize(static_cast<std::size_t>(n > 0 ? n : 0));
    for (int i = 0; i < n; ++i) all[static_cast<std::size_t>(i)] = i;
  }
  PendingBox root = search.open(region, all, nullptr, lwbnd);
  all = {};
  // Under a memory limit tight for the indexes (the root's, the largest, above a hundredth of it),
  // a box lets its index go while it waits and sweeps it again when it is resumed: an index is a
  // large block, charged at once, and many of them would reach the limit in steps too coarse to
  // stop near it. Else the indexes are kept (rebuilding them costs about a third of the time).
  if (shared != nullptr && shared->memoryLimit() > 0 && root.index &&
      root.index->bytes() > shared->memoryLimit() / 100) {
    search.keepIndexes = false;
    root.index.reset();
    root.hold(true);
  }
  if (stats != nullptr) ++stats->bounded;
  if (control.stopped()) {
    detail::noteOpen(stats, n);
    return lwbnd;
  }
  if (detail::withinGap(root.upbnd, lwbnd, gap)) {
    detail::noteOpen(stats, root.upbnd);
    return lwbnd;
  }

  BestFirst<Box, Search> engine(buckets);
  engine.table().push(std::move(root));
  engine.run(search, control);
  // Waiting boxes hold millions of small blocks: freeing them takes a while, shared out as the
  // search was, a box to a task (a search stopped by a budget is to return promptly).
  engine.table().clear(parallel::releaseThreads(threads), 1);
  const int best = search.quality();
  const int unsplit = search.unsplit();
  if (unsplit > best && (stats == nullptr || stats->openBound < unsplit)) {
    detail::noteOpen(stats, unsplit);
  }
  return best;
}

}  // namespace

int nestedbnb_search_6dof_mcirc(const Matrix3X& X, const Matrix3X& Y, double th, int gap, int lwbnd,
                                Box& region, RotationSearchFn rotationSearch, Transform3& result,
                                bool useLocal, SearchStats* stats, int threads) {
  return nested_search<false>(X, Y, th, gap, lwbnd, region, rotationSearch, result, useLocal, stats,
                              threads);
}

int nestedbnb_search_6dof_mcirc_ml(const Matrix3X& X, const Matrix3X& Y, double th, int gap,
                                   int lwbnd, Box& region, Transform3& result, bool useLocal,
                                   SearchStats* stats, int threads) {
  return nested_search<true>(X, Y, th, gap, lwbnd, region, &bnb_rsearch_3dof_mcirc_ml, result,
                             useLocal, stats, threads);
}

}  // namespace reg::search
