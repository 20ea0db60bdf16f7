// Image moments, AVX2 kernel: eight columns of two rows at a time.
//
// The column sums and the row sum are 32-bit lanes that wrap like the
// scalar sums (wrapping addition is associative, so the lane order does not
// matter). M11 is summed per row as y * T(y) with T(y) = the sum of x * v
// over the row in 64-bit lanes: modulo 2^64 that equals the sum of
// (x * y) * v exactly as long as no x * y of the row exceeds 32 bits. Rows
// where the 32-bit product x * y would wrap (frames of more than 2^32
// pixels) go through the scalar reference, which wraps it as defined.
#include <immintrin.h>

#include "stats/Statistics.h"

namespace tavrix::stats {

namespace {

inline uint32_t horizontalSum32(__m256i lanes) {
    __m128i sum = _mm_add_epi32(_mm256_castsi256_si128(lanes), _mm256_extracti128_si256(lanes, 1));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(1, 0, 3, 2)));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(2, 3, 0, 1)));
    return uint32_t(_mm_cvtsi128_si32(sum));
}

inline uint64_t horizontalSum64(__m256i lanes) {
    __m128i sum = _mm_add_epi64(_mm256_castsi256_si128(lanes), _mm256_extracti128_si256(lanes, 1));
    sum = _mm_add_epi64(sum, _mm_unpackhi_epi64(sum, sum));
    return uint64_t(_mm_cvtsi128_si64(sum));
}

struct RowSums {
    uint32_t sum;        // the row's 32-bit wrapping sum R(y)
    uint64_t weighted;   // T(y): the sum of x * v, modulo 2^64
};

// One row: adds it to the column sums and returns R(y) and T(y).
inline RowSums sumRow(const uint32_t *row, uint32_t width, uint32_t *columnSums) {
    const __m256i step = _mm256_set1_epi64x(8);
    __m256i xEven = _mm256_setr_epi64x(0, 2, 4, 6);  // columns of lanes 0, 2, 4, 6
    __m256i xOdd = _mm256_setr_epi64x(1, 3, 5, 7);   // columns of lanes 1, 3, 5, 7
    __m256i rowLanes = _mm256_setzero_si256();
    __m256i weightedEven = _mm256_setzero_si256();
    __m256i weightedOdd = _mm256_setzero_si256();
    uint32_t x = 0;
    for (; width - x >= 8; x += 8) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(row + x));
        __m256i *columns = reinterpret_cast<__m256i *>(columnSums + x);
        _mm256_storeu_si256(columns, _mm256_add_epi32(_mm256_loadu_si256(columns), v));
        rowLanes = _mm256_add_epi32(rowLanes, v);
        // mul_epu32 takes the low 32 bits of each 64-bit lane: the even
        // pixels directly, the odd ones after a shift.
        weightedEven = _mm256_add_epi64(weightedEven, _mm256_mul_epu32(v, xEven));
        weightedOdd = _mm256_add_epi64(weightedOdd, _mm256_mul_epu32(_mm256_srli_epi64(v, 32), xOdd));
        xEven = _mm256_add_epi64(xEven, step);
        xOdd = _mm256_add_epi64(xOdd, step);
    }
    RowSums sums{horizontalSum32(rowLanes), horizontalSum64(_mm256_add_epi64(weightedEven, weightedOdd))};
    for (; x < width; ++x) {
        const uint32_t v = row[x];
        columnSums[x] += v;
        sums.sum += v;
        sums.weighted += uint64_t(x) * v;
    }
    return sums;
}

// Two rows at once: one load and store of the column sums and one set of
// column vectors serve both rows.
inline void sumTwoRows(const uint32_t *row0, const uint32_t *row1, uint32_t width, uint32_t *columnSums,
                       RowSums &sums0, RowSums &sums1) {
    const __m256i step = _mm256_set1_epi64x(8);
    __m256i xEven = _mm256_setr_epi64x(0, 2, 4, 6);
    __m256i xOdd = _mm256_setr_epi64x(1, 3, 5, 7);
    __m256i rowLanes0 = _mm256_setzero_si256(), rowLanes1 = _mm256_setzero_si256();
    __m256i weighted0 = _mm256_setzero_si256(), weighted1 = _mm256_setzero_si256();
    uint32_t x = 0;
    for (; width - x >= 8; x += 8) {
        const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(row0 + x));
        const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(row1 + x));
        __m256i *columns = reinterpret_cast<__m256i *>(columnSums + x);
        _mm256_storeu_si256(columns, _mm256_add_epi32(_mm256_loadu_si256(columns), _mm256_add_epi32(v0, v1)));
        rowLanes0 = _mm256_add_epi32(rowLanes0, v0);
        rowLanes1 = _mm256_add_epi32(rowLanes1, v1);
        weighted0 = _mm256_add_epi64(weighted0, _mm256_mul_epu32(v0, xEven));
        weighted1 = _mm256_add_epi64(weighted1, _mm256_mul_epu32(v1, xEven));
        weighted0 = _mm256_add_epi64(weighted0, _mm256_mul_epu32(_mm256_srli_epi64(v0, 32), xOdd));
        weighted1 = _mm256_add_epi64(weighted1, _mm256_mul_epu32(_mm256_srli_epi64(v1, 32), xOdd));
        xEven = _mm256_add_epi64(xEven, step);
        xOdd = _mm256_add_epi64(xOdd, step);
    }
    sums0 = RowSums{horizontalSum32(rowLanes0), horizontalSum64(weighted0)};
    sums1 = RowSums{horizontalSum32(rowLanes1), horizontalSum64(weighted1)};
    for (; x < width; ++x) {
        const uint32_t v0 = row0[x], v1 = row1[x];
        columnSums[x] += v0 + v1;
        sums0.sum += v0;
        sums1.sum += v1;
        sums0.weighted += uint64_t(x) * v0;
        sums1.weighted += uint64_t(x) * v1;
    }
}

inline void addRow(const RowSums &sums, uint32_t y, RawMoments &moments) {
    moments.m11 += uint64_t(y) * sums.weighted;
    const uint64_t rowMoment = uint64_t(sums.sum) * y;
    moments.m01 += rowMoment;
    moments.m02 += rowMoment * y;
}

} // namespace

void accumulateRowsAvx2(const uint32_t *rows, size_t rowStride, uint32_t width, uint32_t firstRow,
                        uint32_t rowCount, uint32_t *columnSums, RawMoments &moments) {
    if (width == 0) return;
    const uint64_t lastColumn = width - 1;
    uint32_t i = 0;
    // Pairs of rows while the second row's x * y still fits in 32 bits (and
    // so does the first's). The loops compare what is left, not i + 2 or
    // x + 8, which would wrap at 2^32 for the largest geometries.
    for (; rowCount - i >= 2 && lastColumn * (firstRow + i + 1) <= UINT32_MAX; i += 2) {
        const uint32_t *row = rows + i * rowStride;
        RowSums sums0, sums1;
        sumTwoRows(row, row + rowStride, width, columnSums, sums0, sums1);
        addRow(sums0, firstRow + i, moments);
        addRow(sums1, firstRow + i + 1, moments);
    }
    for (; i < rowCount; ++i) {
        const uint32_t *row = rows + i * rowStride;
        const uint32_t y = firstRow + i;
        if (lastColumn * y > UINT32_MAX) {
            accumulateRowsScalar(row, rowStride, width, y, 1, columnSums, moments);
            continue;
        }
        addRow(sumRow(row, width, columnSums), y, moments);
    }
}

} // namespace tavrix::stats
