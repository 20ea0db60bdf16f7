// Gauss-Jordan elimination with full pivoting, and the reordering of the
// fitted-parameter covariance block into the full parameter order. Both work
// in single precision on the small matrices of the fitting engine.
#include "libTavrix.h"

#include <cmath>
#include <cstdio>
#include <utility>
#include "frame/Diagnostics.h"

namespace {

// The bookkeeping of the pivots. The fitting engine solves systems of a few
// parameters, many times per fit: up to kInline of them the three vectors
// live in the object itself, larger systems take them from the heap.
struct PivotVectors {
    static constexpr int kInline = 8;
    int *indxrc = nullptr;     // column of the pivot chosen at step i
    int *indxr = nullptr;      // row where that pivot stood before the interchange
    int *pivotCount = nullptr; // how often each column has been the pivot column
    int n = 0;
    bool onHeap = false;
    int cells[3][kInline] = {};

    explicit PivotVectors(int count) : n(count), onHeap(count > kInline) {
        if (onHeap) {
            indxrc = ivector(n);
            indxr = ivector(n);
            pivotCount = ivector(n);
        } else {
            indxrc = cells[0];
            indxr = cells[1];
            pivotCount = cells[2];
        }
    }
    bool complete() const { return indxrc != nullptr && indxr != nullptr && pivotCount != nullptr; }
    ~PivotVectors() {
        if (!onHeap) return;
        free_ivector(pivotCount, n);
        free_ivector(indxr, n);
        free_ivector(indxrc, n);
    }
    PivotVectors(const PivotVectors &) = delete;
    PivotVectors &operator=(const PivotVectors &) = delete;
};

// Finds the largest remaining element; of equal ones the last visited wins
// (">=" with a running maximum), and a not-a-number element never qualifies.
// When nothing qualifies the previous step's choice stays in row and column.
bool searchPivot(float **coefficients, int n, const int *pivotCount, int &row, int &column) {
    float largest = 0.0f;
    for (int j = 0; j < n; ++j) {
        if (pivotCount[j] == 1) continue;
        for (int k = 0; k < n; ++k) {
            if (pivotCount[k] == 0) {
                float magnitude = std::fabs(coefficients[j][k]);
                if (magnitude >= largest) {
                    largest = magnitude;
                    row = j;
                    column = k;
                }
            } else if (pivotCount[k] > 1) {
                tavrix::frame::diagnose(KV_DIAGNOSTIC_SINGULAR_FIT, "GAUSSJ: Singular Matrix-1\n");
                return false;
            }
        }
    }
    return true;
}

void swapRows(float **matrixRows, int first, int second, int columns) {
    for (int l = 0; l < columns; ++l) std::swap(matrixRows[first][l], matrixRows[second][l]);
}

// Scales the pivot row and clears the pivot column in every other row;
// zeroing the element before the subtraction leaves the inverse in place.
void eliminate(float **coefficients, int n, float **rightSides, int m, int c) {
    float pivotInverse = 1.0f / coefficients[c][c];
    coefficients[c][c] = 1.0f;
    for (int l = 0; l < n; ++l) coefficients[c][l] *= pivotInverse;
    for (int l = 0; l < m; ++l) rightSides[c][l] *= pivotInverse;
    for (int r = 0; r < n; ++r) {
        if (r == c) continue;
        float factor = coefficients[r][c];
        coefficients[r][c] = 0.0f;
        for (int l = 0; l < n; ++l) coefficients[r][l] -= coefficients[c][l] * factor;
        for (int l = 0; l < m; ++l) rightSides[r][l] -= rightSides[c][l] * factor;
    }
}

bool unscrambleColumns(float **coefficients, int n, int m, const int *indxr, const int *indxrc) {
    for (int l = n - 1; l >= 0; --l) {
        if (indxr[l] == indxrc[l]) continue;
        if (indxr[l] < 0 || indxr[l] >= n || indxrc[l] < 0 || indxrc[l] >= n) {
            tavrix::frame::diagnosef(KV_DIAGNOSTIC_SINGULAR_FIT, "GAUSSJ: indxr[l], indxrc[l] or k out of range, (l,n,m): %d ## %d ## %d ## %d ## %d ## %d\n",
                        indxr[l], indxrc[l], 0, l, n, m);
            return false;
        }
        for (int k = 0; k < n; ++k) std::swap(coefficients[k][indxr[l]], coefficients[k][indxrc[l]]);
    }
    return true;
}

} // namespace

void SASFITgaussj(void * /*context*/, float **coefficients, int n, float **rightSides, int m, bool *error) {
    *error = false;
    if (n <= 0) return; // nothing to eliminate, and no vector of a negative count exists
    PivotVectors work(n);
    if (!work.complete()) {
        *error = true;
        return;
    }
    int row = 0;
    int column = 0;
    for (int i = 0; i < n; ++i) {
        if (!searchPivot(coefficients, n, work.pivotCount, row, column)) {
            *error = true;
            return;
        }
        ++work.pivotCount[column];
        if (row != column) {
            swapRows(coefficients, row, column, n);
            swapRows(rightSides, row, column, m);
        }
        work.indxr[i] = row;
        work.indxrc[i] = column;
        if (coefficients[column][column] == 0.0f) {
            tavrix::frame::diagnose(KV_DIAGNOSTIC_SINGULAR_FIT, "GAUSSJ: Singular Matrix-2\n");
            *error = true;
            return;
        }
        eliminate(coefficients, n, rightSides, m, column);
    }
    if (!unscrambleColumns(coefficients, n, m, work.indxr, work.indxrc)) *error = true;
}

void SASFITcovsrt(void * /*context*/, float **covariance, int paramCount, int *lista, int fitCount,
                  bool * /*error*/) {
    if (paramCount < 1) return; // no matrix to reorder
    for (int j = 0; j < paramCount; ++j)
        for (int i = 0; i < j; ++i) covariance[j][i] = 0.0f;
    // Each covariance of two fitted parameters moves into the lower triangle
    // at the parameters' own positions; the upper triangle is still the block.
    for (int i = 0; i < fitCount - 1; ++i) {
        for (int j = i + 1; j < fitCount; ++j) {
            if (lista[j] > lista[i])
                covariance[lista[j]][lista[i]] = covariance[i][j];
            else
                covariance[lista[i]][lista[j]] = covariance[i][j];
        }
    }
    // The block's diagonal is parked in row 0 while the diagonal is cleared
    // and rewritten at the parameters' positions.
    float first = covariance[0][0];
    for (int j = 0; j < paramCount; ++j) {
        covariance[0][j] = covariance[j][j];
        covariance[j][j] = 0.0f;
    }
    covariance[lista[0]][lista[0]] = first;
    for (int j = 1; j < fitCount; ++j) covariance[lista[j]][lista[j]] = covariance[0][j];
    for (int j = 1; j < paramCount; ++j)
        for (int i = 0; i < j; ++i) covariance[i][j] = covariance[j][i];
}
