#include "reg/registration/imp_posefit.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <functional>
#include <memory>
#include <vector>

#include "reg/core/output.h"
#include "reg/core/parallel.h"
#include "reg/registration/bounded_rsearch.h"
#include "reg/registration/imp_spinfit.h"
#include "reg/registration/local_search_6dof.h"
#include "reg/rotation/mcirc_indexation.h"
#include "reg/rotation/rotation_region.h"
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
  SSR region;
  T upbnd;
  std::vector<int> list;  // with match lists: the points of X still able to match in the box
  std::unique_ptr<ResumableRotationSearch> search;  // null for a rotation search given as is
  int exact = INT_MIN;                              // its answer then
  AxisAngle guess;  // the rotation that achieved the parent's witness, or this box's
  bool hasGuess = false;
  // The evaluator of the search (X moved by the centre, at the enlarged threshold), kept while
  // the box waits: rebuilding it for every resumption cost a third of the time.
  std::vector<double> moved;
  std::unique_ptr<MCircIndexation<Cube>> index;

  BoxState(const SSR& r, T ub) : region(r), upbnd(ub) {}
  ~BoxState() { hold(false); }
  BoxState(const BoxState&) = delete;
  BoxState& operator=(const BoxState&) = delete;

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

// Heap bytes of a queued box besides what it holds on the account itself (see heldBytes of the
// table).
template <class SSR, class T>
std::size_t heldBytes(const BoxState<SSR, T>& s) {
  return sizeof(BoxState<SSR, T>) + 2 * sizeof(void*) + 3 * 16 + s.list.capacity() * sizeof(int);
}

