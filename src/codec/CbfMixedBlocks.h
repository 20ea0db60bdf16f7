// The vector steps for stretches of the CBF byte-offset stream that mix one-
// and three-byte codes, shared by the SSE4.1 and the AVX2 kernel files (each
// includes it once, with its own instruction set).
//
// Decoding goes by chunks of eight stream bytes and the codes that start in
// them. The chunk's escape bits (bit i for byte i) and the number of its
// first bytes that still belong to a code of the chunk before (0, 1 or 2)
// fix where each of those codes starts: a table keyed by the two holds the
// byte shuffle that gathers each code's field into a 16-bit lane, and the
// number of codes. A chunk's codes end at most two bytes past it, so one
// 16-byte load holds them all.
//
// A span is a stretch of 64 stream bytes that starts at a code. Escapes that
// stand at least three bytes after the one before open codes; of two that
// stand closer, the later is a byte of the earlier one's field (a field that
// holds 0x80), and clearing such bits from the first on leaves the bits of
// the codes' first bytes. From those, the bytes each chunk carries over
// follow from the two bits before it: the chunks of a span are decoded side
// by side, with nothing passed from one to the next but the running sum.
// Only a seven-byte code (0x80 0x00 0x80, in the 32-bit mode) defeats this;
// around one the chunks go one after the other, each starting where the
// codes of the one before end (windows, which carry nothing over), and the
// window whose field reads 0x8000 goes to the scalar steps.
//
// Encoding goes by groups of eight elements whose codes take one or three
// bytes: bit i of the key says element i takes three. A table keyed by it
// holds the shuffle that scatters the eight 16-bit deltas into their codes
// (0x80, low byte, high byte for a three-byte one; the low byte alone for a
// one-byte one) and the codes' length.
#ifndef TAVRIX_CODEC_CBFMIXEDBLOCKS_H
#define TAVRIX_CODEC_CBFMIXEDBLOCKS_H

#include <immintrin.h>

#include <cstdint>

#include "codec/CbfKernels.h"

namespace tavrix::codec::cbf {

// Shuffle index whose output byte is 0 (bit 7 set).
constexpr uint8_t kZeroByte = 0x80;

// Bytes a chunk spans; its codes reach at most two bytes further, inside
// the one 16-byte load of the chunk.
constexpr uint32_t kChunk = 8;

// A span: the kSpanChunks chunks decoded side by side out of the escape mask
// of kSpanBytes stream bytes. The escapes are checked for closeness up to
// two bytes past the last chunk, where its codes may reach.
constexpr uint32_t kSpanBytes = 64;
constexpr uint32_t kSpanChunks = 7;
constexpr uint64_t kSpanChecked = (uint64_t(1) << (kSpanChunks * kChunk + 2)) - 1;
// Around a seven-byte code, this many windows in a row instead (a fixed
// number, so that the loop has no branch that the lengths of the codes
// decide); each ends at most 10 bytes after its start, so the last load
// ends by byte 56 of the span.
constexpr uint32_t kSpanWindows = 5;
// Every chunk stores eight lanes, of which those past its codes are
// overwritten by the next chunk; past the span's last chunk up to seven
// stay. A span runs only where the destination has room for every lane it
// stores, and where at least eight more codes follow it (eight seven-byte
// codes' worth of stream): the decoder then overwrites those lanes with its
// results or stops at the destination's end, and leaves every element past
// its result as it found it, as the scalar steps do.
constexpr uint32_t kSpanElements = kSpanChunks * kChunk;
constexpr uint32_t kSpanInput = kSpanBytes + 8 * kLongest32;
constexpr uint32_t kSpanRoom = kSpanElements;

struct DecodeChunkTable {
    // Index: carried-over bytes (0..2; 3 is unused) + 4 * escape bits. Lane i
    // of the gathered register takes bytes gather[2i] (low) and gather[2i + 1]
    // (high) of the chunk; lanes past the chunk's codes are 0, and a one-byte
    // code's high index is kZeroByte. `bytes` is where the codes end.
    alignas(16) uint8_t gather[1024][16];
    uint8_t codes[1024];
    uint8_t bytes[1024];

