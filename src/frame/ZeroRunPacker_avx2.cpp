// The zero-run packer and unpacker, AVX2 kernels: whole blocks at a time.
//
// Packer: one compare finds the zero bytes of a 32-byte block. A block of
// zeros only adds to the run counted so far. A block whose eight 32-bit
// words all have the same zero bytes (counts below 256 stored as words are
// X 00 00 00 throughout a low-flux frame) packs with one shuffle of the
// whole block and the codes merged in from a table. Any other block gets
// the length of the zero run before every byte from a prefix maximum over
// the positions of its non-zero bytes, and each 8-byte group is packed with
// one byte shuffle from a table indexed by the group's zero bytes and
// whether the byte before the group is zero: a non-zero byte after zeros
// becomes 00, the run length and the byte; one after a non-zero byte stays
// as it is; zeros vanish. The shuffled bytes are stored whole (16 bytes)
// and the output advances by their length, so the stores run ahead of the
// packed bytes. They go into a small buffer on the stack that is copied out
// in whole pieces (streaming for outputs past the cache): the destination
// never sees a byte past the packed length. Blocks run only while the
// output has room for the most a block can give, so the byte loop's
// output tests could not fail inside them; the byte loop packs the rest
// and keeps the stopping rule exactly.
//
// Unpacker: eight codes 00 03 X or 00 02 X Y in a row (the words of such
// frames) are recognised with two compares and unpacked with one shuffle.
// Elsewhere the zero bytes of a 64-byte window are the run codes (a copied
// byte is never zero, a one-byte length never either): a code whose run
// and the literals before it fit 16 bytes takes one load, one mask and one
// store; longer ones take a few 32-byte stores; the window's last literals
// one copy. Anything else (a long or invalid length, little room left, the
// end of the data) goes through the byte loop one element at a time, which
// fills a long run with one memset and makes every damaged stream end
// exactly where the byte loop ends it.
#include <immintrin.h>

#include <algorithm>

#include "frame/ZeroRunPacker.h"

