// Heap vectors and matrices of the fitting engine and the analysis stages.
// Every vector carries one guard cell on each side of its elements, so that a
// write just outside it is reported when it is released; float vectors start
// as not-a-number, so that an element nobody wrote shows in any result.
#include "libTavrix.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "frame/Diagnostics.h"

namespace {

// 3735931648.0f is the float nearest to 0xDEADCAFE; the int guard is that
// word itself read as a signed 32-bit integer.
constexpr uint32_t kFloatGuardBits = 0x4F5EADCBu;
constexpr uint32_t kQuietNanBits = 0x7FC00000u;
constexpr int32_t kIntGuard = static_cast<int32_t>(0xDEADCAFEu);

float floatFromBits(uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

const float kFloatGuard = floatFromBits(kFloatGuardBits);

// One block of n + 2 cells; the size is computed without int overflow, and a
// negative count is refused because its guard cells would lie outside the block.
void *allocateGuardedCells(int n) {
    if (n < 0) return nullptr;
    void *block = std::malloc((static_cast<size_t>(n) + 2) * 4);
    if (block == nullptr) tavrix::frame::diagnose(KV_DIAGNOSTIC_ALLOCATION, "allocation failure in ivector()");
    return block;
}

} // namespace

float *fvector(int n) {
    float *block = static_cast<float *>(allocateGuardedCells(n));
    if (block == nullptr) return nullptr;
    const float nan = floatFromBits(kQuietNanBits);
    block[0] = kFloatGuard;
    for (int i = 1; i <= n; ++i) block[i] = nan;
    block[n + 1] = kFloatGuard;
    return block + 1;
}

int *ivector(int n) {
    int *block = static_cast<int *>(allocateGuardedCells(n));
    if (block == nullptr) return nullptr;
    block[0] = kIntGuard;
    for (int i = 1; i <= n; ++i) block[i] = 0;
    block[n + 1] = kIntGuard;
    return block + 1;
}

float **matrix(int rows, int cols) {
    // A matrix without rows could never hand its element vector back to
    // free_matrix, and rows * cols must be a valid int vector count.
    if (rows < 1 || cols < 1 || rows > INT_MAX / cols) return nullptr;
    float **rowHandles = static_cast<float **>(std::malloc(static_cast<size_t>(rows) * sizeof(float *)));
    if (rowHandles == nullptr) {
        tavrix::frame::diagnose(KV_DIAGNOSTIC_ALLOCATION, "allocation failure 1 in matrix()");
        return nullptr;
    }
    float *elements = fvector(rows * cols);
    if (elements == nullptr) {
        std::free(rowHandles);
        return nullptr;
    }
    for (int i = 0; i < rows; ++i) rowHandles[i] = elements + static_cast<size_t>(i) * cols;
    return rowHandles;
}

// The guard test compares values, so a guard overwritten with not-a-number is
// reported too; the block is released whatever the test finds.
void free_fvector(float *v, int n) {
    if (v == nullptr) return;
    if (!(v[-1] == kFloatGuard) || !(v[n] == kFloatGuard))
        tavrix::frame::diagnose(KV_DIAGNOSTIC_WORK_ARRAY_OVERRUN, "free_ivector() error");
    std::free(v - 1);
}

void free_ivector(int *v, int n) {
    if (v == nullptr) return;
    if (v[-1] != kIntGuard || v[n] != kIntGuard) tavrix::frame::diagnose(KV_DIAGNOSTIC_WORK_ARRAY_OVERRUN, "free_ivector() error");
    std::free(v - 1);
}

void free_matrix(float **m, int rows, int cols) {
    if (m == nullptr) return;
    free_fvector(m[0], rows * cols);
    std::free(m);
}