    constexpr DecodeChunkTable() : gather(), codes(), bytes() {
        for (uint32_t index = 0; index < 1024; ++index) {
            const uint32_t key = index >> 2;
            for (uint8_t &byte : gather[index]) byte = kZeroByte;
            uint32_t start = (index & 3u) == 3 ? 2 : index & 3u, lane = 0;
            while (start < kChunk) {
                if ((key >> start) & 1u) {
                    gather[index][2 * lane] = static_cast<uint8_t>(start + 1);
                    gather[index][2 * lane + 1] = static_cast<uint8_t>(start + 2);
                    start += 3;
                } else {
                    gather[index][2 * lane] = static_cast<uint8_t>(start);
                    start += 1;
                }
                ++lane;
            }
            codes[index] = static_cast<uint8_t>(lane);
            bytes[index] = static_cast<uint8_t>(start);
        }
    }
};

struct EncodeGroupTable {
    // For each key: output byte k takes byte scatter[k] of the eight 16-bit
    // deltas, or is an escape where scatter[k] is kZeroByte; the two halves
    // are the first and second 16 output bytes (eight three-byte codes fill
    // 24). Bytes past the codes are scratch.
    alignas(32) uint8_t scatter[256][32];
    uint8_t bytes[256];

    constexpr EncodeGroupTable() : scatter(), bytes() {
        for (uint32_t key = 0; key < 256; ++key) {
            for (uint8_t &index : scatter[key]) index = kZeroByte;
            uint32_t out = 0;
            for (uint32_t element = 0; element < 8; ++element) {
                if ((key >> element) & 1u) {
                    scatter[key][out] = kZeroByte;
                    scatter[key][out + 1] = static_cast<uint8_t>(2 * element);
                    scatter[key][out + 2] = static_cast<uint8_t>(2 * element + 1);
                    out += 3;
                } else {
                    scatter[key][out] = static_cast<uint8_t>(2 * element);
                    out += 1;
                }
            }
            bytes[key] = static_cast<uint8_t>(out);
        }
    }
};

inline constexpr DecodeChunkTable kDecodeChunks{};
inline constexpr EncodeGroupTable kEncodeGroups{};

// Bytes an encoder group stores: the group runs only with this much room,
// which is more than the room rule asks before its last element (at most 21
// bytes of codes before it, plus a longest code), so a group that runs
// passes the rule at every element. The bytes past its codes are scratch:
// a group runs only where at least kGroupStore more elements follow it,
// whose codes then overwrite them, so that a stream that is the result has
// nothing of the encoder's own past its end, as with the scalar steps.
constexpr uint32_t kGroupStore = 32;

namespace {  // every kernel file gets its own copy, built for its instruction set

// The deltas of the codes that start in the chunk at `chunk` (16 readable
// bytes), sign-extended to 16 bits, 0 in the lanes past them. `index` is the
// chunk's table index.
inline __m128i chunkDeltas(const uint8_t *chunk, uint32_t index) {
    const __m128i gather = _mm_load_si128(reinterpret_cast<const __m128i *>(kDecodeChunks.gather[index]));
    const __m128i fields = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(chunk)), gather);
    // One-byte lanes hold their byte unsigned; their high index has bit 7
    // set, so this is 0x80 in them and 0 in three-byte lanes, and the flip
    // and subtraction sign-extend exactly the one-byte lanes.
    const __m128i oneByte = _mm_and_si128(_mm_srli_epi16(gather, 8), _mm_set1_epi16(0x80));
    return _mm_sub_epi16(_mm_xor_si128(fields, oneByte), oneByte);
}

// Lanes of a window whose field is 0x8000: in the 32-bit mode, seven-byte
// codes (two mask bits per lane).
inline uint32_t sevenByteCodes(__m128i deltas16) {
    return static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_cmpeq_epi16(deltas16, _mm_set1_epi16(static_cast<short>(0x8000)))));
}

// Inclusive prefix sum of eight 16-bit lanes.
inline __m128i prefixSum16(__m128i v) {
    v = _mm_add_epi16(v, _mm_slli_si128(v, 2));
    v = _mm_add_epi16(v, _mm_slli_si128(v, 4));
    return _mm_add_epi16(v, _mm_slli_si128(v, 8));
}

// Stores the 16-bit running sums of a chunk's deltas, carried on from
// `running` (the sum in every lane), and returns the sum after the chunk.
// Lanes past the codes add 0, so the last lane is the chunk's total; it is
// worked out apart from `running`, which leaves one add from chunk to chunk
// on the dependent chain.
inline __m128i storeChunk16(uint16_t *out, __m128i deltas16, __m128i running) {
    const __m128i sums = prefixSum16(deltas16);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_add_epi16(running, sums));
    return _mm_add_epi16(running, _mm_shuffle_epi8(sums, _mm_set1_epi16(0x0F0E)));
}

