// AVX-512 kernels of the bit transposition (VBMI byte permutes and GFNI),
// for every element size. Runs only after the CPU check (AVX-512 F, BW, VL,
// VBMI and GFNI, with the ZMM state saved by the OS).
//
// The block is cut into runs of 512 elements, so that each of its 8 * ES
// bit rows gets one whole 64-byte segment per run and every store is a full
// register. A run goes through two phases, and its data never leaves the
// registers (or the L1 lines the compiler spills them to):
//  A. per 64 elements (ES registers): the bytes regrouped into byte planes,
//     eight elements' byte b in each 64-bit word (in reverse order, as the
//     affine step wants it), then every word's 8x8 bit matrix transposed by
//     GF2P8AFFINEQB: word g of plane b then holds, in its byte k, the byte
//     of group g in bit row 8b + k;
//  B. per byte b, the 8 registers of the run's 8 64-element pieces turned
//     into the 8 rows' 64-byte segments.
// The inverse runs the same steps backwards. Both regroupings are byte
// transpositions that swap one bit of the register number with one bit of
// the byte position per round, one two-register byte permute (VPERMT2B) per
// output register; the permute patterns are worked out at compile time from
// the layouts before and after each round (see `Layout`). The groups after
// the last whole run go through the scalar reference.
//
// For large arrays the file also has the 64-byte stream copy and an inverse
// that streams its elements to the destination itself (LineStream).
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "codec/Bitshuffle.h"

