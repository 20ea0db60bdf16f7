// Driving the Levenberg-Marquardt engine through one extrapolation fit, on an
// engine context of the fit's own: the process-wide one of SASFIT2mrqmin is
// never touched, so analyses run concurrently and leave a host's fit alone.
#include "sas/ExtrapolationFit.h"

#include "sas/LevenbergMarquardt.h"

namespace tavrix::sas {

namespace {

// Three calls in a row whose damping factor did not fall mean that no trial
// step improves the chi-square any more.
constexpr int kMissesToStop = 3;
constexpr int kMaxStepCalls = 250;

// Damping-factor values that select the engine's initialising, finishing and
// releasing calls.
constexpr float kInitialise = -1.0f;
constexpr float kFinish = 0.0f;
constexpr float kRelease = -2.0f;

void callEngine(EngineContext &engine, const EngineFit &fit, float &chiSquare, float &lambda, bool &error) {
    const FunctionModel plain(fit.model);
    const PointModel &model = fit.pointModel != nullptr ? *fit.pointModel : plain;
    levenbergMarquardtCall(engine, fit.x, fit.y, fit.sigma, fit.pointCount, fit.a, fit.paramCount, fit.lista,
                           fit.fitCount, fit.covariance, fit.curvature, &chiSquare, model, &lambda, &error);
}

void releaseEngine(EngineContext &engine, const EngineFit &fit, float &chiSquare) {
    float lambda = kRelease;
    bool error = false;
    callEngine(engine, fit, chiSquare, lambda, error);
}

// The fit's context lives on the caller's stack for the length of the fit;
// whatever way the fit ends, its work vectors go with it.
class FitEngine {
public:
    FitEngine() = default;
    ~FitEngine() { releaseWorkVectors(context); }
    FitEngine(const FitEngine &) = delete;
    FitEngine &operator=(const FitEngine &) = delete;
    EngineContext context;
};

} // namespace

int fillIndexList(const int *flags, int paramCount, int *lista) {
    int fitted = 0;
    for (int i = 0; i < paramCount; ++i)
        if (flags[i] == 1) lista[fitted++] = i;
    int held = fitted;
    for (int i = 0; i < paramCount; ++i)
        if (flags[i] != 1) lista[held++] = i;
    return fitted;
}

FitOutcome runEngineFit(const EngineFit &fit, OnZeroDamping onZeroDamping, float &chiSquare) {
    FitEngine own;
    EngineContext &engine = own.context;
    bool error = false;
    float lambda = kInitialise;
    callEngine(engine, fit, chiSquare, lambda, error);
    if (error) return FitOutcome::InitialisingFailed;

    float previous = lambda;
    int misses = 0;
    int calls = 0;
    for (;;) {
        callEngine(engine, fit, chiSquare, lambda, error);
        if (error) return FitOutcome::StepFailed;
        if (lambda == 0.0f) {
            if (onZeroDamping == OnZeroDamping::Fail) {
                releaseEngine(engine, fit, chiSquare);
                return FitOutcome::DampingReachedZero;
            }
            // Calling on with 0 would finish the fit and then work on
            // released storage; it has converged as far as it can.
            break;
        }
        if (lambda < previous) {
            misses = 0;
        } else if (++misses == kMissesToStop) {
            break;
        }
        if (++calls == kMaxStepCalls) {
            releaseEngine(engine, fit, chiSquare);
            return FitOutcome::TooManySteps;
        }
        previous = lambda;
    }

    lambda = kFinish;
    callEngine(engine, fit, chiSquare, lambda, error);
    return error ? FitOutcome::FinishingFailed : FitOutcome::Converged;
}

} // namespace tavrix::sas
