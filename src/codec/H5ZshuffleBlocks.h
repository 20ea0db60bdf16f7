// The one vector algorithm of the byte shuffle, shared by the SSSE3 and the
// AVX2 kernel files (each includes it once, with its own instruction set).
//
// A block of 16 elements of ES bytes (ES = 2, 4, 8 or 16) fills ES 16-byte
// registers. A byte shuffle inside each register first gathers the bytes of
// one plane next to each other (ES = 16 needs none: one register holds one
// element). log2(ES) rounds of interleaving register pairs then finish the
// transpose: in each round, register i receives the low halves and register
// i + ES/2 the high halves of registers 2i and 2i+1. Afterwards register i
// holds plane bitReversed(i) of the 16 elements. The AVX2 kernel runs the
// same steps on two blocks at once, one in each 128-bit lane, so that each
// of its registers ends with 32 consecutive bytes of a plane.
#ifndef TAVRIX_CODEC_H5ZSHUFFLEBLOCKS_H
#define TAVRIX_CODEC_H5ZSHUFFLEBLOCKS_H

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace tavrix::codec::shuffle {
namespace {  // every kernel file gets its own copy, built for its instruction set

constexpr size_t log2Of(size_t value) { return value <= 1 ? 0 : 1 + log2Of(value / 2); }

constexpr size_t bitReversed(size_t index, size_t bits) {
    size_t reversed = 0;
    for (size_t b = 0; b < bits; ++b) reversed |= ((index >> b) & 1u) << (bits - 1 - b);
    return reversed;
}

// Byte k of the in-register gather takes source byte e * ES + b, where
// k = b * (16 / ES) + e: plane b of element e.
template <size_t ES>
struct PlaneGather {
    int8_t bytes[16];
    constexpr PlaneGather() : bytes() {
        constexpr size_t perRegister = 16 / ES;
        for (size_t b = 0; b < ES; ++b)
            for (size_t e = 0; e < perRegister; ++e) bytes[b * perRegister + e] = static_cast<int8_t>(e * ES + b);
    }
};

// One block: Ops::kBlockElements elements from `src`, their planes written at
// dst + plane * n (n = the elements of the whole array).
template <class Ops, size_t ES>
inline void transposeBlock(const uint8_t *src, uint8_t *dst, size_t n) {
    using Vector = typename Ops::Vector;
    Vector x[ES];
    for (size_t i = 0; i < ES; ++i) x[i] = Ops::load(src, i, ES);
    if constexpr (ES < 16) {
        static constexpr PlaneGather<ES> gather;
        const Vector mask = Ops::constant(gather.bytes);
        for (size_t i = 0; i < ES; ++i) x[i] = Ops::shuffleBytes(x[i], mask);
    }
    // Interleave pieces of 16 / ES bytes first (the bytes of one plane in one
    // register), doubling up to 8-byte pieces.
    auto round = [&x](auto width) {
        constexpr size_t kWidth = decltype(width)::value;
        Vector y[ES];
        for (size_t i = 0; i < ES / 2; ++i) {
            y[i] = Ops::template unpackLow<kWidth>(x[2 * i], x[2 * i + 1]);
            y[i + ES / 2] = Ops::template unpackHigh<kWidth>(x[2 * i], x[2 * i + 1]);
        }
        for (size_t i = 0; i < ES; ++i) x[i] = y[i];
    };
    if constexpr (16 / ES <= 1) round(std::integral_constant<size_t, 1>{});
    if constexpr (16 / ES <= 2) round(std::integral_constant<size_t, 2>{});
    if constexpr (16 / ES <= 4) round(std::integral_constant<size_t, 4>{});
    round(std::integral_constant<size_t, 8>{});
    for (size_t i = 0; i < ES; ++i) Ops::store(dst + bitReversed(i, log2Of(ES)) * n, x[i]);
}

// All planes of n >= Ops::kBlockElements elements. The last, partial block
// is done as a whole block that ends at element n: it overlaps the one
// before and writes some bytes twice with the same values, and it never
// touches a byte outside either buffer.
template <class Ops, size_t ES>
void planesByBlocks(const uint8_t *src, uint8_t *dst, size_t n) {
    constexpr size_t kBlock = Ops::kBlockElements;
    size_t j = 0;
    for (; j + kBlock <= n; j += kBlock) transposeBlock<Ops, ES>(src + j * ES, dst + j, n);
    if (j < n) transposeBlock<Ops, ES>(src + (n - kBlock) * ES, dst + (n - kBlock), n);
}

} // namespace
} // namespace tavrix::codec::shuffle

#endif
