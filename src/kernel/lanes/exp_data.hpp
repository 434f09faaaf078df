#pragma once
// The constants of libm's exp (glibc's table-driven algorithm with N = 128
// and a degree-5 polynomial), with the bits that libm holds in __exp_data.
#include <cstdint>

namespace orvenna {

inline constexpr double kExpInvLn2N = 0x1.71547652b82fep+7;  // RN(128 / ln 2)
// Adding Shift rounds kd to an integer, held in the low bits.
inline constexpr double kExpShift = 0x1.8p52;
inline constexpr double kExpNegLn2hiN = -0x1.62e42fefa0000p-8;
inline constexpr double kExpNegLn2loN = -0x1.cf79abc9e3b3ap-47;
inline constexpr double kExpC2 = 0x1.ffffffffffdbdp-2;
inline constexpr double kExpC3 = 0x1.555555555543cp-3;
inline constexpr double kExpC4 = 0x1.55555cf172b91p-5;
inline constexpr double kExpC5 = 0x1.1111167a4d017p-7;

// For i = 0..127: [2i] the bits of the tail of 2^(i/128) relative to its
// nearest double T_i, [2i+1] bits(T_i) - (i << 45). Written by
// scripts/exp_table.py.
extern const std::uint64_t kExpTable[256];

}  // namespace orvenna
