#pragma once
// Vector code of the relief operations: the same source compiled for SSE2 (every x86-64) and
// for AVX2, chosen at run time. Only integer and IEEE double operations are used, so both give
// identical results.
#include <cstdint>

namespace rg {

// -1: not yet decided; 0: SSE2 code; 1: AVX2 code. Tests set it to run either path.
inline int VectorLevel = -1;

inline bool HasAvx2() {
  if (VectorLevel < 0) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    VectorLevel = __builtin_cpu_supports("avx2") ? 1 : 0;
#else
    VectorLevel = 0;
#endif
  }
  return VectorLevel == 1;
}

#if defined(__x86_64__) || defined(__i386__)
#define RG_TARGET_AVX2 __attribute__((target("avx2")))
#else
#define RG_TARGET_AVX2
#endif

// Heights by vector width in bytes: 16 (8 lanes) or 32 (16 lanes).
template <int Bytes>
struct HeightVector;
template <>
struct HeightVector<16> {
  typedef int16_t V __attribute__((vector_size(16)));
};
template <>
struct HeightVector<32> {
  typedef int16_t V __attribute__((vector_size(32)));
};

}  // namespace rg
