// The binning pass (bin_linear's), included by binning.cpp twice: once as
// it is and once in a region built for AVX2, each in its own namespace. The
// arithmetic is the same in both, lane for lane, so the bins keep their bits
// on either.
// Included inside a namespace of binning.cpp, after <cmath>, <cstring>,
// <cstdint> and binning.hpp.

// Four observations of one interval, one per lane: the packed operations of
// the region's vector unit (one AVX2 register, or two SSE2 ones).
typedef double Quad __attribute__((vector_size(32)));
typedef std::int64_t Mask __attribute__((vector_size(32)));

// The observations' places in their interval: the weights they send to the
// interval's nodes and their second- and third-order weights.
struct Place {
    Quad left, right, second, third;

    explicit Place(Quad r)
        : left(1.0 - r), right(r), second(r * (1.0 - r)), third((0.5 - r) * (r * (1.0 - r))) {}
};

// One channel's sums over an interval's run of observations, lane l over the
// run's observations l, l + 4, ...: plain members, so that they stay in
// registers while the run is read.
struct ChannelSums {
    Quad left = {}, right = {}, second = {}, third = {}, magnitude = {};

    void add(Quad v, const Place& p) {
        left += v * p.left;
        right += v * p.right;
        second += v * p.second;
        third += v * p.third;
        magnitude += v < 0.0 ? -v : v;  // |v|, NaN kept
    }
    static double total(Quad v) { return (v[0] + v[1]) + (v[2] + v[3]); }
    // Adds the sums into interval j of a channel's rows of bins (g per kind).
    void store(double* rows, std::int64_t g, std::int64_t j) const {
        rows[kLeft * g + j] += total(left);
        rows[kRight * g + j] += total(right);
        rows[kSecond * g + j] += total(second);
        rows[kThird * g + j] += total(third);
        rows[kMagnitude * g + j] += total(magnitude);
    }
};

// values[k..k+4), or its first `valid` lanes and `fill` in the rest (the last
// observations, read no further than the array).
inline Quad four(const double* values, std::uint64_t k, int valid, double fill) {
    Quad v;
    if (valid == 4) {
        std::memcpy(&v, values + k, sizeof v);
        return v;
    }
    for (int l = 0; l < 4; ++l) v[l] = l < valid ? values[k + l] : fill;
    return v;
}

// How many lanes, from the first, are set: where a run ends within four.
inline int leading(Mask in) {
    return in[0] == 0 ? 0 : in[1] == 0 ? 1 : in[2] == 0 ? 2 : in[3] == 0 ? 3 : 4;
}

// The pass, with the channels' source fixed at compile time. An observation
// starts a run where it leaves the current interval; the run goes on while
// x / spacing lies between the interval's two node numbers, both exact, so
// that ascending x converts to an integer once per interval. The run is read
// four observations at a time, each x / spacing formed once: the four are
// tested and binned together, and where the run ends among them, the lanes
// from its end on are binned with weight 0 (and place 0). Once a run's sums are
// stored, after_run(j, first, end) sees its observations [first, end) in
// interval j while they are in the cache.
template <class Source, class AfterRun>
std::int64_t bin_runs(const double* x, std::uint64_t n, Source source, const BinGrid& grid,
                      double* bins, std::int64_t* counts, AfterRun& after_run) {
    const std::int64_t g = grid.intervals;
    const double inverse = 1.0 / grid.spacing;  // exact: the spacing is a power of two
    const double lowest = static_cast<double>(grid.first);
    const double beyond = static_cast<double>(grid.first + g);
    const Quad lane = {0.0, 1.0, 2.0, 3.0};
    std::uint64_t i = 0;
    while (i < n) {
        // x / spacing is exact, and so is its fractional part: lambda is the
        // observation's exact place in its interval.
        const double q = x[i] * inverse;
        // Also false for NaN and the infinities, before any conversion.
        if (!(q >= lowest && q < beyond)) return static_cast<std::int64_t>(i);
        double whole = static_cast<double>(static_cast<std::int64_t>(q));  // |q| < 2^53
        if (whole > q) whole -= 1.0;
        const double next = whole + 1.0;
        const std::int64_t j = static_cast<std::int64_t>(whole) - grid.first;
        ChannelSums weight, response;
        std::uint64_t k = i;
        for (;;) {
            const int valid = n - k >= 4 ? 4 : static_cast<int>(n - k);
            // Lanes beyond the observations read NaN, which no run holds.
            const Quad r = four(x, k, valid, NAN) * inverse;
            const Mask in = (r >= whole) & (r < next);
            const int run = leading(in);  // at least 1 where k = i: x[i] is in the run
            if (run == 4) {
                const Place place(r - whole);
                weight.add(source.weights(k, 4), place);
                response.add(source.responses(k, 4), place);
                k += 4;
                continue;
            }
            if (run > 0) {
                const Mask keep = lane < static_cast<double>(run);
                const Place place(keep ? r - whole : Quad{});
                const Quad none = {};
                weight.add(keep ? source.weights(k, run) : none, place);
                response.add(keep ? source.responses(k, run) : none, place);
                k += static_cast<std::uint64_t>(run);
            }
            break;
        }
        weight.store(bins, g, j);
        response.store(bins + kBinKinds * g, g, j);
        counts[j] += static_cast<std::int64_t>(k - i);
        after_run(j, i, k);
        i = k;
    }
    return -1;
}