namespace tavrix::codec::bitshuffle {
namespace {

constexpr size_t kRun = 512;
constexpr size_t kMaxPhysicalBits = 9;  // 6 bits of byte position, up to 3 of register number

// Where the bytes of a set of registers stand: physical bit j (bits 0-5 the
// byte position in a register, bits 6 on the register number) carries
// logical bit `slot[j]`, inverted when `flip[j]`. The logical index names
// the byte's meaning (element and byte in it, or row and column).
struct Layout {
    int bits;
    int slot[kMaxPhysicalBits];
    bool flip[kMaxPhysicalBits];
};

constexpr int logicalOf(const Layout &l, int physical) {
    int logical = 0;
    for (int j = 0; j < l.bits; ++j) logical |= ((physical >> j & 1) ^ int(l.flip[j])) << l.slot[j];
    return logical;
}

constexpr int physicalOf(const Layout &l, int logical) {
    int physical = 0;
    for (int j = 0; j < l.bits; ++j) physical |= ((logical >> l.slot[j] & 1) ^ int(l.flip[j])) << j;
    return physical;
}

// One round between two layouts of kRegs registers: output register o is a
// byte permute of registers first[o] and second[o] with index[which[o]]
// (bit 6 of an index byte picks second[o]). In the rounds used here an
// output's pattern depends only on the bit its register number gained, so
// a round has two patterns, which stay in registers across the runs. A
// pair of layouts that would need a third source register or a third
// pattern is not such a round: the compile-time evaluation then fails.
template <int kRegs>
struct Round {
    int first[kRegs];
    int second[kRegs];
    int which[kRegs];
    int patterns;
    alignas(64) uint8_t index[2][64];
};

template <int kRegs>
constexpr Round<kRegs> makeRound(const Layout &from, const Layout &to) {
    Round<kRegs> r{};
    for (int o = 0; o < kRegs; ++o) {
        int first = -1, second = -1;
        for (int p = 0; p < 64; ++p) {
            const int reg = physicalOf(from, logicalOf(to, o << 6 | p)) >> 6;
            if (first < 0) first = reg;
            else if (reg != first && second < 0) second = reg;
            else if (reg != first && reg != second) throw "a round takes at most two source registers";
        }
        r.first[o] = first;
        r.second[o] = second < 0 ? first : second;
        uint8_t index[64] = {};
        for (int p = 0; p < 64; ++p) {
            const int source = physicalOf(from, logicalOf(to, o << 6 | p));
            index[p] = uint8_t((source & 63) | ((source >> 6) == first ? 0 : 64));
        }
        int which = 0;
        while (which < r.patterns) {
            bool same = true;
            for (int p = 0; p < 64; ++p) same = same && r.index[which][p] == index[p];
            if (same) break;
            ++which;
        }
        if (which == r.patterns) {
            if (which == 2) throw "a round takes at most two patterns";
            for (int p = 0; p < 64; ++p) r.index[which][p] = index[p];
            ++r.patterns;
        }
        r.which[o] = which;
    }
    return r;
}

template <int kRegs>
inline void applyRound(const Round<kRegs> &r, __m512i (&x)[kRegs]) {
    const __m512i patterns[2] = {_mm512_load_si512(r.index[0]), _mm512_load_si512(r.index[1])};
    __m512i y[kRegs];
    for (int o = 0; o < kRegs; ++o) {
        const __m512i index = patterns[r.which[o]];
        y[o] = r.first[o] == r.second[o] ? _mm512_mask_permutexvar_epi8(x[r.first[o]], ~__mmask64(0), index, x[r.first[o]])
                                         : _mm512_permutex2var_epi8(x[r.first[o]], index, x[r.second[o]]);
    }
    for (int o = 0; o < kRegs; ++o) x[o] = y[o];
}

// Every 64-bit word's 8x8 bit matrix transposed, given with its bytes in
// reverse order. GF2P8AFFINEQB forms bit i of result byte j as the parity
// of matrix byte 7 - i AND data byte j; with the words as the matrix and
// the unit bytes 1 << j as the data, that bit is bit j of word byte 7 - i,
// which is byte i before the reversal.
inline __m512i transposeReversedWords(__m512i x) {
    const __m512i unitBytes = _mm512_set1_epi64(int64_t(0x8040201008040201ull));
    return _mm512_gf2p8affine_epi64_epi8(unitBytes, x, 0);
}

constexpr int log2Of(int value) { return value <= 1 ? 0 : 1 + log2Of(value / 2); }

// ---- phase A: 64 elements of ES bytes in ES registers ----
// Logical index: element byte b in bits 0 .. s-1 (s = log2 ES), element
// e (0-63) in bits s .. s+5: the byte's offset in the source.

// The source as it is loaded: offset = 64 * register + position.
template <int ES>
constexpr Layout elementLayout() {
    Layout l{};
    l.bits = 6 + log2Of(ES);
    for (int j = 0; j < l.bits; ++j) l.slot[j] = j;
    return l;
}

// After t of the s rounds: the byte position holds the element bits
// e0 .. e(5-s+t) then the byte bits b(t) .. b(s-1); the register number
// b0 .. b(t-1) then the element bits still left. `reversed` inverts e0-e2
// (the word order the affine step takes).
template <int ES>
constexpr Layout planeLayout(int t, bool reversed) {
    constexpr int s = log2Of(ES);
    Layout l{};
    l.bits = 6 + s;
    int j = 0;
    for (int e = 0; e <= 5 - s + t; ++e, ++j) {
        l.slot[j] = s + e;
        l.flip[j] = reversed && e < 3;
    }
    for (int b = t; b < s; ++b, ++j) l.slot[j] = b;
    for (int b = 0; b < t; ++b, ++j) l.slot[j] = b;
    for (int e = 6 - s + t; e <= 5; ++e, ++j) l.slot[j] = s + e;
    return l;
}

// ---- phase B: one byte plane's 8 registers of a run ----
// Logical index: bit k of the byte (the row within the plane) in bits 0-2,
// column q (the group of 8 elements, 0-63) in bits 3-8.
//
// After t of the 3 rounds: the byte position holds k(t) .. k2 then
// q0 .. q(2+t); the register number k0 .. k(t-1) then q(3+t) .. q5. At
// t = 0 this is what phase A leaves (register = 64-element piece), at t = 3
// the rows (register = k, position = column). `reversed` inverts k0-k2 at
// t = 0, the word order the affine step takes on the way back.
constexpr Layout rowLayout(int t, bool reversed) {
    Layout l{};
    l.bits = 9;
    int j = 0;
    for (int k = t; k < 3; ++k, ++j) {
        l.slot[j] = k;
        l.flip[j] = reversed;
    }
    for (int q = 0; q <= 2 + t; ++q, ++j) l.slot[j] = 3 + q;
    for (int k = 0; k < t; ++k, ++j) l.slot[j] = k;
    for (int q = 3 + t; q <= 5; ++q, ++j) l.slot[j] = 3 + q;
    return l;
}

template <int ES>
struct Rounds {
    static constexpr int s = log2Of(ES);
    // Forward phase A: s rounds into planes, the last one (or a lone
    // permute for ES = 1) reversing each word; inverse phase A: back from
    // the planes (in order) to the elements.
    Round<ES> toPlanes[s + 1];
    Round<ES> fromPlanes[s + 1];
    int toPlaneRounds, fromPlaneRounds;
    // Phase B, forward and back.
    Round<8> toRows[3];
    Round<8> fromRows[3];
};

template <int ES>
constexpr Rounds<ES> makeRounds() {
    Rounds<ES> r{};
    constexpr int s = Rounds<ES>::s;
    if (s == 0) {
        r.toPlanes[0] = makeRound<ES>(elementLayout<ES>(), planeLayout<ES>(0, true));
        r.toPlaneRounds = 1;
        r.fromPlaneRounds = 0;  // one byte per element: the planes are the elements
    } else {
        for (int t = 1; t <= s; ++t)
            r.toPlanes[t - 1] = makeRound<ES>(t == 1 ? elementLayout<ES>() : planeLayout<ES>(t - 1, true),
                                              planeLayout<ES>(t, true));
        for (int t = s; t >= 1; --t)
            r.fromPlanes[s - t] = makeRound<ES>(planeLayout<ES>(t, false),
                                                t == 1 ? elementLayout<ES>() : planeLayout<ES>(t - 1, false));
        r.toPlaneRounds = r.fromPlaneRounds = s;
    }
    for (int t = 1; t <= 3; ++t) r.toRows[t - 1] = makeRound<8>(rowLayout(t - 1, false), rowLayout(t, false));
    for (int t = 3; t >= 1; --t) r.fromRows[3 - t] = makeRound<8>(rowLayout(t, false), rowLayout(t - 1, t == 1));
    return r;
}

template <int ES>
struct Tables {
    static constexpr Rounds<ES> rounds = makeRounds<ES>();
};

template <int ES>
void shuffleRuns(const uint8_t *src, uint8_t *dst, size_t n) {
    const auto &r = Tables<ES>::rounds;
    const size_t rowBytes = n / 8;
    const size_t runEnd = n / kRun * kRun;
    for (size_t j = 0; j < runEnd; j += kRun) {
        __m512i planes[ES][8];  // [byte][64-element piece]
        for (int c = 0; c < 8; ++c) {
            __m512i x[ES];
            const uint8_t *piece = src + (j + 64 * size_t(c)) * ES;
            for (int b = 0; b < ES; ++b) x[b] = _mm512_loadu_si512(piece + 64 * b);
            for (int t = 0; t < r.toPlaneRounds; ++t) applyRound<ES>(r.toPlanes[t], x);
            for (int b = 0; b < ES; ++b) planes[b][c] = transposeReversedWords(x[b]);
        }
        for (int b = 0; b < ES; ++b) {
            for (int t = 0; t < 3; ++t) applyRound<8>(r.toRows[t], planes[b]);
            uint8_t *rows = dst + 8 * size_t(b) * rowBytes + j / 8;
            for (int k = 0; k < 8; ++k) _mm512_storeu_si512(rows + size_t(k) * rowBytes, planes[b][k]);
        }
    }
    shuffleGroupsScalar(src, dst, n, ES, runEnd / 8, n / 8);
}

// The inverse's register work for the run of kRun elements at element j:
// the rows rebuilt into planes, then each group c of 64 elements handed to
// `emit(c, x)` as its ES registers, in order.
template <int ES, class Emit>
inline void unshuffleRun(const uint8_t *src, size_t rowBytes, size_t j, Emit &&emit) {
    const auto &r = Tables<ES>::rounds;
    __m512i planes[ES][8];
    for (int b = 0; b < ES; ++b) {
        const uint8_t *rows = src + 8 * size_t(b) * rowBytes + j / 8;
        for (int k = 0; k < 8; ++k) planes[b][k] = _mm512_loadu_si512(rows + size_t(k) * rowBytes);
        for (int t = 0; t < 3; ++t) applyRound<8>(r.fromRows[t], planes[b]);
        for (int c = 0; c < 8; ++c) planes[b][c] = transposeReversedWords(planes[b][c]);
    }
    for (int c = 0; c < 8; ++c) {
        __m512i x[ES];
        for (int b = 0; b < ES; ++b) x[b] = planes[b][c];
        for (int t = 0; t < r.fromPlaneRounds; ++t) applyRound<ES>(r.fromPlanes[t], x);
        emit(c, x);
    }
}

template <int ES>
void unshuffleRuns(const uint8_t *src, uint8_t *dst, size_t n) {
    const size_t rowBytes = n / 8;
    const size_t runEnd = n / kRun * kRun;
    for (size_t j = 0; j < runEnd; j += kRun) {
        unshuffleRun<ES>(src, rowBytes, j, [&](int c, const __m512i (&x)[ES]) {
            uint8_t *piece = dst + (j + 64 * size_t(c)) * ES;
            for (int b = 0; b < ES; ++b) _mm512_storeu_si512(piece + 64 * b, x[b]);
        });
    }
    unshuffleGroupsScalar(src, dst, n, ES, runEnd / 8, n / 8);
}

// Registers written one after another to a destination of any alignment,
// the whole lines with streaming stores: each line is cut from two
// consecutive registers by one permute, the partial lines at either end
// are written with masked plain stores.
class LineStream {
public:
    explicit LineStream(uint8_t *dst) : dst_(dst), head_((64 - (reinterpret_cast<uintptr_t>(dst) & 63)) & 63) {
        alignas(64) uint8_t index[64];
        for (size_t p = 0; p < 64; ++p) index[p] = uint8_t(p + head_);
        index_ = _mm512_load_si512(index);
    }