namespace tavrix::frame::zerorun {

namespace {

// ---- packer ----

constexpr uint32_t kBlock = 32;
// A block packs to at most 52 bytes: a run code of up to 6 bytes carried in
// with its ending byte, then a non-zero byte after a 2-byte code at every
// second position. With this much room left no output test of the byte
// loop could fail inside a block, so the blocks skip them.
constexpr uint32_t kBlockRoom = 64;
// Runs carried into a block below this stay below 128 through the block,
// so every code the shuffles write has a one-byte length.
constexpr uint32_t kShortCarry = 128 - kBlock;

// Shuffle of one 8-byte group, indexed by (zero bits of the group's bytes)
// << 1 | (byte before the group is zero). The shuffle source holds the
// group's 8 bytes in lanes 0-7 and the run before each of them in lanes
// 8-15; index 0x80 gives 00.
struct GroupShuffles {
    alignas(16) uint8_t shuffle[512][16];
    uint8_t length[512];
};

constexpr GroupShuffles makeGroupShuffles() {
    GroupShuffles t{};
    for (uint32_t index = 0; index < 512; ++index) {
        bool zeroBefore = (index & 1u) != 0;
        uint32_t n = 0;
        for (uint32_t i = 0; i < 8; ++i) {
            const bool zero = ((index >> (i + 1)) & 1u) != 0;
            if (!zero) {
                if (zeroBefore) {
                    t.shuffle[index][n++] = 0x80;
                    t.shuffle[index][n++] = uint8_t(8 + i);
                }
                t.shuffle[index][n++] = uint8_t(i);
            }
            zeroBefore = zero;
        }
        t.length[index] = uint8_t(n);
        for (; n < 16; ++n) t.shuffle[index][n] = 0x80;
    }
    return t;
}

alignas(64) constexpr GroupShuffles kGroupShuffles = makeGroupShuffles();

// For each byte of a 16-byte half: the zeros right before it, counting the
// `carry` zeros before the half for the bytes that no non-zero byte of the
// half precedes. Meaningful for the non-zero bytes; below 128 when carry is
// below 113.
inline __m128i runsBefore(__m128i zeroLanes, uint32_t carry) {
    const __m128i index = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m128i one = _mm_set1_epi8(1);
    // Position + 1 of each non-zero byte, then the maximum up to each lane:
    // one past the last non-zero byte at or before it (0 for none).
    __m128i last = _mm_andnot_si128(zeroLanes, _mm_add_epi8(index, one));
    last = _mm_max_epu8(last, _mm_slli_si128(last, 1));
    last = _mm_max_epu8(last, _mm_slli_si128(last, 2));
    last = _mm_max_epu8(last, _mm_slli_si128(last, 4));
    last = _mm_max_epu8(last, _mm_slli_si128(last, 8));
    const __m128i start = _mm_slli_si128(last, 1);  // where the run before each lane starts
    const __m128i fromStart = _mm_cmpeq_epi8(start, _mm_setzero_si128());
    return _mm_add_epi8(_mm_sub_epi8(index, start),
                        _mm_and_si128(fromStart, _mm_set1_epi8(static_cast<char>(carry))));
}

inline uint32_t packGroup(__m128i bytes, __m128i runs, bool high, uint32_t index, uint8_t *to) {
    const __m128i source = high ? _mm_unpackhi_epi64(bytes, runs) : _mm_unpacklo_epi64(bytes, runs);
    const __m128i shuffle = _mm_load_si128(reinterpret_cast<const __m128i *>(kGroupShuffles.shuffle[index]));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(to), _mm_shuffle_epi8(source, shuffle));
    return kGroupShuffles.length[index];
}

// Zero bytes at the end of a block that is not all zeros.
inline uint32_t trailingZeros(uint32_t zeroMask) { return uint32_t(__builtin_clz(~zeroMask)); }

// Packs a block that is not all zeros, with `run` < kShortCarry zeros
// before it, into `to` (room for 52 bytes plus a 16-byte store); returns the
// bytes packed.
inline uint32_t packShortBlock(__m256i block, uint32_t zeroMask, uint32_t run, uint8_t *to) {
    const __m256i zeroLanes = _mm256_cmpeq_epi8(block, _mm256_setzero_si256());
    const __m128i low = _mm256_castsi256_si128(block), high = _mm256_extracti128_si256(block, 1);
    const uint32_t lowZeros = zeroMask & 0xFFFFu;
    const uint32_t highCarry = uint32_t(__builtin_clz(~(zeroMask << 16))) + (lowZeros == 0xFFFFu ? run : 0);
    const __m128i lowRuns = runsBefore(_mm256_castsi256_si128(zeroLanes), run);
    const __m128i highRuns = runsBefore(_mm256_extracti128_si256(zeroLanes, 1), highCarry);
    // Bit 0: the byte before the block is zero; bits 1-32: the block's.
    const uint64_t zeros = uint64_t(zeroMask) << 1 | uint64_t(run != 0);
    uint32_t written = packGroup(low, lowRuns, false, uint32_t(zeros) & 0x1FFu, to);
    written += packGroup(low, lowRuns, true, uint32_t(zeros >> 8) & 0x1FFu, to + written);
    written += packGroup(high, highRuns, false, uint32_t(zeros >> 16) & 0x1FFu, to + written);
    written += packGroup(high, highRuns, true, uint32_t(zeros >> 24) & 0x1FFu, to + written);
    return written;
}

// Packs a block that is not all zeros after a long run (its code may need
// more than one length byte): a step per non-zero byte.
inline uint32_t packLongRunBlock(const uint8_t *in, uint32_t zeroMask, uint32_t run, uint8_t *to) {
    uint32_t nonZero = ~zeroMask;
    uint32_t written = 0;
    uint32_t next = 0;  // the byte after the last non-zero one handled
    while (nonZero != 0) {
        const uint32_t at = uint32_t(__builtin_ctz(nonZero));
        nonZero &= nonZero - 1;
        run += at - next;
        if (run != 0) written += makeRunCode(run, to + written);
        run = 0;
        to[written++] = in[at];
        next = at + 1;
    }
    return written;
}

// Blocks whose eight 32-bit words all have the same zero bytes (a frame of
// counts below 256 stored as 32-bit words: every word is X 00 00 00) pack
// with one shuffle of the whole block: every word packs the same way, and
// only the first run of the block differs, by the zeros carried in. For the
// patterns whose four words pack to at most 16 bytes the table holds the
// shuffle of a 16-byte half, the code bytes to merge in, and the length
// byte of that first run.
struct alignas(128) WordPattern {
    uint8_t shuffle[32];   // the same for both halves
    uint8_t codes[32];     // 00 and the lengths of the runs
    uint8_t firstRun[16];  // FF at the length of the block's first run
    // The block fits the pattern when run - runLow < runCount: no zero
    // before it when words end in a non-zero byte, else 1 to 119 (the
    // first run then has a one-byte length); runCount 0: too long a pattern.
    uint32_t runLow;
    uint32_t runCount;
    uint32_t halfLength;   // packed bytes of four words
    uint32_t trailing;     // zero bytes at the end of a word
};

struct WordPatterns {
    WordPattern pattern[16];
};

constexpr WordPatterns makeWordPatterns() {
    WordPatterns t{};
    for (uint32_t zeros = 0; zeros < 16; ++zeros) {
        WordPattern &w = t.pattern[zeros];
        uint32_t trailing = 0;
        while (trailing < 4 && ((zeros >> (3 - trailing)) & 1u) != 0) ++trailing;
        uint8_t shuffle[48] = {}, codes[48] = {}, firstRun[48] = {};
        uint32_t n = 0;
        for (uint32_t word = 0; word < 4; ++word) {
            uint32_t before = trailing;  // the zeros that end the previous word
            for (uint32_t byte = 0; byte < 4; ++byte) {
                if (((zeros >> byte) & 1u) != 0) {
                    ++before;
                    continue;
                }
                if (before > 0) {
                    shuffle[n] = 0x80;
                    codes[n++] = 0;
                    shuffle[n] = 0x80;
                    codes[n] = uint8_t(before);
                    // The run reaches into the word before: for the block's
                    // first word that is the run carried in.
                    if (word == 0 && trailing > 0 && before == trailing + byte) firstRun[n] = 0xFF;
                    ++n;
                }
                shuffle[n++] = uint8_t(4 * word + byte);
                before = 0;
            }
        }
        // All zeros never get here (a block of zeros packs to nothing).
        if (zeros == 15 || n > 16) continue;
        for (uint32_t i = 0; i < 32; ++i) {
            w.shuffle[i] = i % 16 < n ? shuffle[i % 16] : 0x80;
            w.codes[i] = i % 16 < n ? codes[i % 16] : 0;
        }
        for (uint32_t i = 0; i < 16; ++i) w.firstRun[i] = firstRun[i];
        w.runLow = trailing == 0 ? 0 : 1;
        w.runCount = trailing == 0 ? 1 : 119;
        w.halfLength = n;
        w.trailing = trailing;
    }
    return t;
}

constexpr WordPatterns kWordPatterns = makeWordPatterns();

// Packs a block whose words share their zero bytes into `to` (room for 32
// bytes) and returns the bytes packed, setting *run to the zeros it ends
// with; 0 when the block is not such a block, when its pattern packs too
// long, or when the run carried in does not fit the pattern.
inline uint32_t packUniformBlock(__m256i block, uint32_t zeroMask, uint32_t *run, uint8_t *to) {
    // The same zero bytes in every word: the mask equals itself turned by
    // one word.
    if (zeroMask != ((zeroMask >> 4) | (zeroMask << 28))) return 0;
    const WordPattern &w = kWordPatterns.pattern[zeroMask & 0xFu];
    if (*run - w.runLow >= w.runCount) return 0;
    const __m256i packed =
        _mm256_or_si256(_mm256_shuffle_epi8(block, _mm256_load_si256(reinterpret_cast<const __m256i *>(w.shuffle))),
                        _mm256_load_si256(reinterpret_cast<const __m256i *>(w.codes)));
    __m128i low = _mm256_castsi256_si128(packed);
    if (*run != w.trailing) {
        // The table's first run has `trailing` zeros before the word; the
        // block has *run.
        low = _mm_add_epi8(low, _mm_and_si128(_mm_set1_epi8(static_cast<char>(*run - w.trailing)),
                                              _mm_load_si128(reinterpret_cast<const __m128i *>(w.firstRun))));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i *>(to), low);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(to + w.halfLength), _mm256_extracti128_si256(packed, 1));
    *run = w.trailing;
    return 2u * w.halfLength;
}

