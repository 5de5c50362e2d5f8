// A plain Fortran-interface dgemm, for builds on a platform without a BLAS package (the mingw-w64
// cross build) and for the cross-platform comparison program, whose answers must not depend on
// which BLAS kernel a machine picks.
//
// The loops are those of the reference BLAS: C(:,j) is built up column by column as a sum of
// alpha·B(l,j)·A(:,l), l ascending, with no fused multiply-adds unless the compiler targets them
// (x86-64 without -march does not). Every build that links this file therefore rounds every
// product the same way. Compiled with the conventions of the binding that calls it:
//   REG_BLAS_INT64          64-bit integers;
//   REG_BLAS_NO_UNDERSCORE  the symbol is `dgemm` rather than `dgemm_`.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "reg/core/blas_fortran.h"

extern "C" void REG_DGEMM(const char* transa, const char* transb, const reg_blas_int* m,
                          const reg_blas_int* n, const reg_blas_int* k, const double* alpha,
                          const double* a, const reg_blas_int* lda, const double* b,
                          const reg_blas_int* ldb, const double* beta, double* c,
                          const reg_blas_int* ldc) {
  // The library multiplies untransposed operands only (reg/core/blas.h); anything else is a caller
  // this substitute was never meant for.
  if ((*transa != 'N' && *transa != 'n') || (*transb != 'N' && *transb != 'n')) {
    std::fprintf(stderr, "reference dgemm: only untransposed operands are implemented\n");
    std::abort();
  }
  const reg_blas_int M = *m, N = *n, K = *k;
  if (M <= 0 || N <= 0) return;
  // C(:,j) = beta·C(:,j) + sum over l of (alpha·B(l,j))·A(:,l), l ascending: the axpy form.
  for (reg_blas_int j = 0; j < N; ++j) {
    double* cj = c + j * *ldc;
    for (reg_blas_int i = 0; i < M; ++i) cj[i] = *beta == 0.0 ? 0.0 : *beta * cj[i];
    for (reg_blas_int l = 0; l < K; ++l) {
      const double t = *alpha * b[l + j * *ldb];
      const double* al = a + l * *lda;
      for (reg_blas_int i = 0; i < M; ++i) cj[i] += t * al[i];
    }
  }
}