// Bit i set: lane i's 16-bit delta lies outside -127..127 (takes three
// bytes). Adding 127 maps the one-byte range onto 0..254, read unsigned.
inline uint32_t longCodes(__m128i deltas16) {
    const __m128i biased = _mm_add_epi16(deltas16, _mm_set1_epi16(127));
    const __m128i isLong = _mm_cmpeq_epi16(_mm_max_epu16(biased, _mm_set1_epi16(255)), biased);
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(isLong, isLong))) & 0xFFu;
}

// Writes the one- and three-byte codes of eight elements: `deltas16` holds
// their deltas as 16-bit numbers, `key` is their longCodes mask. Stores
// kGroupStore bytes at `out` (those past the codes are scratch) and returns
// the codes' length.
inline uint32_t putMixedGroup(uint8_t *out, __m128i deltas16, uint32_t key) {
    const __m128i escape = _mm_set1_epi8(static_cast<char>(kZeroByte));
#ifdef __AVX2__
    const __m256i scatter = _mm256_load_si256(reinterpret_cast<const __m256i *>(kEncodeGroups.scatter[key]));
    const __m256i codes = _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(deltas16), scatter);
    // A scatter index of kZeroByte gives 0; or-ing the index's bit 7 makes it the escape.
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out),
                        _mm256_or_si256(codes, _mm256_and_si256(scatter, _mm256_broadcastsi128_si256(escape))));
#else
    const __m128i *scatter = reinterpret_cast<const __m128i *>(kEncodeGroups.scatter[key]);
    for (int half = 0; half < 2; ++half) {
        const __m128i indices = _mm_load_si128(scatter + half);
        const __m128i codes = _mm_shuffle_epi8(deltas16, indices);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16 * half),
                         _mm_or_si128(codes, _mm_and_si128(indices, escape)));
    }
#endif
    return kEncodeGroups.bytes[key];
}

#ifdef __AVX2__
// The running sum of the 32-bit mode in every lane of a register.
using Sum32 = __m256i;
inline uint32_t sumOf(Sum32 running) { return static_cast<uint32_t>(_mm256_cvtsi256_si32(running)); }
inline Sum32 sumFrom(uint32_t sum) { return _mm256_set1_epi32(static_cast<int>(sum)); }

// Stores the 32-bit running sums of a chunk's deltas, carried on from
// `running`, and returns the sum after the chunk (the last lane, worked out
// apart from `running`, as in storeChunk16).
inline Sum32 storeChunk32(uint32_t *out, __m128i deltas16, Sum32 running) {
    __m256i sums = _mm256_cvtepi16_epi32(deltas16);
    sums = _mm256_add_epi32(sums, _mm256_slli_si256(sums, 4));
    sums = _mm256_add_epi32(sums, _mm256_slli_si256(sums, 8));
    const __m256i laneTotals = _mm256_shuffle_epi32(sums, 0xFF);
    // 0x08 puts the low lane's totals into the high lane and zeroes the low one.
    sums = _mm256_add_epi32(sums, _mm256_permute2x128_si256(laneTotals, laneTotals, 0x08));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), _mm256_add_epi32(running, sums));
    return _mm256_add_epi32(running, _mm256_permutevar8x32_epi32(sums, _mm256_set1_epi32(7)));
}
#else
using Sum32 = __m128i;
inline uint32_t sumOf(Sum32 running) { return static_cast<uint32_t>(_mm_cvtsi128_si32(running)); }
inline Sum32 sumFrom(uint32_t sum) { return _mm_set1_epi32(static_cast<int>(sum)); }

inline __m128i prefixSum32(__m128i v) {
    v = _mm_add_epi32(v, _mm_slli_si128(v, 4));
    return _mm_add_epi32(v, _mm_slli_si128(v, 8));
}

// The same in two 128-bit halves.
inline Sum32 storeChunk32(uint32_t *out, __m128i deltas16, Sum32 running) {
    const __m128i low = prefixSum32(_mm_cvtepi16_epi32(deltas16));
    const __m128i high =
        _mm_add_epi32(prefixSum32(_mm_cvtepi16_epi32(_mm_srli_si128(deltas16, 8))), _mm_shuffle_epi32(low, 0xFF));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_add_epi32(running, low));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 4), _mm_add_epi32(running, high));
    return _mm_add_epi32(running, _mm_shuffle_epi32(high, 0xFF));
}
#endif

