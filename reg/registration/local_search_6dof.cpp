#include "reg/registration/local_search_6dof.h"

#include <cstring>

#include "reg/core/blas.h"
#include "reg/core/output.h"
#include "reg/search/bnb_search.h"
#include "reg/translation/translation_kdtree_indexation.h"

namespace reg::search {

namespace {

using TranslationEvaluator = TranslationKDTreeDataSetIndexation<TranslationSearchSpaceRegion3DOF>;

// T * P for a 4xN point matrix, into a new host buffer (one dgemm; released if anything throws).
Matrix4X transform(const Matrix4X& P, const Transform3& T) {
  Matrix4X result(P.n);
  blas::dgemm(4, static_cast<int>(P.n), 4, T.m, 4, P.data, 4, result.data, 4);
  return result;
}

// One translation step: the best offset of `region` for the points P, by branch-and-bound with gap
// 0 against lwbnd. t receives the centre of the best box when the search beats lwbnd. Otherwise t
// stays zero: the count lwbnd was measured on P as it is, and the centre of a box that does not
// contain the origin would move the points to a translation that was never evaluated.
int tsearch(const Matrix4X* P, TranslationEvaluator& E, int lwbnd, int buckets,
            TranslationSearchSpaceRegion3DOF region, Vector3& t) {
  E.points = P;
  E.built = 1;
  const int q = bnb_search_table<TranslationSearchSpaceRegion3DOF, 8>(E, lwbnd, 0, buckets, region);
  t = q > lwbnd ? region.centre() : Vector3{0.0, 0.0, 0.0};
  return q;
}

}  // namespace

int local_search_6dof(const Matrix3X& X, const Matrix3X& Y, double th, int lwbnd,
                      TranslationSearchSpaceRegion3DOF region, RotationSearchFn rotationSearch,
                      Transform3& pose) {
  const int N = static_cast<int>(X.n);
  const int buckets = bucketHint(N);

  TranslationEvaluator E(X, Y, th);
  E.sweep();

  Transform3 A = Transform3::identity();       // kept cycles, composed
  Transform3 Aprime = Transform3::identity();  // the current cycle's rotation after A

  // P holds the points of X, homogeneous, under pose and then under the cycles applied so far.
  Matrix4X P(X.n);
  for (std::size_t i = 0; i < X.n; ++i) {
    const double* x = X.col(i);
    double* p = P.data + 4 * i;
    p[0] = x[0];
    p[1] = x[1];
    p[2] = x[2];
    p[3] = 1.0;
  }
  P = transform(P, pose);

  OwnedMatrix3X C(X.n);  // rows 0 to 2 of P, for the rotation search
  int qual = lwbnd;
  int iter = 0;
  for (;;) {
    for (std::size_t i = 0; i < X.n; ++i) std::memcpy(C.col(i), P.data + 4 * i, 3 * sizeof(double));

    AxisAngle aa;
    const int rq = rotationSearch(C, Y, th, 0, qual, buckets, aa);
    out::Line() << "local method: current qual = " << rq;

    const Transform3 R = Transform3::fromRotation(aa);
    P = transform(P, R);
    Aprime = R * A;

    Vector3 t{0.0, 0.0, 0.0};
    const int tq = tsearch(&P, E, rq, buckets, region, t);
    if (qual >= tq) break;

    const Transform3 T = Transform3::fromTranslation(t);
    P = transform(P, T);
    A = T * Aprime;
    out::Line() << "local search: " << iter << ":  rqual " << rq << "  tqual " << tq;
    ++iter;
    qual = tq;
  }

  // The rotation of the cycle that ended the loop was never kept: A, not Aprime.
  pose = A * pose;
  out::Line() << iter << ":  Final qual = " << qual;
  return qual;
}

}  // namespace reg::search
