// The Fortran interface of dgemm as the binary's BLAS exports it, set per binary by
//   REG_BLAS_INT64          the BLAS takes 64-bit integers (MATLAB's BLAS, ILP64 builds);
//   REG_BLAS_NO_UNDERSCORE  the symbol is `dgemm` rather than `dgemm_` (MATLAB on Windows).
// One declaration for the binding (reg/core/blas_dgemm.cpp) and the bundled reference dgemm
// (cmake/reference_dgemm.cpp), so the two cannot disagree on it.
#pragma once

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