// The word pattern of the last block packed by packUniformBlock, held in
// registers: a frame's blocks repeat it over long stretches.
struct RepeatedPattern {
    uint32_t zeroMask = 0xFFFFFFFFu;  // no block that packs has this mask
    uint32_t trailing = 0;
    uint32_t halfLength = 0;
    __m256i shuffle = _mm256_setzero_si256();
    __m256i codes = _mm256_setzero_si256();

    void remember(uint32_t mask) {
        const WordPattern &w = kWordPatterns.pattern[mask & 0xFu];
        zeroMask = mask;
        trailing = w.trailing;
        halfLength = w.halfLength;
        shuffle = _mm256_load_si256(reinterpret_cast<const __m256i *>(w.shuffle));
        codes = _mm256_load_si256(reinterpret_cast<const __m256i *>(w.codes));
    }
};

inline bool allZero128(const uint8_t *in) {
    const __m256i *v = reinterpret_cast<const __m256i *>(in);
    const __m256i any = _mm256_or_si256(_mm256_or_si256(_mm256_loadu_si256(v), _mm256_loadu_si256(v + 1)),
                                        _mm256_or_si256(_mm256_loadu_si256(v + 2), _mm256_loadu_si256(v + 3)));
    return _mm256_testz_si256(any, any) != 0;
}