// The entries of `list` whose mask bit is set, in order.
std::vector<int> survivors(const std::vector<int>& list, const std::vector<bool>& mask) {
  std::vector<int> kept;
  for (std::size_t p = 0; p < list.size(); ++p) {
    if (mask[p]) kept.push_back(list[p]);
  }
  return kept;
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
  for (int key = best; key < static_cast<int>(table.topKey) && left > target; ++key) {
    const auto it = table.table.find(key);
    if (it == table.table.end()) continue;
    auto* node = it->second->head;
    for (int i = 0; i < it->second->size && left > target; ++i, node = node->next) {
      PendingBox& B = *node->state;
      if (!B.search || B.heldCubes == 0) continue;
      chosen.push_back(&B);
      left -= static_cast<long long>(B.heldCubes);
    }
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
  int best = lwbnd;
  // The inner searches answer to the same control (on worker threads through their scope): once
  // it stops one, what that search returns is only the best it had found, no bound, and this loop
  // ends too. Waiting boxes hold their indexes and tables on the account.
  LoopControl control(stats);
  SearchControl* const shared = controlOf(stats);
  std::atomic<long long> cubeBytes{0};
  const long long keptCubes = keptCubeBytes(shared);
  // Under a memory limit tight for the indexes (the root's, the largest, above a hundredth of it),
  // a box lets its index go while it waits and sweeps it again when it is resumed: an index is a
  // large block, charged at once, and many of them would reach the limit in steps too coarse to
  // stop near it. Else the indexes are kept (rebuilding them costs about a third of the time).
  bool keepIndexes = true;

  // A new box: its list from the list it lies in, its search started from `guess` at the box's
  // enlarged threshold, against `floor`. Runs on pool threads: C++ heap only, no lines.
  const auto open = [&](const Box& R, const std::vector<int>& within, const AxisAngle* guess,
                        int floor, std::unique_ptr<PendingBox>& out) {
    const ControlScope scope(shared);
    std::unique_ptr<PendingBox> s(new PendingBox(R, INT_MAX));
    s->control = shared;
    s->cubeBytes = &cubeBytes;
    const double tau = th + 0.5 * R.diagonal();
    if (guess != nullptr) {
      s->guess = *guess;
      s->hasGuess = true;
    }
    if (known) {
      s->index.reset(new MCircIndexation<Cube>(shifted(X, R.centre(), s->moved), Y, tau));
      if constexpr (Lists) {
        std::vector<bool> mask(within.size(), false);
        s->index->sweep(within.data(), static_cast<int>(within.size()), mask);
        s->list = survivors(within, mask);
      } else {
        s->index->sweep();
      }
      s->search.reset(new ResumableRotationSearch(cubeLists, floor, buckets));
      s->search->start(*s->index, guess);
      s->hold(true);
      if (!keepIndexes) {
        s->index.reset();
        s->hold(true);
      }
    } else {
      std::vector<double> own;
      AxisAngle r;
      s->exact = rotationSearch(shifted(X, R.centre(), own), Y, tau, 0, floor, buckets, r);
      if (s->exact > floor) {
        s->guess = r;
        s->hasGuess = true;
      }
    }
    s->upbnd = s->open();
    out = std::move(s);
  };

  std::vector<int> all;
  if constexpr (Lists) {
    all.resize(static_cast<std::size_t>(n > 0 ? n : 0));
    for (int i = 0; i < n; ++i) all[static_cast<std::size_t>(i)] = i;
  }
  std::unique_ptr<PendingBox> root;
  open(region, all, nullptr, best, root);
  all = {};
  if (shared != nullptr && shared->memoryLimit() > 0 && root->index &&
      root->index->bytes() > shared->memoryLimit() / 100) {
    keepIndexes = false;
    root->index.reset();
    root->hold(true);
  }
  if (stats != nullptr) ++stats->bounded;
  if (control.stopped()) {
    detail::noteOpen(stats, n);
    return best;
  }
  if (detail::withinGap(root->upbnd, best, gap)) {
    detail::noteOpen(stats, root->upbnd);
    return best;
  }

  StatePriorityHashtable<Box, int, BoxState> table(buckets);
  table.push(root.release());
  std::vector<std::unique_ptr<PendingBox>> taken, splitting, made;
  std::vector<detail::Children<Box, 8>> children;
  std::vector<std::size_t> parentOf, slotOf;
  std::vector<char> resumed;
  std::vector<const AxisAngle*> guesses;
  std::vector<BoxAnswer> centres;
  unsigned long long iteration = 0;
  int unsplit = INT_MIN;  // the highest bound of the boxes too thin to divide
  while (!table.empty()) {
    if (control.stop(table.bytes(), best, static_cast<int>(table.topKey))) {
      detail::noteOpen(stats, static_cast<int>(table.topKey));
      break;
    }
    taken.clear();
    const std::size_t batch = static_cast<std::size_t>(std::min<unsigned long long>(
        kBoxBatch, std::max<unsigned long long>(kFirstBoxBatch, iteration)));
    while (taken.size() < batch && !table.empty()) taken.emplace_back(table.pop());
    // The first box has the highest key: nothing left beats the best by more than gap.
    const int roundKey = taken.front()->upbnd;
    if (detail::withinGap(roundKey, best, gap)) {
      detail::noteOpen(stats, roundKey);
      break;
    }
    const int next = table.empty() ? INT_MIN : static_cast<int>(table.topKey);
    const int high = std::max(best + 1, next);
    const int low = next > best ? next - 1 : best;
    const int floor = best;
    resumed.assign(taken.size(), 0);
    for (std::size_t i = 0; i < taken.size(); ++i) {
      const PendingBox& B = *taken[i];
      const bool goOn = B.search && B.witness() < high && !detail::withinGap(B.upbnd, floor, gap);
      resumed[i] = goOn ? 1 : 0;
      if (stats != nullptr && resumed[i]) ++stats->bounded;
    }
    // A box is split when nothing ended it: its bound beats the best, and its witness beats the
    // best and reaches the next key. The best only rises in the loop after this one, so the boxes
    // that pass against the best of the round start are all that can be split there; their
    // centres are searched at once, in the same task as their resumption and against that best
    // (an exact answer, max(best, the centre's optimum), whatever the best is when the box's
    // turn comes).
    const auto splits = [&](const PendingBox& B) {
      return B.upbnd > best && B.witness() > best && B.witness() >= next &&
             !detail::withinGap(B.upbnd, best, gap);
    };
    centres.assign(taken.size(), BoxAnswer{});
    SharedRounds resuming(threads, taken.size());
    const ParallelFor inner = resuming.rounds();
    parallel::forEachWithOutput(threads, taken.size(), [&](std::size_t i) {
      const ControlScope scope(shared);
      PendingBox& B = *taken[i];
      if (resumed[i]) {
        // While it runs, the search charges its table itself.
        if (!B.index) {
          // Swept over the box's list again: the same entries in the same order as when the
          // search started, so that the match lists of its cubes still name the right ones.
          B.index.reset(new MCircIndexation<Cube>(shifted(X, B.region.centre(), B.moved), Y,
                                                  th + 0.5 * B.region.diagonal()));
          if constexpr (Lists) {
            std::vector<bool> mask(B.list.size(), false);
            B.index->sweep(B.list.data(), static_cast<int>(B.list.size()), mask);
          } else {
            B.index->sweep();
          }
        }
        B.hold(false);
        B.search->advance(*B.index, floor, low, high, inner);
        if (!keepIndexes) B.index.reset();
        B.hold(true);
      }
      B.upbnd = std::min(B.upbnd, B.open());
      if (splits(B)) {
        std::vector<double> moved;
        const Matrix3X S = shifted(X, B.region.centre(), moved);
        const RotationQuery query = centreQuery(floor, B.upbnd, B.firstGuess());
        if constexpr (Lists) {
          std::vector<bool> mask(B.list.size(), false);
          centres[i] = rsearch_ml(S, Y, th, query, buckets, B.list.data(),
                                  static_cast<int>(B.list.size()), mask, inner);
        } else {
          centres[i] = rsearch(S, Y, th, query, buckets, rotationSearch, inner);
        }
      }
      resuming.done();
    });
    // A stopped search proves nothing more than the keys the round started from.
    if (control.stopped()) {
      detail::noteOpen(stats, roundKey);
      break;
    }

    splitting.clear();
    for (std::size_t i = 0; i < taken.size(); ++i) {
      std::unique_ptr<PendingBox>& B = taken[i];
      if (B->upbnd <= best) continue;  // nothing in the box beats the best
      if (!splits(*B)) {
        table.push(B.release());
        continue;
      }
      ++iteration;
      if (stats != nullptr) ++stats->expanded;

      const Vector3 c = B->region.centre();
      const BoxAnswer& centre = centres[i];
      const int o = centre.quality;
      // A stopped inner search may have indexed only some points: its count is discarded.
      if (o > best && !control.stopped()) {
        out::Line() << "Updating solution: curbest " << o;
        result = poseOf(centre.rotation, c);
        best = o;
        if (useLocal) {
          best = refine(X, Y, th, o, B->region, Lists ? listFn : rotationSearch, result);
        }
        table.prune(best);
      }
      if (iteration % 10 == 0) progress(iteration, B->upbnd, o, table.size);
      if (control.stopped()) break;

      // A box whose bound the best has reached is kept as it is: when it comes to the top, it ends
      // the search.
      if (detail::withinGap(B->upbnd, best, gap)) {
        table.push(B.release());
        continue;
      }
      B->search.reset();
      B->index.reset();
      B->hold(false);
      splitting.push_back(std::move(B));
    }
    if (control.stopped()) {
      detail::noteOpen(stats, std::max(roundKey, best));
      break;
    }

    // The children of every box split in this round, bounded in parallel against the best as it
    // is now; they read only their parent, so they do not depend on the thread that bounds them.
    // A box too thin to divide is dropped here (split writes its warning).
    children.clear();
    children.resize(splitting.size());
    parentOf.clear();
    slotOf.clear();
    guesses.clear();
    for (std::size_t i = 0; i < splitting.size(); ++i) {
      children[i].count = split(splitting[i]->region, children[i].slots.data());
      // A box too thin to divide is dropped unresolved: its bound stays open, or the search
      // would call a quality optimal that the box may still beat.
      if (children[i].count == 0) unsplit = std::max(unsplit, splitting[i]->upbnd);
      guesses.push_back(splitting[i]->firstGuess());
      for (int j = 0; j < children[i].count; ++j) {
        parentOf.push_back(i);
        slotOf.push_back(static_cast<std::size_t>(j));
      }
    }
    made.clear();
    made.resize(parentOf.size());
    const int childFloor = best;
    parallel::forEachWithOutput(threads, made.size(), [&](std::size_t k) {
      const std::size_t i = parentOf[k];
      open(*children[i].slots[slotOf[k]], splitting[i]->list, guesses[i], childFloor, made[k]);
    });
    // The parents' keys cover the children whose bounds a stop cut short.
    if (control.stopped()) {
      detail::noteOpen(stats, std::max(roundKey, best));
      break;
    }
    for (std::size_t k = 0; k < made.size(); ++k) {
      std::unique_ptr<PendingBox>& child = made[k];
      if (stats != nullptr) ++stats->bounded;
      // A child's translations lie in its parent's, so its bound never exceeds the parent's.
      child->upbnd = std::min(child->upbnd, splitting[parentOf[k]]->upbnd);
      if (child->upbnd >= best) {
        table.push(child.release());
      }
    }
    if (cubeBytes.load() > keptCubes) forgetLowest(table, best, cubeBytes, keptCubes / 2, threads);
    children.clear();
  }
  // Waiting boxes hold millions of small blocks: freeing them takes a while, shared out as the
  // search was, a box to a task (a search stopped by a budget is to return promptly).
  table.clear(parallel::releaseThreads(threads), 1);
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