// Nonzero where two escapes of a span stand less than three bytes apart.
inline uint64_t closeEscapes(uint64_t escapes) {
    return escapes & ((escapes << 1) | (escapes << 2)) & kSpanChecked;
}

// Clears the escape bits of the span's fields, which leaves the bits of the
// codes' first bytes. The span starts at a code, so escapes that stand apart
// from the ones before them open codes; of the first two that stand close,
// the earlier opens a code and the later is a byte of its field. In the
// 32-bit mode that field may be 0x8000, the opening of a seven-byte code
// whose further bytes the chunks would misread: then the result is false.
template <bool kSevenByteCodes>
inline bool clearFieldEscapes(const uint8_t *span, uint64_t &escapes) {
    for (uint64_t close = closeEscapes(escapes); close != 0; close = closeEscapes(escapes)) {
        const uint32_t field = static_cast<uint32_t>(__builtin_ctzll(close));
        if constexpr (kSevenByteCodes) {
            // The escape two bytes before, its field's low byte 0x00 between them.
            if (field >= 2 && ((escapes >> (field - 2)) & 1u) && span[field - 1] == 0) return false;
        }
        escapes &= ~(uint64_t(1) << field);
    }
    return true;
}

// Table index of chunk c of a span whose escapes open codes: the bytes it
// carries over are 2 after an escape in the last byte before it, 1 after
// one in the byte before that, which are bits 1 and 0 of `escapes << 2` at
// 8c.
inline uint32_t spanChunkIndex(uint64_t shiftedEscapes, uint32_t c) {
    return static_cast<uint32_t>(shiftedEscapes >> (kChunk * c)) & 0x3FFu;
}

// Decodes a span at the cursor: `escapes` is the escape mask of its
// kSpanBytes bytes; kSpanInput stream bytes lie ahead of the cursor, and the
// destination has room for kSpanRoom more elements. No stop of the scalar
// steps can then fall in the span's codes, so the result is theirs. With
// kSevenByteCodes, a seven-byte code sends the span by windows, and the
// first window that holds one ends it: the cursor stays at the window's
// start, and the result is its seven-byte lanes (0 otherwise).
template <bool kSevenByteCodes, typename Element, typename Sum, typename StoreChunk>
inline uint32_t decodeSpan(const uint8_t *src, Element *dst, uint64_t escapes, DecodeCursor &cursor, Sum &running,
                           StoreChunk storeChunk) {
    // Vector stores may alias anything: the cursor is kept in locals so that
    // they do not send it through memory after every chunk.
    const uint8_t *span = src + cursor.position;
    Element *out = dst + cursor.count;
    uint32_t decoded = 0, offset = 0, sevens = 0;
    Sum sum = running;
    uint64_t starts = escapes;
    if (clearFieldEscapes<kSevenByteCodes>(span, starts)) {
        const uint64_t shifted = starts << 2;
        for (uint32_t c = 0; c < kSpanChunks; ++c) {
            const uint32_t index = spanChunkIndex(shifted, c);
            sum = storeChunk(out + decoded, chunkDeltas(span + kChunk * c, index), sum);
            decoded += kDecodeChunks.codes[index];
        }
        offset = kSpanChunks * kChunk + (spanChunkIndex(shifted, kSpanChunks) & 3u);
    } else {
        for (uint32_t w = 0; w < kSpanWindows; ++w) {
            const uint32_t index = (static_cast<uint32_t>(escapes >> offset) & 0xFFu) << 2;
            const __m128i deltas = chunkDeltas(span + offset, index);
            if constexpr (kSevenByteCodes) {
                sevens = sevenByteCodes(deltas);
                if (sevens != 0) break;
            }
            sum = storeChunk(out + decoded, deltas, sum);
            decoded += kDecodeChunks.codes[index];
            offset += kDecodeChunks.bytes[index];
        }
    }
    cursor.position += offset;
    cursor.count += decoded;
    running = sum;
    return sevens;
}