// One interval's observations [0, n), all of them inside it (a window's part of an
// interval, bin_with_edges' edges): bin_runs' sums without its search for the run's end,
// and of them the weights sent to either node and the magnitudes, into
// out[c * kPartKinds + kind]. `whole` is the interval's left node number.
template <class Source>
void part_sums(const double* x, std::uint64_t n, Source source, double inverse, double whole,
               double* out) {
    const Quad lane = {0.0, 1.0, 2.0, 3.0};
    ChannelSums weight, response;
    for (std::uint64_t k = 0; k < n; k += 4) {
        const int valid = n - k >= 4 ? 4 : static_cast<int>(n - k);
        const Quad r = four(x, k, valid, 0.0) * inverse;
        if (valid == 4) {
            const Place place(r - whole);
            weight.add(source.weights(k, 4), place);
            response.add(source.responses(k, 4), place);
            continue;
        }
        const Mask keep = lane < static_cast<double>(valid);
        const Place place(keep ? r - whole : Quad{});
        const Quad none = {};
        weight.add(keep ? source.weights(k, valid) : none, place);
        response.add(keep ? source.responses(k, valid) : none, place);
    }
    const ChannelSums* sums[kChannels] = {&weight, &response};
    for (int c = 0; c < kChannels; ++c) {
        out[c * kPartKinds + kPartLeft] = ChannelSums::total(sums[c]->left);
        out[c * kPartKinds + kPartRight] = ChannelSums::total(sums[c]->right);
        out[c * kPartKinds + kPartMagnitude] = ChannelSums::total(sums[c]->magnitude);
    }
}

// The channels of observations k..k+4 (their first `valid`, zeros beyond).
struct UnweightedRuns {
    const double* y;
    double y0;
    Quad weights(std::uint64_t, int) const { return Quad{1.0, 1.0, 1.0, 1.0}; }
    Quad responses(std::uint64_t k, int valid) const { return four(y, k, valid, 0.0) - y0; }
};

struct WeightedRuns {
    const double* y;
    const double* w;
    double y0;
    Quad weights(std::uint64_t k, int valid) const { return four(w, k, valid, 0.0); }
    Quad responses(std::uint64_t k, int valid) const {
        return (four(y, k, valid, 0.0) - y0) * four(w, k, valid, 0.0);
    }
};

template <class AfterRun>
std::int64_t bin_channels(const double* x, std::uint64_t n, const Channels& channels,
                          const BinGrid& grid, double* bins, std::int64_t* counts,
                          AfterRun& after_run) {
    if (channels.w == nullptr) {
        return bin_runs(x, n, UnweightedRuns{channels.y, channels.y0}, grid, bins, counts,
                        after_run);
    }
    return bin_runs(x, n, WeightedRuns{channels.y, channels.w, channels.y0}, grid, bins, counts,
                    after_run);
}

inline void part_channels(const double* x, std::uint64_t n, const Channels& channels,
                          double inverse, double whole, double* out) {
    if (channels.w == nullptr) {
        part_sums(x, n, UnweightedRuns{channels.y, channels.y0}, inverse, whole, out);
    } else {
        part_sums(x, n, WeightedRuns{channels.y, channels.w, channels.y0}, inverse, whole, out);
    }
}