// The input is prefetched this far ahead: the hardware prefetcher alone
// leaves the block loop waiting for memory on frames past the cache.
constexpr uint32_t kPrefetchAhead = 2048;

inline void prefetchAhead(const uint8_t *in, uint32_t inPos, uint32_t srcLen) {
    if (srcLen - inPos > kPrefetchAhead)
        _mm_prefetch(reinterpret_cast<const char *>(in + inPos + kPrefetchAhead), _MM_HINT_T0);
}

// Packed bytes collect here and go to the destination in whole 32-byte
// pieces once there are this many.
constexpr uint32_t kFlush = 2048;
// Blocks packed between two tests of the room and of the stage.
constexpr uint32_t kStageBlocks = 16;
// The most a block packs to (see kBlockRoom).
constexpr uint32_t kBlockMost = 52;

// Outputs of at least this many bytes go out with non-temporal stores: far
// past the cache, they skip the read-for-ownership of every destination
// line (as the pixel kernels do, and for the same reason).
constexpr uint32_t kStreamThreshold = uint32_t(12) << 20;

// Copies whole 32-byte pieces. The empty asm keeps the compiler from
// turning the loop into a string move, which starts slowly at this size.
inline void copyPieces(uint8_t *to, const uint8_t *from, uint32_t bytes) {
    for (uint32_t i = 0; i < bytes; i += 32) {
        __m256i piece = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(from + i));
        __asm__("" : "+x"(piece));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(to + i), piece);
    }
}

// The same into a 32-byte aligned destination, with non-temporal stores.
inline void streamPieces(uint8_t *to, const uint8_t *from, uint32_t bytes) {
    for (uint32_t i = 0; i < bytes; i += 32)
        _mm256_stream_si256(reinterpret_cast<__m256i *>(to + i),
                            _mm256_loadu_si256(reinterpret_cast<const __m256i *>(from + i)));
}

// Moves the staged bytes that fill whole 32-byte pieces of the destination
// from `stage` to out + *outPos and the rest (with the bytes stores wrote
// ahead of it, fewer than 64 together) to the front of the stage. Streaming
// aligns the pieces to the destination: the first flush writes the bytes
// up to a 32-byte boundary with plain stores.
inline void flushStage(uint8_t *stage, uint32_t *staged, uint8_t *out, uint32_t *outPos, bool stream) {
    uint32_t head = 0;
    if (stream) {
        head = uint32_t(-reinterpret_cast<uintptr_t>(out + *outPos)) & 31u;
        std::memcpy(out + *outPos, stage, head);
    }
    const uint32_t whole = (*staged - head) & ~31u;
    if (stream) streamPieces(out + *outPos + head, stage + head, whole);
    else copyPieces(out + *outPos, stage, whole);
    const uint32_t flushed = head + whole;
    *outPos += flushed;
    *staged -= flushed;
    copyPieces(stage, stage + flushed, 64);
}
// Behind the flush mark: kStageBlocks blocks, the 16 bytes their stores run
// ahead and the 64 bytes the flush moves to the front.
constexpr uint32_t kStageSlack = kStageBlocks * kBlockMost + 64;

