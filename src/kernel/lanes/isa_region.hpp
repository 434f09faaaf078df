#pragma once
// Opens and closes a region of code built for the named instruction sets (a
// string such as "avx2,fma"), in the spelling of the compiler at hand: GCC's
// target pragma for the product, clang's attribute pragma for the fuzzing
// build, which ignores GCC's. Headers that declare what is built outside the
// region (immintrin.h, interrupt.hpp) are included before it.
#define ORVENNA_PRAGMA(text) _Pragma(#text)
#if defined(__clang__)
#define ORVENNA_ISA_BEGIN(isa) \
    ORVENNA_PRAGMA(clang attribute push(__attribute__((target(isa))), apply_to = function))
#define ORVENNA_ISA_END ORVENNA_PRAGMA(clang attribute pop)
#else
#define ORVENNA_ISA_BEGIN(isa) ORVENNA_PRAGMA(GCC push_options) ORVENNA_PRAGMA(GCC target(isa))
#define ORVENNA_ISA_END ORVENNA_PRAGMA(GCC pop_options)
#endif
