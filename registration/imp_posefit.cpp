#include "registration/imp_posefit.h"

#include <memory>
#include <vector>

#include "core/output.h"
#include "registration/imp_spinfit.h"
#include "registration/local_search_6dof.h"
#include "rotation/mcirc_indexation.h"
#include "rotation/rotation_region.h"
#include "search/bnb_search.h"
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

// S = X + t, column by column.
void shift(const Matrix3X& X, const Vector3& t, OwnedMatrix3X& S) {
  for (std::size_t i = 0; i < X.n; ++i) {
    const double* x = X.col(i);
    double* s = S.col(i);
    s[0] = x[0] + t.x;
    s[1] = x[1] + t.y;
    s[2] = x[2] + t.z;
  }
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

// A rotation search over the listed points of X only, with a local evaluator; `mask` receives
// which list positions the sweep indexed (a point without any norm-compatible partner cannot
// match at this threshold and translation). `indexed` receives their number.
int rsearch_ml(const Matrix3X& X, const Matrix3X& Y, double th, int lwbnd, int buckets,
               const int* list, int count, std::vector<bool>& mask, AxisAngle* result,
               int* indexed) {
  MCircIndexation<Cube> dsi(X, Y, th);
  const int k = dsi.sweep(list, count, mask);
  if (indexed != nullptr) *indexed = k;
  Cube region = Cube::whole();
  const int q = bnb_search_ml_table<Cube, 8>(dsi, lwbnd, 0, buckets, region);
  if (result != nullptr) *result = region.centreRotation();
  return q;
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

}  // namespace

int nestedbnb_search_6dof_mcirc(const Matrix3X& X, const Matrix3X& Y, double th, int gap, int lwbnd,
                                Box& region, RotationSearchFn rotationSearch, Transform3& result,
                                bool useLocal, SearchStats* stats) {
  using State = SearchState<Box, int>;
  gap = exactAtLeast(gap);
  const int buckets = bucketHint(static_cast<int>(X.n));
  OwnedMatrix3X S(X.n);
  int best = lwbnd;
  AxisAngle aa;
  // The best rotation quality of X moved by t at threshold tau, to beat `best`.
  auto evaluate = [&](const Vector3& t, double tau) {
    shift(X, t, S);
    return rotationSearch(S, Y, tau, 0, best, buckets, aa);
  };

  const int ub = evaluate(region.centre(), th + 0.5 * region.diagonal());
  if (stats != nullptr) ++stats->bounded;
  if (detail::withinGap(ub, best, gap)) {
    detail::noteOpen(stats, ub);
    return best;
  }

  StatePriorityHashtable<Box, int, SearchState> table(buckets);
  detail::Children<Box, 8> children;
  table.push(new State(region, ub));

  unsigned long long iteration = 0;
  while (!table.empty()) {
    ++iteration;
    std::unique_ptr<State> B(table.pop());
    if (stats != nullptr) ++stats->expanded;

    const Vector3 c = B->region.centre();
    const int o = evaluate(c, th);
    if (o > best) {
      out::Line() << "Updating solution: curbest " << o;
      result = poseOf(aa, c);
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

    children.count = split(B->region, children.slots.data());
    B.reset();
    for (int j = 0; j < children.count; ++j) {
      const Box& C = *children.slots[j];
      const int cb = evaluate(C.centre(), th + 0.5 * C.diagonal());
      if (stats != nullptr) ++stats->bounded;
      if (cb >= best) table.push(new State(C, cb));
    }
    children.clear();
  }
  return best;
}

int nestedbnb_search_6dof_mcirc_ml(const Matrix3X& X, const Matrix3X& Y, double th, int gap,
                                   int lwbnd, Box& region, Transform3& result, bool useLocal,
                                   SearchStats* stats) {
  using State = SearchStateML<Box, int>;
  gap = exactAtLeast(gap);
  const int n = static_cast<int>(X.n);
  const int buckets = bucketHint(n);
  StatePriorityHashtable<Box, int, SearchStateML> table(buckets);

  std::unique_ptr<int[]> full(new int[n > 0 ? n : 1]);
  for (int i = 0; i < n; ++i) full[i] = i;
  std::vector<bool> mask(static_cast<std::size_t>(n > 0 ? n : 0), false);
  OwnedMatrix3X S(X.n);
  shift(X, region.centre(), S);

  int k = 0;
  const int r = rsearch_ml(S, Y, th + 0.5 * region.diagonal(), lwbnd, buckets, full.get(), n, mask,
                           nullptr, &k);
  if (stats != nullptr) ++stats->bounded;
  if (detail::withinGap(r, lwbnd, gap)) {
    detail::noteOpen(stats, r);
    return lwbnd;
  }

  {
    int kept = 0;
    std::unique_ptr<int[]> rootList = survivors(full.get(), n, mask, kept);
    full.reset();
    table.push(detail::makeListState<State>(region, r, rootList, kept));
  }
  detail::Children<Box, 8> children;
  int best = lwbnd;
  AxisAngle aa;

  unsigned long long iteration = 0;
  while (!table.empty()) {
    ++iteration;
    std::unique_ptr<State> P(table.pop());
    if (stats != nullptr) ++stats->expanded;

    const Vector3 c = P->region.centre();
    shift(X, c, S);
    const int o =
        rsearch_ml(S, Y, th, best, buckets, P->matchList, P->matchCount, mask, &aa, nullptr);
    if (o > best) {
      out::Line() << "Updating solution: curbest " << o;
      result = poseOf(aa, c);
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

    // A box too thin to divide is dropped here (split writes its warning).
    children.count = split(P->region, children.slots.data());
    for (int j = 0; j < children.count; ++j) {
      const Box& C = *children.slots[j];
      shift(X, C.centre(), S);
      const int cb = rsearch_ml(S, Y, th + 0.5 * C.diagonal(), best, buckets, P->matchList,
                                P->matchCount, mask, nullptr, &k);
      if (stats != nullptr) ++stats->bounded;
      if (cb >= best) {
        int kept = 0;
        std::unique_ptr<int[]> list = survivors(P->matchList, P->matchCount, mask, kept);
        table.push(detail::makeListState<State>(C, cb, list, kept));
      }
    }
    children.clear();
    // P goes only now: its children read its list.
  }
  return best;
}

}  // namespace reg::search