// ---- unpacker ----

constexpr uint32_t kWindow = 64;
// A window reads up to 128 bytes: 64 tested, a length byte behind them and
// literal copies of up to 64 bytes from inside it.
constexpr uint32_t kWindowRead = 2 * kWindow;
// Room for the longest store sequence of one code: 64 bytes of literals and
// 128 bytes of zeros behind up to 63 of them.
constexpr uint32_t kLongCodeRoom = 192;

struct LowMasks {
    alignas(16) uint8_t mask[17][16];
};

constexpr LowMasks makeLowMasks() {
    LowMasks t{};
    for (uint32_t n = 0; n <= 16; ++n)
        for (uint32_t i = 0; i < 16; ++i) t.mask[n][i] = i < n ? 0xFF : 0x00;
    return t;
}

// mask[n]: n bytes kept, the rest zero.
alignas(64) constexpr LowMasks kLowMasks = makeLowMasks();

// Eight run codes in a row that each restore a word of the commonest
// frames: 00 03 X (a count below 256 in a 32-bit word, X 00 00 00 after
// the zeros of the word before) and 00 02 X Y (a count below 65536). Four
// codes fill a 16-byte half of the output; the table holds, per half, which
// packed bytes must be which (mask and value), the literal bytes that must
// not be zero, and the shuffle that restores the half.
struct CodePattern {
    alignas(32) uint8_t mask[32];
    alignas(32) uint8_t value[32];
    alignas(32) uint8_t shuffle[32];
    uint32_t literalBits;  // literal bytes of the two halves as loaded
    uint32_t halfLength;   // packed bytes of four codes
};

constexpr CodePattern makeCodePattern(uint32_t run, uint32_t literals) {
    CodePattern c{};
    const uint32_t code = 2 + literals;
    c.halfLength = 4 * code;
    for (uint32_t half = 0; half < 2; ++half) {
        for (uint32_t i = 0; i < 16; ++i) {
            const uint32_t lane = 16 * half + i;
            c.shuffle[lane] = 0x80;
            if (i >= c.halfLength) continue;
            if (i % code < 2) {
                c.mask[lane] = 0xFF;
                c.value[lane] = i % code == 0 ? 0 : uint8_t(run);
            } else {
                c.literalBits |= 1u << lane;
            }
        }
        for (uint32_t k = 0; k < 4; ++k)
            for (uint32_t j = 0; j < literals; ++j) c.shuffle[16 * half + 4 * k + run + j] = uint8_t(code * k + 2 + j);
    }
    return c;
}

alignas(64) constexpr CodePattern kCodePatterns[] = {makeCodePattern(3, 1), makeCodePattern(2, 2)};

// Unpacks eight codes of one of the patterns at `at` (the two halves read
// 32 bytes) into 32 bytes at `to`; returns the packed bytes used, 0 (and
// nothing written) when the bytes there are not such codes.
inline uint32_t unpackCodePattern(const uint8_t *at, uint8_t *to) {
    for (const CodePattern &c : kCodePatterns) {
        const __m256i packed =
            _mm256_loadu2_m128i(reinterpret_cast<const __m128i *>(at + c.halfLength), reinterpret_cast<const __m128i *>(at));
        const __m256i codes = _mm256_and_si256(packed, _mm256_load_si256(reinterpret_cast<const __m256i *>(c.mask)));
        const __m256i value = _mm256_load_si256(reinterpret_cast<const __m256i *>(c.value));
        const uint32_t same = uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(codes, value)));
        const uint32_t zero = uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(packed, _mm256_setzero_si256())));
        if (same != 0xFFFFFFFFu || (zero & c.literalBits) != 0) continue;
        const __m256i shuffle = _mm256_load_si256(reinterpret_cast<const __m256i *>(c.shuffle));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(to), _mm256_shuffle_epi8(packed, shuffle));
        return 2 * c.halfLength;
    }
    return 0;
}

// The longest run of literals before a code pattern that the pattern step
// takes along (a phase of the words: a frame's first word packs to X alone).
constexpr uint32_t kPatternLead = 3;
// A pattern step reads 16 bytes of literals, then 32 bytes behind up to
// kPatternLead of them, and writes 32 bytes behind them.
constexpr uint32_t kPatternRoom = kPatternLead + 32;

