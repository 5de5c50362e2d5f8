// Binding of reg::blas::dgemm to a Fortran BLAS. Compiled once per binary with
//   REG_BLAS_INT64      the BLAS takes 64-bit integers (MATLAB's BLAS, ILP64 builds);
//   REG_BLAS_NO_UNDERSCORE  the symbol is `dgemm` rather than `dgemm_` (MATLAB on Windows).
// The build system sets both from the BLAS it links to that binary.
#include "core/blas.h"

#include <cstdint>

#ifdef REG_BLAS_INT64
using reg_blas_int = std::int64_t;
#else
using reg_blas_int = std::int32_t;
#endif

#ifdef REG_BLAS_NO_UNDERSCORE
#define REG_DGEMM dgemm
#else
#define REG_DGEMM dgemm_
#endif

extern "C" void REG_DGEMM(const char* transa, const char* transb, const reg_blas_int* m,
                          const reg_blas_int* n, const reg_blas_int* k, const double* alpha,
                          const double* a, const reg_blas_int* lda, const double* b,
                          const reg_blas_int* ldb, const double* beta, double* c,
                          const reg_blas_int* ldc);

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
