// Binding of reg::blas::dgemm to a Fortran BLAS. Compiled once per binary with
//   REG_BLAS_INT64      the BLAS takes 64-bit integers (MATLAB's BLAS, ILP64 builds);
//   REG_BLAS_NO_UNDERSCORE  the symbol is `dgemm` rather than `dgemm_` (MATLAB on Windows).
// The build system sets both from the BLAS it links to that binary.
#include "reg/core/blas.h"

#include <cstdint>

#include "reg/core/blas_fortran.h"

namespace reg::blas {

void dgemm(int m, int n, int k, const double* A, int lda, const double* B, int ldb, double* C,
           int ldc) {
  if (m <= 0 || n <= 0) return;  // nothing to write; BLAS would not touch C either
  const char no = 'N';
  const double one = 1.0;
  const double zero = 0.0;
  const reg_blas_int bm = m, bn = n, bk = k, blda = lda, bldb = ldb, bldc = ldc;
  // Qualified: unqualified `dgemm` (REG_BLAS_NO_UNDERSCORE) would name this very function.
  ::REG_DGEMM(&no, &no, &bm, &bn, &bk, &one, A, &blda, B, &bldb, &zero, C, &bldc);
}

}  // namespace reg::blas