inline uint64_t zeroBytes64(const uint8_t *at) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at + 32));
    const uint32_t low = uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, zero)));
    const uint32_t high = uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, zero)));
    return uint64_t(high) << 32 | low;
}

inline void copy64(uint8_t *to, const uint8_t *from) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(from));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(from + 32));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(to), a);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(to + 32), b);
}

// Unpacks from the window at `window` (kWindowRead bytes readable) while
// its codes take the fast stores. Returns the packed bytes consumed and
// advances *outPos; stops at a code the byte loop must read, with
// everything before it unpacked. Stores may write behind the new *outPos
// (never past dstCapacity); later output overwrites them.
inline uint32_t unpackWindow(const uint8_t *window, uint8_t *out, uint32_t *outPos, uint32_t dstCapacity) {
    uint64_t zeros = zeroBytes64(window);
    uint32_t next = 0;  // the first window byte not yet unpacked
    uint32_t pos = *outPos;
    while (zeros != 0) {
        const uint32_t at = uint32_t(__builtin_ctzll(zeros));
        const uint32_t run = window[at + 1];
        const uint32_t literals = at - next;
        const uint32_t room = dstCapacity - pos;
        if (run - 1u < 0x7Fu && literals + run <= 16 && room >= 16) {
            // Literals and zeros in one store: the bytes behind the
            // literals are masked to zero.
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(window + next));
            const __m128i keep = _mm_load_si128(reinterpret_cast<const __m128i *>(kLowMasks.mask[literals]));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + pos), _mm_and_si128(bytes, keep));
        } else if (run - 1u < 0x7Fu && room >= kLongCodeRoom) {
            copy64(out + pos, window + next);
            uint8_t *zerosAt = out + pos + literals;
            for (uint32_t done = 0; done < run; done += 32)
                _mm256_storeu_si256(reinterpret_cast<__m256i *>(zerosAt + done), _mm256_setzero_si256());
        } else {
            // The byte loop reads this code; the literals before it go now.
            if (literals > room) {
                *outPos = pos;
                return next;
            }
            std::memcpy(out + pos, window + next, literals);
            *outPos = pos + literals;
            return at;
        }
        pos += literals + run;
        next = at + 2;  // a one-byte length is never zero, so no bit marks it
        zeros &= zeros - 1;
    }
    if (next < kWindow) {
        // The literals to the end of the window.
        const uint32_t literals = kWindow - next;
        const uint32_t room = dstCapacity - pos;
        if (room >= kWindow) {
            copy64(out + pos, window + next);
        } else if (literals <= room) {
            std::memcpy(out + pos, window + next, literals);
        } else {
            *outPos = pos;
            return next;
        }
        pos += literals;
        next = kWindow;
    }
    *outPos = pos;
    return next;
}

} // namespace

