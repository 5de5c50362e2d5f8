#include "registration/imp_posefit.h"

#include <algorithm>
#include <climits>
#include <functional>
#include <memory>
#include <vector>

#include "core/output.h"
#include "core/parallel.h"
#include "registration/bounded_rsearch.h"
#include "registration/imp_spinfit.h"
#include "registration/local_search_6dof.h"
#include "rotation/mcirc_indexation.h"
#include "rotation/rotation_region.h"
#include "search/bnb_search.h"
#include "search/control.h"
#include "search/state_priority_hashtable.h"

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

// The rounds of every rotation search share the pool with the children of the split that runs
// them (nested loops: idle threads help wherever work is open).
ParallelFor onThreads(int threads) {
  return [threads](std::size_t count, const std::function<void(std::size_t)>& body) {
    parallel::forEach(threads, count, body);
  };
}

// A translation box awaiting examination, with the rotation that achieved its bound: the first
// guess of the rotation searches of its centre and of its children.
template <class SSR, class T>
struct BoxState : SearchState<SSR, T> {
  using SearchState<SSR, T>::SearchState;
  AxisAngle guess;
  int witness = INT_MIN;  // a rotation quality reached at the box's enlarged threshold
};

template <class SSR, class T>
struct BoxStateML : SearchStateML<SSR, T> {
  using SearchStateML<SSR, T>::SearchStateML;
  AxisAngle guess;
  int witness = INT_MIN;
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

// The entries of `list` whose mask bit is set, in order.
std::unique_ptr<int[]> survivors(const int* list, int count, const std::vector<bool>& mask,
                                 int& kept) {
  kept = 0;
  for (int p = 0; p < count; ++p) kept += mask[p] ? 1 : 0;
  std::unique_ptr<int[]> out(new int[kept > 0 ? kept : 1]);
  kept = 0;
  for (int p = 0; p < count; ++p) {
    if (mask[p]) out[kept++] = list[p];
  }
  return out;
}

// The bound of one child box, computed apart from its siblings: every child of a split reads only
// the parent's state and the best quality as it was when the parent was split, so the bounds do
// not depend on the order (or the thread) in which they are computed.
struct ChildBound {
  BoxAnswer answer;
  std::unique_ptr<int[]> list;
  int kept = 0;
};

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

// Bounding a box asks a decision, not for a number. The outer search only ever compares a box's
// bound with the best quality: it splits a box whose bound beats the best, drops one whose bound
// does not. So the rotation search of a box at its enlarged threshold stops at the first rotation
// that beats the best (a witness), and the box is queued under an upper bound that the search
// leaves open (never above its parent's). When the best has grown past a box's witness by the
// time the box comes up, the question is asked again before the box is split; a box is therefore
// split exactly when its exact bound beats the best, as in a search with exact bounds, only the
// order among boxes that are split anyway may differ.
RotationQuery decision(int best, int parentBound, int parentWitness, const AxisAngle* guess) {
  RotationQuery q;
  q.lwbnd = best;
  q.target = std::min(std::max(best < INT_MAX ? best + 1 : best, parentWitness), parentBound);
  q.seed = guess;
  return q;
}

// The box's key: an upper bound of every transform in it.
int keyOf(const BoxAnswer& a, int parentBound) {
  return std::min(a.open, parentBound);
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

}  // namespace

int nestedbnb_search_6dof_mcirc(const Matrix3X& X, const Matrix3X& Y, double th, int gap, int lwbnd,
                                Box& region, RotationSearchFn rotationSearch, Transform3& result,
                                bool useLocal, SearchStats* stats, int threads) {
  using State = BoxState<Box, int>;
  gap = exactAtLeast(gap);
  const ParallelFor pool = onThreads(threads);
  const int buckets = bucketHint(static_cast<int>(X.n));
  std::vector<double> buffer;
  int best = lwbnd;
  // The rotation search of X moved by t at threshold tau.
  auto evaluate = [&](const Vector3& t, double tau, const RotationQuery& query) {
    return rsearch(shifted(X, t, buffer), Y, tau, query, buckets, rotationSearch, pool);
  };

  // The inner searches answer to the same control (on worker threads through their scope): once
  // it stops one, what that search returns is only the best it had found, no bound, and this loop
  // ends too.
  LoopControl control(stats);
  SearchControl* const shared = controlOf(stats);
  const BoxAnswer root = evaluate(region.centre(), th + 0.5 * region.diagonal(),
                                  decision(best, INT_MAX, INT_MAX, nullptr));
  if (stats != nullptr) ++stats->bounded;
  if (control.stopped()) {
    detail::noteOpen(stats, static_cast<int>(X.n));
    return best;
  }
  const int rootKey = keyOf(root, INT_MAX);
  if (detail::withinGap(rootKey, best, gap)) {
    detail::noteOpen(stats, rootKey);
    return best;
  }

  StatePriorityHashtable<Box, int, BoxState> table(buckets);
  detail::Children<Box, 8> children;
  {
    std::unique_ptr<State> first(new State(region, rootKey));
    first->guess = root.rotation;
    first->witness = root.quality;
    table.push(first.release());
  }

  unsigned long long iteration = 0;
  while (!table.empty()) {
    if (control.stop(table.bytes(), best, static_cast<int>(table.topKey))) {
      detail::noteOpen(stats, static_cast<int>(table.topKey));
      break;
    }
    std::unique_ptr<State> B(table.pop());
    if (!detail::withinGap(B->upbnd, best, gap) && B->witness <= best) {
      // The best has caught up with the box's witness: ask again before splitting it.
      const BoxAnswer again = evaluate(B->region.centre(), th + 0.5 * B->region.diagonal(),
                                       decision(best, B->upbnd, B->witness, &B->guess));
      if (stats != nullptr) ++stats->bounded;
      if (control.stopped()) {
        detail::noteOpen(stats, B->upbnd);
        break;
      }
      if (again.quality <= best) continue;  // nothing in the box beats the best
      B->upbnd = keyOf(again, B->upbnd);
      B->witness = again.quality;
      B->guess = again.rotation;
      if (!table.empty() && B->upbnd < static_cast<int>(table.topKey)) {
        table.push(B.release());
        continue;
      }
    }
    ++iteration;
    if (stats != nullptr) ++stats->expanded;

    const Vector3 c = B->region.centre();
    const BoxAnswer centre = evaluate(c, th, centreQuery(best, B->upbnd, &B->guess));
    const int o = centre.quality;
    // A stopped inner search may have indexed only some points: its count is discarded.
    if (o > best && !control.stopped()) {
      out::Line() << "Updating solution: curbest " << o;
      result = poseOf(centre.rotation, c);
      best = o;
      if (useLocal) best = refine(X, Y, th, o, B->region, rotationSearch, result);
    }

    if (iteration % 10 == 0) progress(iteration, B->upbnd, o, table.size);

    // Children whose bound equals the best stay queued; the first of them to reach the top ends
    // the search here.
    if (detail::withinGap(B->upbnd, best, gap)) {
      detail::noteOpen(stats, B->upbnd);
      break;
    }
    if (control.stopped()) {
      detail::noteOpen(stats, B->upbnd);
      break;
    }

    // A child's translations lie in its parent's, so its bound never exceeds the parent's.
    const int parentBound = B->upbnd;
    const RotationQuery childQuery = decision(best, parentBound, B->witness, &B->guess);
    children.count = split(B->region, children.slots.data());
    std::vector<BoxAnswer> bounds(static_cast<std::size_t>(children.count));
    parallel::forEachWithOutput(threads, bounds.size(), [&](std::size_t j) {
      const ControlScope scope(shared);
      const Box& C = *children.slots[j];
      std::vector<double> own;
      bounds[j] = rsearch(shifted(X, C.centre(), own), Y, th + 0.5 * C.diagonal(), childQuery,
                          buckets, rotationSearch, pool);
    });
    B.reset();
    // The parent's bound covers the children whose bounds a stop cut short.
    if (control.stopped()) {
      detail::noteOpen(stats, parentBound);
      break;
    }
    for (int j = 0; j < children.count; ++j) {
      const BoxAnswer& cb = bounds[static_cast<std::size_t>(j)];
      if (stats != nullptr) ++stats->bounded;
      const int key = keyOf(cb, parentBound);
      if (key >= best) {
        std::unique_ptr<State> s(new State(*children.slots[j], key));
        s->guess = cb.rotation;
        s->witness = cb.quality;
        table.push(s.release());
      }
    }
    children.clear();
  }
  return best;
}

int nestedbnb_search_6dof_mcirc_ml(const Matrix3X& X, const Matrix3X& Y, double th, int gap,
                                   int lwbnd, Box& region, Transform3& result, bool useLocal,
                                   SearchStats* stats, int threads) {
  using State = BoxStateML<Box, int>;
  gap = exactAtLeast(gap);
  const ParallelFor pool = onThreads(threads);
  const int n = static_cast<int>(X.n);
  const int buckets = bucketHint(n);
  StatePriorityHashtable<Box, int, BoxStateML> table(buckets);

  std::unique_ptr<int[]> full(new int[n > 0 ? n : 1]);
  for (int i = 0; i < n; ++i) full[i] = i;
  std::vector<bool> mask(static_cast<std::size_t>(n > 0 ? n : 0), false);
  std::vector<double> buffer;
  LoopControl control(stats);
  SearchControl* const shared = controlOf(stats);

  const BoxAnswer root =
      rsearch_ml(shifted(X, region.centre(), buffer), Y, th + 0.5 * region.diagonal(),
                 decision(lwbnd, INT_MAX, INT_MAX, nullptr), buckets, full.get(), n, mask, pool);
  if (stats != nullptr) ++stats->bounded;
  if (control.stopped()) {
    detail::noteOpen(stats, n);
    return lwbnd;
  }
  const int rootKey = keyOf(root, INT_MAX);
  if (detail::withinGap(rootKey, lwbnd, gap)) {
    detail::noteOpen(stats, rootKey);
    return lwbnd;
  }

  {
    int kept = 0;
    std::unique_ptr<int[]> rootList = survivors(full.get(), n, mask, kept);
    full.reset();
    State* s = detail::makeListState<State>(region, rootKey, rootList, kept);
    s->guess = root.rotation;
    s->witness = root.quality;
    table.push(s);
  }
  detail::Children<Box, 8> children;
  std::vector<ChildBound> bounds;
  int best = lwbnd;

  unsigned long long iteration = 0;
  while (!table.empty()) {
    if (control.stop(table.bytes(), best, static_cast<int>(table.topKey))) {
      detail::noteOpen(stats, static_cast<int>(table.topKey));
      break;
    }
    std::unique_ptr<State> P(table.pop());
    const Vector3 c = P->region.centre();
    if (!detail::withinGap(P->upbnd, best, gap) && P->witness <= best) {
      // The best has caught up with the box's witness: ask again before splitting it.
      const BoxAnswer again = rsearch_ml(shifted(X, c, buffer), Y, th + 0.5 * P->region.diagonal(),
                                         decision(best, P->upbnd, P->witness, &P->guess), buckets,
                                         P->matchList, P->matchCount, mask, pool);
      if (stats != nullptr) ++stats->bounded;
      if (control.stopped()) {
        detail::noteOpen(stats, P->upbnd);
        break;
      }
      if (again.quality <= best) continue;  // nothing in the box beats the best
      P->upbnd = keyOf(again, P->upbnd);
      P->witness = again.quality;
      P->guess = again.rotation;
      if (!table.empty() && P->upbnd < static_cast<int>(table.topKey)) {
        table.push(P.release());
        continue;
      }
    }
    ++iteration;
    if (stats != nullptr) ++stats->expanded;

    const BoxAnswer centre =
        rsearch_ml(shifted(X, c, buffer), Y, th, centreQuery(best, P->upbnd, &P->guess), buckets,
                   P->matchList, P->matchCount, mask, pool);
    const int o = centre.quality;
    // A stopped inner search may have indexed only some points: its count is discarded.
    if (o > best && !control.stopped()) {
      out::Line() << "Updating solution: curbest " << o;
      result = poseOf(centre.rotation, c);
      best = o;
      if (useLocal) {
        best = refine(X, Y, th, o, P->region, &bnb_rsearch_3dof_mcirc_ml, result);
      }
      table.prune(best);
    }

    if (iteration % 10 == 0) progress(iteration, P->upbnd, o, table.size);

    if (detail::withinGap(P->upbnd, best, gap)) {
      detail::noteOpen(stats, P->upbnd);
      break;
    }
    if (control.stopped()) {
      detail::noteOpen(stats, P->upbnd);
      break;
    }

    // A box too thin to divide is dropped here (split writes its warning).
    children.count = split(P->region, children.slots.data());
    bounds.clear();
    bounds.resize(static_cast<std::size_t>(children.count));
    const int parentBound = P->upbnd;
    const RotationQuery childQuery = decision(best, parentBound, P->witness, &P->guess);
    parallel::forEachWithOutput(threads, bounds.size(), [&](std::size_t j) {
      const ControlScope scope(shared);
      const Box& C = *children.slots[j];
      ChildBound& b = bounds[j];
      std::vector<double> own;
      std::vector<bool> childMask(static_cast<std::size_t>(P->matchCount), false);
      b.answer = rsearch_ml(shifted(X, C.centre(), own), Y, th + 0.5 * C.diagonal(), childQuery,
                            buckets, P->matchList, P->matchCount, childMask, pool);
      if (keyOf(b.answer, parentBound) >= best) {
        b.list = survivors(P->matchList, P->matchCount, childMask, b.kept);
      }
    });
    // The parent's bound covers the children whose bounds a stop cut short.
    if (control.stopped()) {
      detail::noteOpen(stats, parentBound);
      break;
    }
    for (int j = 0; j < children.count; ++j) {
      ChildBound& b = bounds[static_cast<std::size_t>(j)];
      if (stats != nullptr) ++stats->bounded;
      const int key = keyOf(b.answer, parentBound);
      if (key >= best) {
        State* s = detail::makeListState<State>(*children.slots[j], key, b.list, b.kept);
        s->guess = b.answer.rotation;
        s->witness = b.answer.quality;
        table.push(s);
      }
    }
    children.clear();
    // P goes only now: its children read its list.
  }
  return best;
}

}  // namespace reg::search