// The 32-bit mode packs the chunks' deltas one after the other in memory
// (each chunk's zero lanes are overwritten by the next one's, the last
// one's by a zero register) and then stores the running sums of eight
// deltas at a time: high-flux chunks hold two or three codes, and the sums
// are the costly part. A load of packed deltas overlaps several stores of
// them, which the CPU cannot forward: it waits until they reach the cache,
// and right after the packing that stalls the span. So the sums of a span
// are stored only once two more spans have packed their deltas (each span
// into its own of three buffers), by which time its stores have left the
// core's queue; every step that needs the running sum first stores the
// pending sums (flushSums32). Measured, two spans gain about a fifth at high
// flux, one span no clear gain and three no more than two.
struct PendingSums32 {
    static constexpr uint32_t kSpans = 2;  // spans whose sums may wait
    alignas(16) int16_t deltas[kSpans + 1][kSpanElements + kChunk];
    uint32_t first[kSpans + 1] = {};  // index of each one's first element in the destination
    uint32_t count[kSpans + 1] = {};  // its elements
    uint32_t oldest = 0;              // buffer of the oldest pending span
    uint32_t spans = 0;               // pending spans
};

// Stores the sums of the oldest pending span. Their lanes past the span's
// codes are those of the elements that follow, which later steps store.
inline void flushOldestSums32(uint32_t *dst, PendingSums32 &pending, Sum32 &running) {
    const uint32_t b = pending.oldest;
    const int16_t *deltas = pending.deltas[b];
    uint32_t *out = dst + pending.first[b];
    Sum32 sum = running;
    for (uint32_t e = 0; e < pending.count[b]; e += kChunk)
        sum = storeChunk32(out + e, _mm_load_si128(reinterpret_cast<const __m128i *>(deltas + e)), sum);
    running = sum;
    pending.oldest = b == PendingSums32::kSpans ? 0 : b + 1;
    --pending.spans;
}

// Stores every pending sum, oldest first.
inline void flushSums32(uint32_t *dst, PendingSums32 &pending, Sum32 &running) {
    while (pending.spans != 0) flushOldestSums32(dst, pending, running);
}

// A span in the 32-bit mode (as decodeSpan); the cursor's count takes in its
// codes at once, their sums stay pending.
inline void decodeSpan32(const uint8_t *src, uint32_t srcLen, uint32_t *dst, uint32_t count, uint64_t escapes,
                         DecodeCursor &cursor, Sum32 &running, PendingSums32 &pending) {
    const uint8_t *span = src + cursor.position;
    uint64_t starts = escapes;
    if (clearFieldEscapes<true>(span, starts)) {
        const uint64_t shifted = starts << 2;
        uint32_t buffer = pending.oldest + pending.spans;
        if (buffer > PendingSums32::kSpans) buffer -= PendingSums32::kSpans + 1;
        int16_t *deltas = pending.deltas[buffer];
        uint32_t decoded = 0;
        for (uint32_t c = 0; c < kSpanChunks; ++c) {
            const uint32_t index = spanChunkIndex(shifted, c);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(deltas + decoded), chunkDeltas(span + kChunk * c, index));
            decoded += kDecodeChunks.codes[index];
        }
        _mm_storeu_si128(reinterpret_cast<__m128i *>(deltas + decoded), _mm_setzero_si128());
        if (pending.spans == PendingSums32::kSpans) flushOldestSums32(dst, pending, running);
        pending.first[buffer] = cursor.count;
        pending.count[buffer] = decoded;
        ++pending.spans;
        cursor.position += kSpanChunks * kChunk + (spanChunkIndex(shifted, kSpanChunks) & 3u);
        cursor.count += decoded;
        return;
    }
    // A seven-byte code: by windows, after the pending sums.
    flushSums32(dst, pending, running);
    auto store = [](uint32_t *out, __m128i deltas, Sum32 sum) { return storeChunk32(out, deltas, sum); };
    const uint32_t sevens = decodeSpan<true>(src, dst, escapes, cursor, running, store);
    if (sevens != 0) {
        // The scalar steps take the window up to its first seven-byte code.
        cursor.sum = sumOf(running);
        decodeCodes32(src, srcLen, dst, count, cursor, static_cast<uint32_t>(__builtin_ctz(sevens)) / 2 + 1);
        running = sumFrom(cursor.sum);
    }
}

// The 16-bit mode has no seven-byte code; `running` holds the sum in every
// 16-bit lane.
inline void decodeSpan16(const uint8_t *src, uint16_t *dst, uint64_t escapes, DecodeCursor &cursor,
                         __m128i &running) {
    auto store = [](uint16_t *out, __m128i deltas, __m128i sum) { return storeChunk16(out, deltas, sum); };
    decodeSpan<false>(src, dst, escapes, cursor, running, store);
}

} // namespace

} // namespace tavrix::codec::cbf

#endif