uint32_t packAvx2(const uint8_t *in, uint32_t srcLen, uint8_t *out, uint32_t dstCapacity) {
    alignas(32) uint8_t stage[kFlush + kStageSlack];
    uint32_t run = 0, inPos = 0;
    uint32_t outPos = 0;  // bytes in the destination
    uint32_t staged = 0;  // packed bytes behind them, in `stage`
    const bool stream = std::min(srcLen, dstCapacity) >= kStreamThreshold;
    RepeatedPattern repeated;
    for (;;) {
        const uint32_t room = dstCapacity - outPos - staged;
        uint32_t blocks = (srcLen - inPos) / kBlock;
        if (blocks == 0 || room < kBlockRoom) break;
        // As many blocks as keep kBlockRoom whatever they pack.
        blocks = std::min({blocks, (room - kBlockRoom) / kBlockMost + 1, kStageBlocks});
        const uint32_t end = inPos + blocks * kBlock;
        while (inPos < end) {
            prefetchAhead(in, inPos, srcLen);
            const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + inPos));
            const uint32_t zeroMask =
                uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(block, _mm256_setzero_si256())));
            if (zeroMask == 0xFFFFFFFFu) {
                // Zeros only add to the run (srcLen < 2^32, so it cannot wrap).
                run += kBlock;
                inPos += kBlock;
                // Zeros need neither room nor stage: skip them to the next
                // non-zero byte, however far.
                while (srcLen - inPos >= 4 * kBlock && allZero128(in + inPos)) {
                    prefetchAhead(in, inPos, srcLen);
                    prefetchAhead(in, inPos + 64, srcLen);
                    run += 4 * kBlock;
                    inPos += 4 * kBlock;
                }
                continue;
            }
            if (zeroMask == repeated.zeroMask && run == repeated.trailing) {
                // The pattern of the block before, with the zeros it ended
                // with: the table entry is in registers already.
                const __m256i packed = _mm256_or_si256(_mm256_shuffle_epi8(block, repeated.shuffle), repeated.codes);
                _mm_storeu_si128(reinterpret_cast<__m128i *>(stage + staged), _mm256_castsi256_si128(packed));
                _mm_storeu_si128(reinterpret_cast<__m128i *>(stage + staged + repeated.halfLength),
                                 _mm256_extracti128_si256(packed, 1));
                staged += 2 * repeated.halfLength;
                inPos += kBlock;
                continue;
            }
            uint32_t packed = packUniformBlock(block, zeroMask, &run, stage + staged);
            if (packed != 0) {
                repeated.remember(zeroMask);
            } else {
                packed = run < kShortCarry ? packShortBlock(block, zeroMask, run, stage + staged)
                                           : packLongRunBlock(in + inPos, zeroMask, run, stage + staged);
                run = trailingZeros(zeroMask);
            }
            staged += packed;
            inPos += kBlock;
        }
        if (staged >= kFlush) flushStage(stage, &staged, out, &outPos, stream);
    }
    std::memcpy(out + outPos, stage, staged);
    outPos += staged;
    if (stream) _mm_sfence();  // the caller sees an ordinary, completed write
    return packFrom(in, srcLen, out, dstCapacity, inPos, outPos, run);
}

uint32_t unpackAvx2(const uint8_t *in, uint32_t srcLen, uint8_t *out, uint32_t dstCapacity) {
    uint32_t inPos = 0, outPos = 0;
    while (inPos < srcLen) {
        // A code with a long run (a sparse frame's) goes to the byte loop
        // straight away, which fills the run with one memset.
        if (in[inPos] == 0 && srcLen - inPos >= 2 && (in[inPos + 1] & 0x80u) != 0) {
            if (!unpackElement(in, srcLen, &inPos, out, dstCapacity, &outPos)) return 0;
            continue;
        }
        if (srcLen - inPos >= kWindowRead && dstCapacity - outPos >= kPatternRoom) {
            // Eight codes of a pattern, after at most kPatternLead literals.
            const uint8_t *at = in + inPos;
            const uint32_t zeros = uint32_t(_mm_movemask_epi8(
                _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(at)), _mm_setzero_si128())));
            const uint32_t literals = zeros == 0 ? 16 : uint32_t(__builtin_ctz(zeros));
            if (literals <= kPatternLead) {
                _mm_storeu_si128(reinterpret_cast<__m128i *>(out + outPos),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i *>(at)));
                if ((at[literals + 1] & 0x80u) != 0) {
                    // The literals, then a code with a long run.
                    inPos += literals;
                    outPos += literals;
                    continue;
                }
                uint32_t used = unpackCodePattern(at + literals, out + outPos + literals);
                if (used != 0) {
                    inPos += literals + used;
                    outPos += literals + 32;
                    // A pattern ends right before the next code.
                    while (srcLen - inPos >= kWindowRead && dstCapacity - outPos >= 32 &&
                           (used = unpackCodePattern(in + inPos, out + outPos)) != 0) {
                        prefetchAhead(in, inPos, srcLen);
                        inPos += used;
                        outPos += 32;
                    }
                    continue;
                }
            }
        }
        if (srcLen - inPos >= kWindowRead) {
            const uint32_t used = unpackWindow(in + inPos, out, &outPos, dstCapacity);
            inPos += used;
            if (used >= kWindow) continue;
        }
        // One literal or one whole run code at a time.
        if (!unpackElement(in, srcLen, &inPos, out, dstCapacity, &outPos)) return 0;
    }
    return fillToCapacity(out, outPos, dstCapacity);
}

} // namespace tavrix::frame::zerorun
