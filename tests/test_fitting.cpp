// The least-squares family: guarded vectors and matrices, the Gauss-Jordan
// solver and covariance reordering, the straight-line fit, and the
// Levenberg-Marquardt engine driven as a fit is driven (one initialising
// call, steps until three calls in a row bring no decrease of lambda, one
// finishing call), checked against an independent double-precision
// covariance (J^T W J)^-1.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "AbiCheck.h"
#include "FittingReference.h"
#include "libTavrix.h"
#include "sas/LevenbergMarquardt.h"

namespace {

// Bit patterns are compared where == would mislead: a not-a-number never equals itself, and +0 and
// -0 compare equal although their bits differ.
uint32_t bitsOf(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Inverse of bitsOf, needed to plant one exact not-a-number pattern in a guard cell.
float floatOf(uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// GoogleTest allows a single stdout capture at a time, so the action must not call stdoutOf
// itself. Calling this and dropping the result simply silences the action.
template <typename Action>
std::string stdoutOf(Action action) {
    testing::internal::CaptureStdout();
    action();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// Caller-side storage of one fit, released by the caller as a fit's caller does.
struct FitStorage {
    // Kept because the releasing functions take the counts again and look for the closing guard at
    // the cell those counts name; a different count would test an ordinary cell.
    int paramCount;
    float **covariance;
    float **curvature;
    int *lista;
    // lista gets one cell per parameter, not per fitted parameter, because the engine appends the
    // held indices behind the fitted ones.
    explicit FitStorage(int count)
        : paramCount(count), covariance(matrix(count, count)), curvature(matrix(count, count)),
          lista(ivector(count)) {}
    // Pass a FitStorage by reference: a copy would share the three pointers, and both destructors
    // would release them.
    ~FitStorage() {
        free_ivector(lista, paramCount);
        free_matrix(curvature, paramCount, paramCount);
        free_matrix(covariance, paramCount, paramCount);
    }
};

// Parallel arrays with one entry per point. The callers take the point count from q, so the other
// two must be at least as long.
struct Curve {
    std::vector<float> q, intensity, sigma;
};

// Outcome of driveFit. The engine writes error and chiSquare through pointers into this object, so
// both hold what the last call left there.
struct FitRun {
    bool error = false;
    float chiSquare = 0.0f;
    int calls = 0;
    bool heldMoved = false; // a held parameter changed in some call
};

// Drives a whole fit: initialising call, steps until lambda has failed to
// fall three times in a row (at most 200 calls), finishing call.
FitRun driveFit(Curve &curve, std::vector<float> &a, const std::vector<int> &fitted, ModelFunction model,
                FitStorage &storage) {
    FitRun run;
    const int paramCount = static_cast<int>(a.size());
    const int fitCount = static_cast<int>(fitted.size());
    for (int j = 0; j < fitCount; ++j) storage.lista[j] = fitted[j];
    // Copy of the start values, taken before the first call, against which held parameters are
    // compared after each call.
    const std::vector<float> initial = a;
    // Lambda goes in and out by reference: its value selects what the engine does (-1 starts a
    // fit, a positive value makes a step, 0 finishes), and the engine writes the next lambda back.
    auto call = [&](float &lambda) {
        SASFIT2mrqmin(nullptr, curve.q.data(), curve.intensity.data(), curve.sigma.data(),
                      static_cast<int>(curve.q.size()), a.data(), paramCount, storage.lista, fitCount,
                      storage.covariance, storage.curvature, &run.chiSquare, model, &lambda, &run.error);
        ++run.calls;
        for (int l = 0; l < paramCount; ++l) {
            // A parameter is held when its index is not in the fitted list. The comparison is by
            // bits, so even a change from +0 to -0 counts as a move.
            bool isFitted = false;
            for (int j : fitted) isFitted = isFitted || j == l;
            if (!isFitted && bitsOf(a[l]) != bitsOf(initial[l])) run.heldMoved = true;
        }
    };
    float lambda = -1.0f;
    call(lambda);
    // No finishing call is needed after an error, since the engine has already released its work
    // vectors by then.
    if (run.error) return run;
    // The initialising call contains a first step and replaces the -1, so the lambda it returns is
    // the right value to compare the next step with.
    float previous = lambda;
    int misses = 0;
    // The count includes the initialising call, so at most 199 steps run before the finishing
    // call.
    while (run.calls < 200) {
        call(lambda);
        if (run.error) return run;
        // An equal lambda counts as a miss too, and a single decrease resets the count. For
        // example 1e-4, 1e-5, 1e-4, 1e-3, 1e-2 gives misses 0, 1, 2, 3 after the first value, and
        // the loop ends.
        misses = lambda < previous ? 0 : misses + 1;
        if (misses == 3) break;
        previous = lambda;
    }
    // Zero asks for the covariance in parameter order and makes the engine give up its work
    // vectors. If this call fails, run.error tells the caller.
    lambda = 0.0f;
    call(lambda);
    return run;
}

// (J^T W J)^-1 in double precision at parameters p, J by central differences
// of the double-precision model, for the fitted indices.
std::vector<std::vector<double>> referenceCovariance(const tavrix::test::ReferenceModel &f, const Curve &curve,
                                                     const std::vector<double> &p, const std::vector<int> &fitted) {
    const size_t m = fitted.size();
    // Augmented matrix of m rows and 2m columns: the left half collects J^T W J, the right half
    // starts as the identity and ends as the inverse.
    std::vector<std::vector<double>> normal(m, std::vector<double>(2 * m, 0.0));
    for (size_t i = 0; i < curve.q.size(); ++i) {
        // The cast on the first factor makes the whole product double, so sigma squared is not
        // rounded to float.
        double w = 1.0 / (double(curve.sigma[i]) * curve.sigma[i]);
        std::vector<double> g(m);
        // j counts fitted parameters, while fitted[j] is the index in the full parameter vector; p
        // must therefore hold the held parameters as well.
        for (size_t j = 0; j < m; ++j) g[j] = tavrix::test::referenceDerivative(f, curve.q[i], p, fitted[j]);
        for (size_t j = 0; j < m; ++j)
            for (size_t k = 0; k < m; ++k) normal[j][k] += w * g[j] * g[k];
    }
    for (size_t j = 0; j < m; ++j) normal[j][m + j] = 1.0;
    for (size_t c = 0; c < m; ++c) { // plain Gauss-Jordan with partial pivoting, double
        size_t best = c;
        for (size_t r = c + 1; r < m; ++r)
            if (std::fabs(normal[r][c]) > std::fabs(normal[best][c])) best = r;
        // Whole rows are swapped, right half included, so the exchange is recorded in the inverse
        // and no reordering is needed at the end.
        std::swap(normal[c], normal[best]);
        // Copied first because the division below overwrites this very cell. The fitted
        // derivatives must be linearly independent over the curve, or a pivot becomes zero and the
        // result is not finite.
        double pivot = normal[c][c];
        for (double &v : normal[c]) v /= pivot;
        // Rows above the pivot are cleared as well as those below, so the left half ends as the
        // identity without back substitution. With a left half of diag(2, 4) the right half ends
        // as diag(0.5, 0.25).
        for (size_t r = 0; r < m; ++r) {
            if (r == c) continue;
            double factor = normal[r][c];
            for (size_t l = 0; l < 2 * m; ++l) normal[r][l] -= factor * normal[c][l];
        }
    }
    std::vector<std::vector<double>> inverse(m, std::vector<double>(m));
    for (size_t j = 0; j < m; ++j)
        for (size_t k = 0; k < m; ++k) inverse[j][k] = normal[j][m + k];
    return inverse;
}

// Noise-free data from the double-precision reference model, so a fit has to come back to truth.
// Both ends of the q range are included; points must be at least 2 because the spacing divides by
// points - 1.
Curve syntheticCurve(const tavrix::test::ModelCase &model, const std::vector<float> &truth, double qFirst,
                     double qLast, int points) {
    Curve curve;
    std::vector<double> p(truth.begin(), truth.end());
    for (int i = 0; i < points; ++i) {
        // Rounded to float before the model is evaluated, so the intensity belongs to exactly the
        // q the engine will be given.
        float q = static_cast<float>(qFirst + (qLast - qFirst) * i / (points - 1));
        float value = static_cast<float>(model.reference(q, p));
        curve.q.push_back(q);
        curve.intensity.push_back(value);
        // Two percent of the value plus a small floor: 100 gives about 2.0001, and a value of 0
        // still gives a positive sigma, which the weight 1 / sigma^2 needs.
        curve.sigma.push_back(0.02f * std::fabs(value) + 1e-4f);
    }
    return curve;
}

} // namespace

// ---------------------------------------------------------------- vectors

TEST(NumericVectors, NewVectorsCarryGuardsAndFill) {
    // With n = 0 there are no elements: the guards sit next to each other at [-1] and [0], and the
    // fill loop below does not run.
    for (int n : {0, 1, 7}) {
        float *f = fvector(n);
        int *iv = ivector(n);
        ASSERT_NE(f, nullptr);
        ASSERT_NE(iv, nullptr);
        EXPECT_EQ(bitsOf(f[-1]), 0x4F5EADCBu);
        EXPECT_EQ(bitsOf(f[n]), 0x4F5EADCBu);
        // The same cell read as a number: 0xDEADCAFE is 3735931646, and floats of that size are
        // 256 apart, so it rounds to 3735931648.
        EXPECT_EQ(f[-1], 3735931648.0f);
        EXPECT_EQ(iv[-1], -559035650);
        EXPECT_EQ(iv[n], static_cast<int>(0xDEADCAFEu));
        for (int i = 0; i < n; ++i) {
            // Fresh floats are not-a-number, so a cell that is used before being set spoils the
            // result visibly. Integers have no such value and start at 0.
            EXPECT_EQ(bitsOf(f[i]), 0x7FC00000u);
            EXPECT_EQ(iv[i], 0);
        }
        EXPECT_EQ(stdoutOf([&] {
                      free_fvector(f, n);
                      free_ivector(iv, n);
                  }),
                  "");
    }
}

TEST(NumericVectors, DamagedGuardIsReportedOnceAndStillReleased) {
    struct Damage {
        int index;
        float value;
    };
    // Index 3 is one past the end of a 3-element vector; a not-a-number guard
    // counts as damaged because the test compares values.
    for (Damage damage : {Damage{3, 0.0f}, Damage{-1, 1.0f}, Damage{-1, floatOf(0x7FC00000u)}}) {
        float *f = fvector(3);
        f[damage.index] = damage.value;
        f[3 == damage.index ? -1 : 3] = damage.value; // both guards damaged: still one message
        // The float release prints the same text as the integer one, without a line break.
        EXPECT_EQ(stdoutOf([&] { free_fvector(f, 3); }), "free_ivector() error");
    }
    int *iv = ivector(2);
    iv[2] = 5;
    EXPECT_EQ(stdoutOf([&] { free_ivector(iv, 2); }), "free_ivector() error");
    // Releasing with another count tests a cell that is not a guard.
    int *wrong = ivector(4);
    // The release looks at cell 3, the last of the four elements. It still holds its initial 0,
    // which is not the guard value, so the message appears.
    EXPECT_EQ(stdoutOf([&] { free_ivector(wrong, 3); }), "free_ivector() error");
}

TEST(NumericVectors, MatrixRowsAreContiguousInOneGuardedVector) {
    float **m = matrix(3, 2);
    ASSERT_NE(m, nullptr);
    // Three rows of two columns fill six cells in a row, with the rows starting at cells 0, 2 and
    // 4. Other tests rely on this when they fill or copy a whole matrix through its first row.
    EXPECT_EQ(m[1], m[0] + 2);
    EXPECT_EQ(m[2], m[0] + 4);
    EXPECT_EQ(bitsOf(m[0][-1]), 0x4F5EADCBu);
    EXPECT_EQ(bitsOf(m[2][2]), 0x4F5EADCBu); // the guard right after [2][1]
    EXPECT_EQ(bitsOf(m[2][1]), 0x7FC00000u);
    EXPECT_EQ(stdoutOf([&] { free_matrix(m, 3, 2); }), "");
    float **damaged = matrix(3, 2);
    damaged[2][2] = 0.0f;
    EXPECT_EQ(stdoutOf([&] { free_matrix(damaged, 3, 2); }), "free_ivector() error");
}

TEST(NumericVectors, RefusedShapesGiveNullAndNullReleasesNothing) {
    EXPECT_EQ(matrix(0, 2), nullptr);
    EXPECT_EQ(matrix(2, 0), nullptr);
    EXPECT_EQ(matrix(-1, 3), nullptr);
    // The product is 2^32, beyond a 32-bit int, so the shape has to be refused before a size is
    // computed from it.
    EXPECT_EQ(matrix(1 << 16, 1 << 16), nullptr); // rows * cols exceeds an int
    EXPECT_EQ(fvector(-2), nullptr);
    EXPECT_EQ(ivector(-1), nullptr);
    EXPECT_EQ(stdoutOf([] {
                  free_fvector(nullptr, 3);
                  free_ivector(nullptr, 3);
                  free_matrix(nullptr, 2, 2);
              }),
              "");
}

namespace {

#if defined(__SANITIZE_ADDRESS__)
// GCC defines the macro tested above, Clang answers through __has_feature. That query stands in a
// nested #if because a preprocessor without it could not parse it behind defined() in one
// condition.
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// Runs in a death-test child whose address space is capped, so that a large
// allocation fails for real: every allocator returns null after its message,
// and the solver and the engine end with the error flag.
void exhaustHeap() {
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    // Lowering just the soft limit needs no privilege, and the hard limit is passed back
    // unchanged.
    limit.rlim_cur = rlim_t(2) << 30; // 2 GiB: far below the 4 GiB asked for below
    setrlimit(RLIMIT_AS, &limit);
    // 2^30 elements of 4 bytes are 4 GiB, twice the cap, while the count itself still fits an int
    // and is not refused as a shape.
    const int huge = 1 << 30;
    bool ok = true;
    // ok collects all results and never returns to true: once it is false, the later allocations
    // are skipped and the child ends with code 1.
    std::string printed = stdoutOf([&] { ok = ok && fvector(huge) == nullptr; });
    ok = ok && printed == "allocation failure in ivector()";
    printed = stdoutOf([&] { ok = ok && ivector(huge) == nullptr; });
    ok = ok && printed == "allocation failure in ivector()";
    // 2^15 times 2^15 is 2^30 cells, which fits an int, so this gets past the shape test and fails
    // in the allocation.
    printed = stdoutOf([&] { ok = ok && matrix(1 << 15, 1 << 15) == nullptr; });
    ok = ok && printed == "allocation failure in ivector()";
    bool error = false;
    float cell = 1.0f;
    float *row = &cell;
    // The matrix really has one cell although n is huge. The solver must therefore give up on its
    // own work vectors before it touches the matrix, and the unchanged cell shows that it did.
    stdoutOf([&] { SASFITgaussj(nullptr, &row, huge, &row, 1, &error); });
    ok = ok && error && cell == 1.0f;
    float a[2] = {1, 2};
    int lista[2] = {0, 1};
    float lambda = -1.0f, chiSquare = 0.0f;
    error = false;
    stdoutOf([&] {
        // Here too paramCount is far larger than the array a, so the engine must fail before it
        // reads the parameters. An unchanged lambda of -1 shows that no fit was begun.
        SASFIT2mrqmin(nullptr, nullptr, nullptr, nullptr, 0, a, huge, lista, 1, &row, &row, &chiSquare, Guinier,
                      &lambda, &error);
    });
    ok = ok && error && !tavrix::sas::engineHoldsWorkVectors() && lambda == -1.0f;
    // Written to stderr because that is the stream a death test matches its pattern against.
    std::fprintf(stderr, ok ? "all refused\n" : "not refused\n");
    std::exit(ok ? 0 : 1);
}

} // namespace

TEST(NumericVectorsDeathTest, ExhaustedHeapGivesNullHandles) {
    if (kAddressSanitizer) GTEST_SKIP() << "the address sanitizer reserves more address space than the cap";
    // In this style the child starts the test program afresh instead of continuing from a fork.
    // The cap applies to the child's process, so later tests keep their address space.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exhaustHeap(), testing::ExitedWithCode(0), "all refused");
}

// ---------------------------------------------------------------- solver

namespace {

struct SolverResult {
    std::vector<float> inverse, solution;
    bool error;
    std::string printed;
};

// Takes both matrices flattened row by row. coefficients needs n * n entries and rightSides n * m,
// so rightSides may be empty when m is 0.
SolverResult solve(const std::vector<float> &coefficients, int n, const std::vector<float> &rightSides, int m) {
    float **a = matrix(n, n);
    // matrix refuses zero columns, so with m = 0 one unused column is allocated; the release below
    // has to name the same shape.
    float **b = matrix(n, m > 0 ? m : 1);
    for (int i = 0; i < n * n; ++i) a[0][i] = coefficients[i];
    for (int i = 0; i < n * m; ++i) b[0][i] = rightSides[i];
    SolverResult result;
    // Starts as true, so a solver that never writes the flag cannot look successful.
    result.error = true;
    result.printed = stdoutOf([&] { SASFITgaussj(nullptr, a, n, b, m, &result.error); });
    // The solver works in place: a now holds the inverse and b the solutions. Both are copied out
    // before they are released.
    result.inverse.assign(a[0], a[0] + n * n);
    result.solution.assign(b[0], b[0] + n * m);
    free_matrix(a, n, n);
    free_matrix(b, n, m > 0 ? m : 1);
    return result;
}

} // namespace

TEST(GaussJordan, SolvesAndInverts) {
    SolverResult one = solve({4.0f}, 1, {2.0f}, 1);
    EXPECT_FALSE(one.error);
    EXPECT_EQ(one.inverse, std::vector<float>{0.25f});
    EXPECT_EQ(one.solution, std::vector<float>{0.5f});

    std::vector<float> identity = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    std::vector<float> sides = {1, 2, 3, 4, 5, 6};
    // Three equations with two right sides: each row of sides holds one value for each of the two
    // systems.
    SolverResult unit = solve(identity, 3, sides, 2);
    EXPECT_FALSE(unit.error);
    EXPECT_EQ(unit.inverse, identity);
    EXPECT_EQ(unit.solution, sides);
    EXPECT_EQ(unit.printed, "");

    // A general 3x3 system against its known inverse; m = 0 only inverts.
    std::vector<float> a = {2, -1, 0, -1, 2, -1, 0, -1, 2};
    // Check by hand: the first row (2, -1, 0) times the first column (0.75, 0.5, 0.25) is 1.5 -
    // 0.5 = 1.
    std::vector<float> expected = {0.75f, 0.5f, 0.25f, 0.5f, 1.0f, 0.5f, 0.25f, 0.5f, 0.75f};
    SolverResult general = solve(a, 3, {}, 0);
    EXPECT_FALSE(general.error);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(general.inverse[i], expected[i], 1e-6f) << i;
}

TEST(GaussJordan, NothingToDoForEmptySystems) {
    bool error = true;
    float cell = 3.0f;
    float *row = &cell;
    EXPECT_EQ(stdoutOf([&] { SASFITgaussj(nullptr, &row, 0, &row, 1, &error); }), "");
    // The flag started as true, so even an empty system must clear it.
    EXPECT_FALSE(error);
    EXPECT_EQ(cell, 3.0f);
}

TEST(GaussJordan, SingularMatricesAreReported) {
    // A column of zeros: the zero still becomes the pivot and is refused.
    SolverResult zeroColumn = solve({0, 1, 0, 2}, 2, {1, 1}, 1);
    // The 2 at (1,1) is the first pivot. Clearing its column leaves 0 at (0,0), the one candidate
    // for the second step.
    EXPECT_TRUE(zeroColumn.error);
    EXPECT_EQ(zeroColumn.printed, "GAUSSJ: Singular Matrix-2\n");
    // After the first step only not-a-number candidates are left: the previous
    // pivot column is chosen again, and the third search meets its count of 2.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    SolverResult nanRows = solve({1, nan, nan, nan, nan, nan, nan, nan, nan}, 3, {1, 1, 1}, 1);
    EXPECT_TRUE(nanRows.error);
    EXPECT_EQ(nanRows.printed, "GAUSSJ: Singular Matrix-1\n");
}

TEST(GaussJordan, OfEqualCandidatesTheLaterRowWins) {
    // Diagonal candidates of equal size; the right side inf makes the order
    // visible. Pivot (1,1) first leaves row 0 at inf and row 1 ends as
    // 1 - inf * 0; pivot (0,0) first would carry that not-a-number back into
    // row 0 as well.
    const float inf = std::numeric_limits<float>::infinity();
    SolverResult tie = solve({1, 0, 0, 1}, 2, {inf, 1}, 1);
    EXPECT_FALSE(tie.error);
    EXPECT_EQ(tie.solution[0], inf);
    EXPECT_TRUE(std::isnan(tie.solution[1]));
}

TEST(GaussJordan, CovarianceIsSpreadToParameterOrder) {
    // Identity order mirrors the upper triangle.
    float **c = matrix(3, 3);
    for (int i = 0; i < 9; ++i) c[0][i] = static_cast<float>(i + 1);
    int lista[3] = {0, 1, 2};
    SASFITcovsrt(nullptr, c, 3, lista, 3, nullptr);
    // The cells below the diagonal, 4, 7 and 8, are replaced by their mirror images 2, 3 and 6.
    std::vector<float> mirrored = {1, 2, 3, 2, 5, 6, 3, 6, 9};
    EXPECT_EQ(std::vector<float>(c[0], c[0] + 9), mirrored);

    // Fitted parameters 2 and 0, held 1: block [[a, b], [., d]].
    for (int i = 0; i < 9; ++i) c[0][i] = 100.0f + i;
    c[0][0] = 11.0f; // block [0][0]: parameter 2
    c[0][1] = 12.0f; // block [0][1]: parameters 2 and 0
    c[1][1] = 22.0f; // block [1][1]: parameter 0
    int reordered[3] = {2, 0, 1};
    SASFITcovsrt(nullptr, c, 3, reordered, 2, nullptr);
    // The 22 moves to [0][0] and the 11 to [2][2], and the 12 appears at both [0][2] and [2][0].
    // Row and column 1 are zero; a number of 100 or more would be a leftover of the fill above.
    std::vector<float> expected = {22, 0, 12, 0, 0, 0, 12, 0, 11};
    EXPECT_EQ(std::vector<float>(c[0], c[0] + 9), expected);
    free_matrix(c, 3, 3);
}

// ---------------------------------------------------------------- line fit

TEST(LineFit, ExactAndScatteredLines) {
    struct Case {
        std::vector<float> x, y;
        float intercept, slope, interceptError, slopeError, chiSquare;
    };
    // Second case by hand: the means are 1.5 and 1, the slope is 3 / 5 = 0.6 and the intercept 1 -
    // 0.9 = 0.1. The residuals -0.1, 0.3, -0.3, 0.1 give chi-square 0.2, and 0.2 / (4 - 2) = 0.1
    // scales the variances 1/4 + 1.5^2 / 5 = 0.7 and 1/5 = 0.2.
    const Case cases[] = {
        {{0, 1, 2}, {1, 3, 5}, 1.0f, 2.0f, 0.0f, 0.0f, 0.0f},
        {{0, 1, 2, 3}, {0, 1, 1, 2}, 0.1f, 0.6f, static_cast<float>(std::sqrt(0.7) * std::sqrt(0.1)),
         static_cast<float>(std::sqrt(0.2) * std::sqrt(0.1)), 0.2f},
    };
    for (const Case &c : cases) {
        std::vector<float> x = c.x, y = c.y;
        float intercept, slope, interceptError, slopeError, chiSquare, goodness = 0;
        bool error = true;
        std::string printed = stdoutOf([&] {
            fit(nullptr, x.data(), y.data(), static_cast<int>(x.size()), nullptr, 0, &intercept, &slope,
                &interceptError, &slopeError, &chiSquare, &goodness, &error);
        });
        EXPECT_EQ(printed, "");
        EXPECT_FALSE(error);
        // Without weights there is no independent measure of the scatter, and the goodness is
        // reported as 1 whatever the residuals are.
        EXPECT_EQ(goodness, 1.0f);
        EXPECT_NEAR(intercept, c.intercept, 1e-6f);
        EXPECT_NEAR(slope, c.slope, 1e-6f);
        EXPECT_NEAR(interceptError, c.interceptError, 1e-6f);
        EXPECT_NEAR(slopeError, c.slopeError, 1e-6f);
        EXPECT_NEAR(chiSquare, c.chiSquare, 1e-6f);
    }
}

TEST(LineFit, DegenerateInputsAreNotRefused) {
    float x[2] = {1, 1}, y[2] = {2, 3};
    float intercept, slope, interceptError, slopeError, chiSquare, goodness = 5;
    bool error = true;
    // All x equal: no slope exists.
    fit(nullptr, x, y, 2, nullptr, 0, &intercept, &slope, &interceptError, &slopeError, &chiSquare, &goodness,
        &error);
    EXPECT_FALSE(error);
    // The error flag stays false for such data, so a caller has to test the results for being
    // finite.
    EXPECT_FALSE(std::isfinite(slope));
    // No points: chi-square 0, the rest not-a-number.
    fit(nullptr, x, y, 0, nullptr, 0, &intercept, &slope, &interceptError, &slopeError, &chiSquare, &goodness,
        &error);
    EXPECT_EQ(chiSquare, 0.0f);
    EXPECT_EQ(goodness, 1.0f);
    EXPECT_TRUE(std::isnan(slope));
    EXPECT_TRUE(std::isnan(intercept));
}

TEST(LineFit, WeightedFitDoesNotExist) {
    float x[3] = {0, 1, 2}, y[3] = {1, 3, 5};
    // The odd start values show which outputs are written: chiSquare goes from 7 to 0, while
    // goodness keeps its 42.
    float intercept, slope = 7, interceptError, slopeError, chiSquare = 7, goodness = 42;
    bool error = true;
    std::string printed = stdoutOf([&] {
        fit(nullptr, x, y, 3, nullptr, 1, &intercept, &slope, &interceptError, &slopeError, &chiSquare, &goodness,
            &error);
    });
    EXPECT_EQ(printed, "ERROR fit mwt!!\nERROR fit mwt!!\nERROR fit mwt!!\n");
    EXPECT_FALSE(error);
    EXPECT_TRUE(std::isnan(slope));
    EXPECT_TRUE(std::isnan(intercept));
    EXPECT_TRUE(std::isnan(interceptError));
    EXPECT_EQ(slopeError, std::numeric_limits<float>::infinity());
    EXPECT_EQ(chiSquare, 0.0f);
    EXPECT_EQ(goodness, 42.0f);
    EXPECT_EQ(sasfit_eps_get_comp(), 0.0);
}

// ---------------------------------------------------------------- engine

namespace {

struct EngineCase {
    std::string label;
    std::string model;
    std::vector<float> truth;
    std::vector<float> start; // held entries equal the truth
    // Parameter indices in the order they go into lista; they need not ascend.
    std::vector<int> fitted;
    double qFirst, qLast;
    int points;
};

// GoogleTest uses this to print the parameter of a failing case; without it the message would show
// raw bytes.
std::ostream &operator<<(std::ostream &out, const EngineCase &c) { return out << c.label; }

class EngineFit : public testing::TestWithParam<EngineCase> {};

} // namespace

TEST_P(EngineFit, RecoversParametersAndCovariance) {
    const EngineCase &c = GetParam();
    const tavrix::test::ModelCase &model = tavrix::test::modelCase(c.model);
    Curve curve = syntheticCurve(model, c.truth, c.qFirst, c.qLast, c.points);
    std::vector<float> a = c.start;
    FitStorage storage(static_cast<int>(a.size()));
    FitRun run;
    std::string printed = stdoutOf([&] { run = driveFit(curve, a, c.fitted, model.model, storage); });
    ASSERT_FALSE(run.error) << printed;
    EXPECT_EQ(printed, "");
    EXPECT_FALSE(tavrix::sas::engineHoldsWorkVectors());
    // The small absolute part matters where the truth is 0, as for held Porod entries, since the
    // relative part vanishes there.
    for (size_t l = 0; l < a.size(); ++l) EXPECT_NEAR(a[l], c.truth[l], 2e-5 * std::fabs(c.truth[l]) + 1e-7) << l;
    EXPECT_FALSE(run.heldMoved);

    std::vector<double> p(a.begin(), a.end());
    // Evaluated at the fitted parameters, not at the truth, because that is where the engine
    // evaluates its own curvature.
    auto reference = referenceCovariance(model.reference, curve, p, c.fitted);
    const size_t m = c.fitted.size();
    for (size_t j = 0; j < m; ++j) {
        for (size_t k = 0; k < m; ++k) {
            // Errors are measured against the two standard deviations, since a covariance near 0
            // would fail a purely relative test. Variances of 4 and 9 give scale 6 and a tolerance
            // of 0.18.
            double scale = std::sqrt(reference[j][j] * reference[k][k]);
            // The engine's matrix is indexed by parameter after the finishing call, the reference
            // by position in the fitted list.
            EXPECT_NEAR(storage.covariance[c.fitted[j]][c.fitted[k]], reference[j][k], 0.03 * scale)
                << "covariance " << c.fitted[j] << "," << c.fitted[k];
        }
    }
    const int paramCount = static_cast<int>(a.size());
    for (int j = static_cast<int>(m); j < paramCount; ++j) {
        // The driver filled just the first m entries of lista; the rest were added by the engine
        // and name the held parameters.
        int held = storage.lista[j];
        for (int l = 0; l < paramCount; ++l) {
            EXPECT_EQ(storage.covariance[held][l], 0.0f);
            EXPECT_EQ(storage.covariance[l][held], 0.0f);
        }
    }
}

// The label is separate from the model name because test names must be unique and Porod is used
// twice. Its second case fits three parameters in descending order, so the covariance has to be
// permuted back.
INSTANTIATE_TEST_SUITE_P(
    Models, EngineFit,
    testing::Values(EngineCase{"Guinier", "Guinier", {100, 9}, {80, 7}, {0, 1}, 0.01, 0.4, 30},
                    EngineCase{"Guinier2", "Guinier2", {100, 3}, {80, 2.5f}, {0, 1}, 0.01, 0.4, 30},
                    EngineCase{"GuinierAlpha", "GuinierAlpha", {50, 9, 0.5f}, {40, 7, 0.5f}, {0, 1}, 0.02, 0.4, 30},
                    EngineCase{"OrnsteinZernicke", "OrnsteinZernicke", {10, 25}, {8, 20}, {0, 1}, 0.01, 0.5, 40},
                    EngineCase{"OrnsteinZernicke2", "OrnsteinZernicke2", {10, 5}, {8, 4}, {0, 1}, 0.01, 0.5, 40},
                    EngineCase{"Zimm", "Zimm", {10, 30}, {8, 25}, {0, 1}, 0.01, 0.5, 40},
                    EngineCase{"Zimm2", "Zimm2", {10, 4}, {8, 3.5f}, {0, 1}, 0.01, 0.5, 40},
                    EngineCase{"Debye", "Debye", {10, 4}, {8, 3.5f}, {0, 1}, 0.02, 1.0, 40},
                    EngineCase{"Porod", "Porod", {0.5f, 0, 2e-3f, 0}, {0.4f, 0, 1.5e-3f, 0}, {0, 2}, 0.1, 0.5, 100},
                    EngineCase{"PorodLinearTerm", "Porod", {0.5f, 0.2f, 2e-3f, 0.1f}, {0.3f, 0.1f, 3e-3f, 0.1f}, {2, 1, 0},
                               0.1, 0.5, 100}),
    [](const testing::TestParamInfo<EngineCase> &info) { return info.param.label; });

namespace {

// A Guinier curve of 20 points at a = (100, 9), sigma 1.
Curve guinierCurve() {
    Curve curve;
    for (int i = 0; i < 20; ++i) {
        float q = 0.01f + 0.02f * i;
        float value, derivatives[2];
        float a[2] = {100, 9};
        bool error = false;
        char message[140];
        // Uses the library's own model, not the reference, so that the engine reproduces these
        // intensities bit for bit and chi-square at (100, 9) is exactly 0.
        Guinier(q, a, &value, derivatives, 2, &error, message);
        curve.q.push_back(q);
        curve.intensity.push_back(value);
        curve.sigma.push_back(1.0f);
    }
    return curve;
}

// Makes one engine call and returns what it printed. error and chiSquare live on between calls; a
// test that goes on after a refused call clears error itself.
struct EngineCall {
    Curve &curve;
    FitStorage &storage;
    float chiSquare = -1.0f;
    bool error = false;
    // The incoming lambda is taken by value and the outgoing one by reference, so a test may pass
    // the same variable for both to continue a fit.
    std::string operator()(float *a, int paramCount, int fitCount, float lambdaIn, float &lambda,
                           ModelFunction model = Guinier) {
        lambda = lambdaIn;
        return stdoutOf([&] {
            SASFIT2mrqmin(nullptr, curve.q.data(), curve.intensity.data(), curve.sigma.data(),
                          static_cast<int>(curve.q.size()), a, paramCount, storage.lista, fitCount,
                          storage.covariance, storage.curvature, &chiSquare, model, &lambda, &error);
        });
    }
};

} // namespace

TEST(Engine, ExactStartRejectsEveryStep) {
    Curve curve = guinierCurve();
    FitStorage storage(2);
    storage.lista[0] = 0;
    storage.lista[1] = 1;
    float a[2] = {100, 9};
    EngineCall call{curve, storage};
    float lambda;
    call(a, 2, 2, -1.0f, lambda);
    ASSERT_FALSE(call.error);
    // The step inside the initialising call already fails to improve on 0.
    float expected = 0.001f * 10.0f;
    EXPECT_EQ(lambda, expected);
    EXPECT_EQ(call.chiSquare, 0.0f);
    // Each rejected step multiplies lambda by ten: from 0.01 it runs through 0.1, 1, 10 and 100.
    for (int i = 0; i < 4; ++i) {
        call(a, 2, 2, lambda, lambda);
        expected *= 10.0f;
        EXPECT_EQ(lambda, expected);
        EXPECT_EQ(call.chiSquare, 0.0f);
    }
    // Exact comparison: a rejected trial must never reach the caller's parameters.
    EXPECT_EQ(a[0], 100.0f);
    EXPECT_EQ(a[1], 9.0f);
    // The finishing call changes neither a nor chi-square.
    call(a, 2, 2, 0.0f, lambda);
    EXPECT_FALSE(call.error);
    EXPECT_EQ(call.chiSquare, 0.0f);
    EXPECT_EQ(a[0], 100.0f);
    EXPECT_EQ(a[1], 9.0f);
    EXPECT_GT(storage.covariance[0][0], 0.0f);
    EXPECT_EQ(storage.covariance[0][1], storage.covariance[1][0]);
    EXPECT_FALSE(tavrix::sas::engineHoldsWorkVectors());
}

TEST(Engine, AcceptedStepsLowerLambdaInDoublePrecision) {
    Curve curve = guinierCurve();
    FitStorage storage(2);
    storage.lista[0] = 0;
    storage.lista[1] = 1;
    float a[2] = {90, 8};
    EngineCall call{curve, storage};
    float lambda;
    call(a, 2, 2, -1.0f, lambda);
    ASSERT_FALSE(call.error);
    // The factor 0.1 is applied in double and the product rounded once to float; multiplying by
    // 0.1f could differ in the last bit.
    EXPECT_EQ(lambda, static_cast<float>(static_cast<double>(0.001f) * 0.1));
    EXPECT_GT(call.chiSquare, 0.0f);
    float before = call.chiSquare;
    float lambdaBefore = lambda;
    call(a, 2, 2, lambda, lambda);
    EXPECT_LT(call.chiSquare, before);
    EXPECT_EQ(lambda, static_cast<float>(static_cast<double>(lambdaBefore) * 0.1));
    call(a, 2, 2, -2.0f, lambda); // given up: released
    EXPECT_FALSE(tavrix::sas::engineHoldsWorkVectors());
}

TEST(Engine, HeldIndicesCompleteLista) {
    Curve curve = guinierCurve();
    FitStorage storage(2);
    // Just the fitted index is set; the engine has to find out that parameter 0 is held and put it
    // into the second entry.
    storage.lista[0] = 1;
    float a[2] = {100, 7};
    EngineCall call{curve, storage};
    float lambda;
    call(a, 2, 1, -1.0f, lambda);
    ASSERT_FALSE(call.error);
    EXPECT_EQ(storage.lista[0], 1);
    EXPECT_EQ(storage.lista[1], 0);
    for (int i = 0; i < 10; ++i) call(a, 2, 1, lambda, lambda);
    EXPECT_EQ(a[0], 100.0f);
    EXPECT_NEAR(a[1], 9.0f, 1e-4f);
    call(a, 2, 1, 0.0f, lambda);
    EXPECT_EQ(storage.covariance[0][0], 0.0f);
    EXPECT_EQ(storage.covariance[0][1], 0.0f);
    EXPECT_GT(storage.covariance[1][1], 0.0f);
}

TEST(Engine, FailuresPrintTheirTextAndHoldNothing) {
    struct Case {
        const char *name;
        std::vector<int> lista;
        int paramCount, fitCount;
        std::string printed;
    };
    // The first text is for an index that occurs twice, the second for an index outside 0 to
    // paramCount - 1 or a fitted count outside 1 to paramCount.
    const Case cases[] = {
        {"repeated index", {0, 0}, 2, 2, "Bad LISTA permutation in MRQMIN-1\n"},
        {"index out of range", {0, 5}, 2, 2, "Bad LISTA permutation in MRQMIN-2\n"},
        {"negative index", {-1, 0}, 2, 2, "Bad LISTA permutation in MRQMIN-2\n"},
        {"no fitted parameter", {0, 1}, 2, 0, "Bad LISTA permutation in MRQMIN-2\n"},
        {"more fitted than parameters", {0, 1}, 2, 3, "Bad LISTA permutation in MRQMIN-2\n"},
    };
    Curve curve = guinierCurve();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FitStorage storage(c.paramCount);
        for (int j = 0; j < c.paramCount; ++j) storage.lista[j] = c.lista[j];
        float a[2] = {90, 8};
        EngineCall call{curve, storage};
        float lambda;
        std::string printed = call(a, c.paramCount, c.fitCount, -1.0f, lambda);
        EXPECT_EQ(printed, c.printed);
        EXPECT_TRUE(call.error);
        EXPECT_FALSE(tavrix::sas::engineHoldsWorkVectors());
        EXPECT_EQ(a[0], 90.0f);
        // lista is never written past its end: its guard cell is intact.
        EXPECT_EQ(storage.lista[c.paramCount], static_cast<int>(0xDEADCAFEu));
    }
}

TEST(Engine, ModelAndSolverFailuresEndTheFit) {
    // No points: a zero curvature matrix, refused by the solver.
    Curve empty;
    FitStorage storage(2);
    storage.lista[0] = 0;
    storage.lista[1] = 1;
    float a[2] = {90, 8};
    EngineCall none{empty, storage};
    float lambda;
    EXPECT_EQ(none(a, 2, 2, -1.0f, lambda), "GAUSSJ: Singular Matrix-2\n");
    EXPECT_TRUE(none.error);
    EXPECT_FALSE(tavrix::sas::engineHoldsWorkVectors());

    // A point at q = 0 makes the Porod model refuse.
    Curve curve;
    // The first point evaluates normally, so the refusal comes in the middle of the sums, not at
    // their start.
    curve.q = {0.2f, 0.0f, 0.3f};
    curve.intensity = {1, 2, 3};
    curve.sigma = {1, 1, 1};
    FitStorage porodStorage(4);
    porodStorage.lista[0] = 0;
    porodStorage.lista[1] = 2;
    float porod[4] = {0.5f, 0, 1e-3f, 0};
    EngineCall call{curve, porodStorage};
    EXPECT_EQ(call(porod, 4, 2, -1.0f, lambda, Porod),
              "SASFITmrqcof: error in function evaluation\nPorod: Q must be > 0; actual Q-value: 0\n");
    EXPECT_TRUE(call.error);
    EXPECT_FALSE(tavrix::sas::engineHoldsWorkVectors());
    EXPECT_EQ(porod[0], 0.5f);
}

TEST(Engine, FitsFollowEachOtherWithoutReleasingCalls) {
    Curve curve = guinierCurve();
    FitStorage storage(2);
    storage.lista[0] = 0;
    storage.lista[1] = 1;
    float a[2] = {90, 8};
    EngineCall call{curve, storage};
    float lambda;
    call(a, 2, 2, -1.0f, lambda);
    // The work vectors belong to the engine and not to FitStorage, so one fit at a time can be
    // under way, whichever storage its calls pass.
    ASSERT_TRUE(tavrix::sas::engineHoldsWorkVectors());
    // A new fit while the first still holds its vectors: they are released
    // first (the leak checker of the sanitizer build sees any loss).
    float b[2] = {80, 7};
    call(b, 2, 2, -1.0f, lambda);
    EXPECT_FALSE(call.error);
    for (int i = 0; i < 20; ++i) call(b, 2, 2, lambda, lambda);
    call(b, 2, 2, 0.0f, lambda);
    EXPECT_NEAR(b[1], 9.0f, 1e-3f);
    EXPECT_FALSE(tavrix::sas::engineHoldsWorkVectors());
    // A releasing call with nothing held does nothing; a step without a fit
    // under way is refused instead of working on released vectors.
    call.error = false;
    EXPECT_EQ(call(b, 2, 2, -5.0f, lambda), "");
    EXPECT_FALSE(call.error);
    float kept[2] = {b[0], b[1]};
    call(b, 2, 2, 0.01f, lambda);
    EXPECT_TRUE(call.error);
    EXPECT_EQ(b[0], kept[0]);
    EXPECT_EQ(b[1], kept[1]);
    // A step whose counts differ from the fit's is refused and ends the fit.
    call.error = false;
    call(a, 2, 2, -1.0f, lambda);
    ASSERT_FALSE(call.error);
    // The fit was begun with two fitted parameters and this step claims one, which no longer
    // matches the vectors the engine holds.
    call(a, 2, 1, lambda, lambda);
    EXPECT_TRUE(call.error);
    EXPECT_FALSE(tavrix::sas::engineHoldsWorkVectors());
}

TEST(Engine, CurvatureAndGradientOfOneEvaluation) {
    // Two points of the Porod model with a0 and a2 fitted: the sums are small
    // enough to write out.
    float q[2] = {1.0f, 2.0f}, y[2] = {3.0f, 1.0f}, sigma[2] = {1.0f, 0.5f};
    float a[4] = {0.5f, 0.0f, 1.0f, 0.0f};
    int lista[2] = {0, 2};
    float **curvature = matrix(2, 2);
    float gradient[2];
    float chiSquare = -1;
    bool error = false;
    SASFIT2mrqcof(nullptr, q, y, sigma, 2, a, 4, lista, 2, curvature, gradient, &chiSquare, Porod, &error);
    ASSERT_FALSE(error);
    // f = 0.5 + q^-4: 1.5 and 0.5625; d0 = 1, d2 = 1 and 1/16; w = 1 and 4.
    const float d1 = 3.0f - 1.5f, d2 = 1.0f - 0.5625f;
    // With differences 1.5 and 0.4375, chi-square is 2.25 + 0.765625 = 3.015625 and the gradient
    // is 3.25 and 1.609375. The weight of the second point is 1 / 0.5^2 = 4.
    EXPECT_FLOAT_EQ(chiSquare, d1 * d1 + d2 * d2 * 4);
    EXPECT_FLOAT_EQ(gradient[0], d1 + d2 * 4);
    EXPECT_FLOAT_EQ(gradient[1], d1 + d2 * 4 / 16);
    EXPECT_FLOAT_EQ(curvature[0][0], 1 + 4);
    EXPECT_FLOAT_EQ(curvature[1][1], 1 + 4.0f / 256);
    EXPECT_FLOAT_EQ(curvature[0][1], 1 + 4.0f / 16);
    // One evaluation already fills both triangles, so the matrix can go to the solver as it is.
    EXPECT_EQ(curvature[1][0], curvature[0][1]);
    free_matrix(curvature, 2, 2);
}

TEST(Fitting, NamesAreExported) {
    // Comparing with an empty list instead of testing a flag makes a failure print the names that
    // were not found.
    EXPECT_EQ(tavrix::test::missingExports({"fvector", "ivector", "matrix", "free_fvector", "free_ivector",
                                            "free_matrix", "SASFITgaussj", "SASFITcovsrt", "SASFIT2mrqcof",
                                            "SASFIT2mrqmin", "fit", "sasfit_eps_get_comp"}),
              std::vector<std::string>{});
}
