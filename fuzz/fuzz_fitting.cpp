// libFuzzer harness for the fitting engine and the scattering models on
// hostile parameters: any floats (not-a-number, infinities, denormals) for
// the parameters and the points, any parameter count, fit count and
// parameter list, and a run of engine calls (initialise, steps, finish or
// release). Checks: a model writes at most paramCount derivatives, and on a
// refusal neither its value nor its derivatives; the engine and the solver
// write nothing outside their matrices and vectors (the guard cells stay);
// the engine holds nothing after a finishing or releasing call.
//
// Input: model, parameter count, fit count, steps and a choice byte, then
// raw bytes for the parameter list, the parameters and the points.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libTavrix.h"

namespace {

struct Input {
    const uint8_t *data;
    size_t size, at = 0;
    uint8_t byte() { return at < size ? data[at++] : 0; }
    float number() {
        uint32_t raw = 0;
        for (int i = 0; i < 4; ++i) raw |= uint32_t(byte()) << (8 * i);
        float f;
        std::memcpy(&f, &raw, 4);
        return f;
    }
};

const ModelFunction kModels[] = {Guinier, Guinier2,          GuinierAlpha, OrnsteinZernicke, OrnsteinZernicke2,
                                 Zimm,    Zimm2,             Debye,        Porod};
constexpr int kModelCount = int(sizeof kModels / sizeof kModels[0]);
constexpr float kPainted = -31.25f;
constexpr uint32_t kGuardBits = 0x4F5EADCBu;  // fvector's guard cells

uint32_t bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

// A model called directly: derivatives only inside paramCount, nothing
// written on a refusal, a terminated message of at most 72 characters.
void checkModel(ModelFunction model, float x, std::vector<float> a) {
    const int count = int(a.size());
    std::vector<float> derivatives(count + 4, kPainted);
    float y = kPainted;
    bool error = false;
    char message[128];
    std::memset(message, 'x', sizeof message);
    model(x, a.data(), &y, derivatives.data(), count, &error, message);
    for (int i = count; i < count + 4; ++i)
        if (bits(derivatives[i]) != bits(kPainted)) std::abort();
    if (error) {
        if (bits(y) != bits(kPainted)) std::abort();
        for (float d : derivatives)
            if (bits(d) != bits(kPainted)) std::abort();
        if (std::memchr(message, 0, 73) == nullptr) std::abort();
    }
}

void checkGuards(float **m, int rows, int cols) {
    if (m == nullptr) return;
    const float *cells = m[0];
    if (bits(cells[-1]) != kGuardBits || bits(cells[rows * cols]) != kGuardBits) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The engine prints its refusals; keep the fuzzer's output readable.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in{data, size};
    const ModelFunction model = kModels[in.byte() % kModelCount];
    const int paramCount = in.byte() % 7;       // 0 .. 6: the models take 2 to 4
    const int fitCount = int(in.byte() % 8) - 1;  // -1 .. 6
    const int steps = in.byte() % 12;
    const uint8_t choice = in.byte();
    const int points = 1 + in.byte() % 40;

    std::vector<int> lista(paramCount);
    for (int &l : lista) l = int(in.byte() % 9) - 1;  // -1 .. 7: out of range too
    std::vector<float> a(paramCount);
    for (float &v : a) v = in.number();
    std::vector<float> x(points), y(points), sigma(points);
    for (int i = 0; i < points; ++i) {
        x[i] = in.number();
        y[i] = in.number();
        sigma[i] = in.number();
    }
    checkModel(model, x[0], a);

    // The engine on the hostile fit, with guard-checked matrices.
    const int matrixSide = paramCount > 0 ? paramCount : 1;
    float **covariance = matrix(matrixSide, matrixSide);
    float **curvature = matrix(matrixSide, matrixSide);
    if (covariance == nullptr || curvature == nullptr) std::abort();
    float chiSquare = 0.0f, lambda = -1.0f;
    bool error = false;
    SASFIT2mrqmin(nullptr, x.data(), y.data(), sigma.data(), points, a.data(), paramCount, lista.data(), fitCount,
                  covariance, curvature, &chiSquare, model, &lambda, &error);
    for (int step = 0; step < steps && !error; ++step) {
        // Now and then a not-a-number lambda: a step all the same.
        if (choice & (1u << (step % 8))) lambda = in.number();
        SASFIT2mrqmin(nullptr, x.data(), y.data(), sigma.data(), points, a.data(), paramCount, lista.data(),
                      fitCount, covariance, curvature, &chiSquare, model, &lambda, &error);
    }
    // Finish (lambda 0) or release (below -1); after a failure the engine
    // holds nothing and either call is refused quietly.
    lambda = choice & 1 ? 0.0f : -2.0f;
    bool finishError = false;
    SASFIT2mrqmin(nullptr, x.data(), y.data(), sigma.data(), points, a.data(), paramCount, lista.data(), fitCount,
                  covariance, curvature, &chiSquare, model, &lambda, &finishError);
    checkGuards(covariance, matrixSide, matrixSide);
    checkGuards(curvature, matrixSide, matrixSide);

    // The solver on the hostile curvature that is left, with a right side.
    if (paramCount > 0) {
        float **rightSides = matrix(paramCount, 1);
        for (int i = 0; i < paramCount; ++i) rightSides[i][0] = in.number();
        bool singular = false;
        SASFITgaussj(nullptr, curvature, paramCount, rightSides, 1, &singular);
        checkGuards(rightSides, paramCount, 1);
        checkGuards(curvature, matrixSide, matrixSide);
        free_matrix(rightSides, paramCount, 1);
    }
    free_matrix(covariance, matrixSide, matrixSide);
    free_matrix(curvature, matrixSide, matrixSide);

    // The straight-line fit on the same hostile points.
    float intercept, slope, interceptError, slopeError, lineChi, goodness;
    bool lineError = true;
    fit(nullptr, x.data(), y.data(), points, sigma.data(), 0, &intercept, &slope, &interceptError, &slopeError,
        &lineChi, &goodness, &lineError);
    if (lineError) std::abort();
    return 0;
}
