"""Prints the body of src/kernel/lanes/exp_data.cpp: the 128 table pairs of
libm's exp (N = 128), derived here from their definition.

For i = 0..127, with T_i = RN(2^(i/128)): the tail RN((2^(i/128) - T_i) / T_i)
as the bits of a double, then bits(T_i) - (i << 45), so that adding k << 45 for
k = 128*m + i yields 2^m * T_i. Eighty decimal digits leave no doubt about
the roundings; the self-check at first use compares every index with libm.
"""

import struct
from decimal import Decimal, getcontext

getcontext().prec = 80


def bits(value):
    return struct.unpack("<Q", struct.pack("<d", value))[0]


def table_pairs():
    for i in range(128):
        exact = Decimal(2) ** (Decimal(i) / 128)
        nearest = float(exact)  # correctly rounded from the decimal digits
        tail = float((exact - Decimal(nearest)) / Decimal(nearest))
        yield bits(tail), (bits(nearest) - (i << 45)) % 2**64


def main():
    for tail, base in table_pairs():
        print(f"    0x{tail:016x}, 0x{base:016x},")


if __name__ == "__main__":
    main()