    void put(__m512i v) {
        if (count_ == 0) {
            if (head_ > 0) _mm512_mask_storeu_epi8(dst_, ~__mmask64(0) >> (64 - head_), v);
        } else {
            _mm512_stream_si512(reinterpret_cast<__m512i *>(dst_ + head_ + 64 * (count_ - 1)),
                                _mm512_permutex2var_epi8(previous_, index_, v));
        }
        previous_ = v;
        ++count_;
    }

    // The bytes of the last register not yet written.
    void finish() {
        if (count_ == 0) return;
        const __mmask64 tail = ~__mmask64(0) >> head_;
        _mm512_mask_storeu_epi8(dst_ + head_ + 64 * (count_ - 1), tail,
                                _mm512_maskz_permutexvar_epi8(tail, index_, previous_));
    }

private:
    uint8_t *dst_;
    size_t head_;
    size_t count_ = 0;
    __m512i index_;
    __m512i previous_ = _mm512_setzero_si512();
};

// The inverse with its elements streamed straight from the registers to
// the destination (see LineStream), the `prefetchBytes` bytes at `prefetch`
// prefetched a run's share at a time.
template <int ES>
void unshuffleStreamedRuns(const uint8_t *src, uint8_t *dst, size_t n, const uint8_t *prefetch,
                           size_t prefetchBytes) {
    const size_t rowBytes = n / 8;
    const size_t runEnd = n / kRun * kRun;
    LineStream out(dst);
    for (size_t j = 0; j < runEnd; j += kRun) {
        for (size_t at = j * ES; at < (j + kRun) * ES && at < prefetchBytes; at += 64) __builtin_prefetch(prefetch + at);
        unshuffleRun<ES>(src, rowBytes, j, [&out](int, const __m512i (&x)[ES]) {
            for (int b = 0; b < ES; ++b) out.put(x[b]);
        });
    }
    out.finish();
    unshuffleGroupsScalar(src, dst, n, ES, runEnd / 8, n / 8);
}

} // namespace

void unshuffleStreamedAvx512(const uint8_t *src, uint8_t *dst, size_t n, size_t elementSize,
                             const uint8_t *prefetch, size_t prefetchBytes) {
    switch (elementSize) {
    case 1: return unshuffleStreamedRuns<1>(src, dst, n, prefetch, prefetchBytes);
    case 2: return unshuffleStreamedRuns<2>(src, dst, n, prefetch, prefetchBytes);
    case 4: return unshuffleStreamedRuns<4>(src, dst, n, prefetch, prefetchBytes);
    default: return unshuffleStreamedRuns<8>(src, dst, n, prefetch, prefetchBytes);
    }
}

void streamCopyAvx512(uint8_t *dst, const uint8_t *src, size_t bytes, const uint8_t *prefetch,
                      size_t prefetchBytes) {
    size_t head = (64 - (reinterpret_cast<uintptr_t>(dst) & 63)) & 63;
    if (head > bytes) head = bytes;
    std::memcpy(dst, src, head);
    size_t i = head;
    for (; i + 64 <= bytes; i += 64) {
        if (i - head < prefetchBytes) __builtin_prefetch(prefetch + (i - head));
        _mm512_stream_si512(reinterpret_cast<__m512i *>(dst + i), _mm512_loadu_si512(src + i));
    }
    std::memcpy(dst + i, src + i, bytes - i);
}

void shuffleAvx512(const uint8_t *src, uint8_t *dst, size_t n, size_t elementSize) {
    switch (elementSize) {
    case 1: return shuffleRuns<1>(src, dst, n);
    case 2: return shuffleRuns<2>(src, dst, n);
    case 4: return shuffleRuns<4>(src, dst, n);
    default: return shuffleRuns<8>(src, dst, n);
    }
}

void unshuffleAvx512(const uint8_t *src, uint8_t *dst, size_t n, size_t elementSize) {
    switch (elementSize) {
    case 1: return unshuffleRuns<1>(src, dst, n);
    case 2: return unshuffleRuns<2>(src, dst, n);
    case 4: return unshuffleRuns<4>(src, dst, n);
    default: return unshuffleRuns<8>(src, dst, n);
    }
}

} // namespace tavrix::codec::bitshuffle
