#include "search/root_merge.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

namespace orvenna {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

bool within(double held, double candidate, double tol) {
    return std::fabs(held - candidate) <= tol;
}

// A set of ranks 0 .. n-1, insert only, that finds the nearest member below
// or above a rank in a few word operations: a bitmap, and above it bitmaps
// of which words below are non-empty, up to a single word.
class RankSet {
public:
    explicit RankSet(std::size_t n) {
        do {
            n = (n + 63) / 64;
            levels_.emplace_back(n, 0);
        } while (n > 1);
    }

    void insert(std::size_t rank) {
        for (auto& level : levels_) {
            level[rank / 64] |= std::uint64_t{1} << (rank % 64);
            rank /= 64;
        }
    }

    // The greatest member below rank, or kNone.
    std::size_t below(std::size_t rank) const {
        std::size_t k = 0;
        for (; k < levels_.size(); ++k, rank /= 64) {
            const std::uint64_t bit = std::uint64_t{1} << (rank % 64);
            const std::uint64_t lower = levels_[k][rank / 64] & (bit - 1);
            if (lower != 0) {
                rank = rank / 64 * 64 + highest_bit(lower);
                break;
            }
        }
        if (k == levels_.size()) return kNone;
        for (; k > 0; --k) rank = rank * 64 + highest_bit(levels_[k - 1][rank]);
        return rank;
    }

    // The least member above rank, or kNone.
    std::size_t above(std::size_t rank) const {
        std::size_t k = 0;
        for (; k < levels_.size(); ++k, rank /= 64) {
            const unsigned bit = rank % 64;
            const std::uint64_t upper =
                bit == 63 ? 0 : levels_[k][rank / 64] & (~std::uint64_t{0} << (bit + 1));
            if (upper != 0) {
                rank = rank / 64 * 64 + lowest_bit(upper);
                break;
            }
        }
        if (k == levels_.size()) return kNone;
        for (; k > 0; --k) rank = rank * 64 + lowest_bit(levels_[k - 1][rank]);
        return rank;
    }

private:
    static unsigned lowest_bit(std::uint64_t w) {
        return static_cast<unsigned>(__builtin_ctzll(w));
    }
    static unsigned highest_bit(std::uint64_t w) {
        return 63 - static_cast<unsigned>(__builtin_clzll(w));
    }

    std::vector<std::vector<std::uint64_t>> levels_;
};

// The finite candidates in ascending order of value, and the rank of each
// candidate in that order (kNone for the others).
struct ValueRanks {
    std::vector<double> ascending;
    std::vector<std::size_t> rank_of;
};

ValueRanks rank_finite(const std::vector<double>& candidates) {
    std::vector<std::pair<double, std::size_t>> by_value;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (std::isfinite(candidates[i])) by_value.emplace_back(candidates[i], i);
    }
    const auto by_first = [](const auto& a, const auto& b) { return a.first < b.first; };
    // Grid hits of an ascending grid come in order; checking costs less than sorting.
    if (!std::is_sorted(by_value.begin(), by_value.end(), by_first)) {
        std::sort(by_value.begin(), by_value.end(), by_first);
    }
    ValueRanks out{std::vector<double>(by_value.size()),
                   std::vector<std::size_t>(candidates.size(), kNone)};
    for (std::size_t r = 0; r < by_value.size(); ++r) {
        out.ascending[r] = by_value[r].first;
        out.rank_of[by_value[r].second] = r;
    }
    return out;
}

// A finite tol >= 0. An infinite distance is never within it, so NaN and
// infinite candidates are always kept and block only each other, which they
// cannot; a finite candidate is measured against the finite roots kept.
//
// For a fixed candidate c, the rounded difference h - c is a non-decreasing
// function of h (rounding to nearest is monotone, overflow included), >= 0
// for h >= c and <= 0 for h <= c. So if any kept h >= c has h - c <= tol, the
// least kept value >= c has too, and likewise below c: the nearest kept root
// on each side decides, exactly as the scan would. Ranks order the values
// (equal values, +0.0 and -0.0 among them, in any order), so the nearest kept
// ranks below and above a candidate's rank hold those nearest values.
std::vector<double> keep_with_finite_tol(const std::vector<double>& candidates, double tol) {
    const ValueRanks ranks = rank_finite(candidates);
    RankSet kept_ranks(ranks.ascending.size());
    auto near_kept = [&](std::size_t r) {
        const double c = ranks.ascending[r];
        const std::size_t lower = kept_ranks.below(r);
        if (lower != kNone && within(ranks.ascending[lower], c, tol)) return true;
        const std::size_t upper = kept_ranks.above(r);
        return upper != kNone && within(ranks.ascending[upper], c, tol);
    };
    std::vector<double> kept;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const std::size_t r = ranks.rank_of[i];
        if (r != kNone) {
            if (near_kept(r)) continue;
            kept_ranks.insert(r);
        }
        kept.push_back(candidates[i]);
    }
    return kept;
}

// tol = +inf accepts every distance that is not NaN, and between non-NaN
// values the distance is NaN only for equal infinities.
std::vector<double> keep_with_infinite_tol(const std::vector<double>& candidates) {
    bool holds_finite = false, holds_pos_inf = false, holds_neg_inf = false;
    std::vector<double> kept;
    for (const double c : candidates) {
        if (!std::isnan(c)) {
            if (holds_finite || (holds_pos_inf && c != kInf) || (holds_neg_inf && c != -kInf)) {
                continue;
            }
            holds_pos_inf |= c == kInf;
            holds_neg_inf |= c == -kInf;
            holds_finite |= std::isfinite(c);
        }
        kept.push_back(c);
    }
    return kept;
}

}  // namespace

std::vector<double> keep_first_found(const std::vector<double>& candidates, double tol) {
    // |d| <= tol never holds for a NaN or negative tol: |d| is at least 0, or NaN.
    if (!(tol >= 0.0)) return candidates;
    if (tol == kInf) return keep_with_infinite_tol(candidates);
    return keep_with_finite_tol(candidates, tol);
}

std::vector<double> keep_first_found_by_scan(const std::vector<double>& candidates, double tol) {
    std::vector<double> kept;
    for (const double c : candidates) {
        const bool near = std::any_of(kept.begin(), kept.end(),
                                      [&](double held) { return within(held, c, tol); });
        if (!near) kept.push_back(c);
    }
    return kept;
}

}  // namespace orvenna
