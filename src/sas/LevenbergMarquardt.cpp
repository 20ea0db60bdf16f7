// The Levenberg-Marquardt engine: chi-square with its curvature matrix and
// gradient (SASFIT2mrqcof), and one call of the method on an engine context
// whose work vectors live from the initialising call of a fit to its
// finishing, releasing or failing call. SASFIT2mrqmin is that call on the
// one process-wide context. All sums are single precision; the damped
// diagonal and the decrease of lambda after an accepted step are formed in
// double precision, as the fit results depend on it.
#include "sas/LevenbergMarquardt.h"

#include "libTavrix.h"

#include <cstdio>
#include "frame/Diagnostics.h"

namespace {

using tavrix::sas::EngineContext;

// The context of SASFIT2mrqmin: one fit per process, as a host that drives
// the engine itself has always had it.
EngineContext processEngine;

void freeMem(EngineContext &engine) {
    if (engine.freed == 1) return;
    free_matrix(engine.oneda, engine.fitCount, 1);
    free_fvector(engine.atry, engine.paramCount);
    free_fvector(engine.da, engine.paramCount);
    free_fvector(engine.beta, engine.paramCount);
    engine.oneda = nullptr;
    engine.atry = engine.da = engine.beta = nullptr;
    engine.freed = 1;
}

bool allocateWorkVectors(EngineContext &engine, int paramCount, int fitCount) {
    engine.oneda = matrix(fitCount, 1);
    engine.atry = fvector(paramCount);
    engine.da = fvector(paramCount);
    engine.beta = fvector(paramCount);
    engine.paramCount = paramCount;
    engine.fitCount = fitCount;
    engine.freed = 0;
    return engine.oneda != nullptr && engine.atry != nullptr && engine.da != nullptr && engine.beta != nullptr;
}

// Writes the held parameters' indices after the fitted ones, in increasing
// order. A position counter runs on past the end of lista without storing, so
// that an out-of-range fitted index shows as a counter that misses paramCount.
bool completeLista(int *lista, int paramCount, int fitCount) {
    int position = fitCount;
    for (int p = 0; p < paramCount; ++p) {
        int hits = 0;
        for (int k = 0; k < fitCount; ++k)
            if (lista[k] == p) ++hits;
        if (hits == 0) {
            if (position < paramCount) lista[position] = p;
            ++position;
        } else if (hits > 1) {
            tavrix::frame::diagnose(KV_DIAGNOSTIC_FIT_SETUP, "Bad LISTA permutation in MRQMIN-1\n");
            return false;
        }
    }
    if (position != paramCount) {
        tavrix::frame::diagnose(KV_DIAGNOSTIC_FIT_SETUP, "Bad LISTA permutation in MRQMIN-2\n");
        return false;
    }
    return true;
}

} // namespace

namespace {

using tavrix::sas::FunctionModel;
using tavrix::sas::PointModel;

// The chi-square, its curvature matrix and gradient of the fitted
// parameters, the model taken point by point, every sum in single precision
// in point order.
//
// In the fits the engine drives (through SASFIT2mrqmin or a context of its
// own), up to kLocalFitCount fitted parameters, the sums are kept in local
// variables and stored at the end (or at a failing point, as far as they
// got): the same additions in the same order, without a store and a load of
// every partial sum through the matrix rows. The exported SASFIT2mrqcof
// keeps every partial sum in the caller's arrays, as a caller whose arrays
// overlap the model's inputs has always seen it.
constexpr int kLocalFitCount = 4;

struct InPlaceSums {
    float **curvature;
    float *gradient;
    float *chiSquare;
    float &c(int j, int k) { return curvature[j][k]; }
    float &g(int j) { return gradient[j]; }
    float &chi() { return *chiSquare; }
    void store(int) {}
};

struct LocalSums {
    float **curvature;
    float *gradient;
    float *chiSquare;
    float cells[kLocalFitCount][kLocalFitCount] = {};
    float grad[kLocalFitCount] = {};
    float sum = 0.0f;
    float &c(int j, int k) { return cells[j][k]; }
    float &g(int j) { return grad[j]; }
    float &chi() { return sum; }
    void store(int fitCount) {
        for (int j = 0; j < fitCount; ++j) {
            for (int k = 0; k <= j; ++k) curvature[j][k] = cells[j][k];
            gradient[j] = grad[j];
        }
        *chiSquare = sum;
    }
};

template <class Sums>
void accumulate(Sums sums, float *x, float *y, float *sigma, int pointCount, float *a, int paramCount, int *lista,
                int fitCount, const PointModel &model, bool *error) {
    float *derivatives = fvector(paramCount);
    if (derivatives == nullptr) {
        *error = true;
        return;
    }
    char message[140];
    message[0] = '\0'; // a model that refuses without a message still prints a terminated text
    for (int j = 0; j < fitCount; ++j) {
        for (int k = 0; k <= j; ++k) sums.c(j, k) = 0.0f;
        sums.g(j) = 0.0f;
    }
    sums.chi() = 0.0f;
    for (int i = 0; i < pointCount; ++i) {
        float value;
        model.evaluate(i, x[i], a, &value, derivatives, paramCount, error, message);
        if (*error) {
            sums.store(fitCount);
            tavrix::frame::diagnosef(KV_DIAGNOSTIC_MODEL_EVALUATION, "SASFITmrqcof: error in function evaluation\n%s\n", message);
            free_fvector(derivatives, paramCount);
            return;
        }
        float weight = 1.0f / (sigma[i] * sigma[i]);
        float residual = y[i] - value;
        for (int j = 0; j < fitCount; ++j) {
            float t = derivatives[lista[j]] * weight;
            for (int k = 0; k <= j; ++k) sums.c(j, k) += t * derivatives[lista[k]];
            sums.g(j) += residual * t;
        }
        sums.chi() += residual * residual * weight;
    }
    sums.store(fitCount);
    for (int j = 1; j < fitCount; ++j)
        for (int k = 0; k < j; ++k) sums.curvature[k][j] = sums.curvature[j][k];
    free_fvector(derivatives, paramCount);
}

void chiSquareAndCurvature(float *x, float *y, float *sigma, int pointCount, float *a, int paramCount, int *lista,
                           int fitCount, float **curvature, float *gradient, float *chiSquare,
                           const PointModel &model, bool *error) {
    if (fitCount <= kLocalFitCount)
        accumulate(LocalSums{curvature, gradient, chiSquare}, x, y, sigma, pointCount, a, paramCount, lista,
                   fitCount, model, error);
    else
        accumulate(InPlaceSums{curvature, gradient, chiSquare}, x, y, sigma, pointCount, a, paramCount, lista,
                   fitCount, model, error);
}

} // namespace

void SASFIT2mrqcof(void * /*context*/, float *x, float *y, float *sigma, int pointCount, float *a, int paramCount,
                   int *lista, int fitCount, float **curvature, float *gradient, float *chiSquare,
                   ModelFunction model, bool *error) {
    accumulate(InPlaceSums{curvature, gradient, chiSquare}, x, y, sigma, pointCount, a, paramCount, lista, fitCount,
               FunctionModel(model), error);
}

namespace {

bool initialise(EngineContext &engine, float *x, float *y, float *sigma, int pointCount, float *a, int paramCount,
                int *lista, int fitCount, float **curvature, float *chiSquare, const PointModel &model, float *lambda,
                bool *error) {
    freeMem(engine); // an earlier fit that was neither finished nor released
    if (fitCount < 1 || fitCount > paramCount) {
        tavrix::frame::diagnose(KV_DIAGNOSTIC_FIT_SETUP, "Bad LISTA permutation in MRQMIN-2\n");
        *error = true;
        return false;
    }
    if (!allocateWorkVectors(engine, paramCount, fitCount) || !completeLista(lista, paramCount, fitCount)) {
        *error = true;
        freeMem(engine);
        return false;
    }
    *lambda = 0.001f;
    chiSquareAndCurvature(x, y, sigma, pointCount, a, paramCount, lista, fitCount, curvature, engine.beta,
                          chiSquare, model, error);
    if (*error) {
        freeMem(engine);
        return false;
    }
    engine.ochisq = *chiSquare;
    return true;
}

void step(EngineContext &engine, void *context, float *x, float *y, float *sigma, int pointCount, float *a,
          int paramCount, int *lista, int fitCount, float **covariance, float **curvature, float *chiSquare,
          const PointModel &model, float *lambda, bool *error) {
    for (int j = 0; j < fitCount; ++j) {
        for (int k = 0; k < fitCount; ++k) covariance[j][k] = curvature[j][k];
        covariance[j][j] = static_cast<float>(static_cast<double>(curvature[j][j]) *
                                              (1.0 + static_cast<double>(*lambda)));
        engine.oneda[j][0] = engine.beta[j];
    }
    SASFITgaussj(context, covariance, fitCount, engine.oneda, 1, error);
    if (*error) {
        freeMem(engine);
        return;
    }
    for (int j = 0; j < fitCount; ++j) engine.da[j] = engine.oneda[j][0];
    if (*lambda == 0.0f) {
        // Finishing: the solve above turned the curvature into the covariance
        // of the fitted parameters; its step is not applied.
        SASFITcovsrt(context, covariance, paramCount, lista, fitCount, error);
        freeMem(engine);
        return;
    }
    for (int l = 0; l < paramCount; ++l) engine.atry[l] = a[l];
    for (int j = 0; j < fitCount; ++j) engine.atry[lista[j]] = a[lista[j]] + engine.da[j];
    chiSquareAndCurvature(x, y, sigma, pointCount, engine.atry, paramCount, lista, fitCount, covariance,
                          engine.da, chiSquare, model, error);
    if (*error) {
        freeMem(engine);
        return;
    }
    // Only a strictly smaller chi-square is progress; equal or not comparable
    // (not-a-number) values are rejected.
    if (*chiSquare < engine.ochisq) {
        *lambda = static_cast<float>(static_cast<double>(*lambda) * 0.1);
        engine.ochisq = *chiSquare;
        for (int j = 0; j < fitCount; ++j) {
            for (int k = 0; k < fitCount; ++k) curvature[j][k] = covariance[j][k];
            engine.beta[j] = engine.da[j];
            a[lista[j]] = engine.atry[lista[j]];
        }
    } else {
        *lambda = *lambda * 10.0f;
        *chiSquare = engine.ochisq;
    }
}

} // namespace

namespace tavrix::sas {

void levenbergMarquardtCall(EngineContext &engine, float *x, float *y, float *sigma, int pointCount, float *a,
                            int paramCount, int *lista, int fitCount, float **covariance, float **curvature,
                            float *chiSquare, ModelFunction model, float *lambda, bool *error) {
    levenbergMarquardtCall(engine, x, y, sigma, pointCount, a, paramCount, lista, fitCount, covariance, curvature,
                           chiSquare, FunctionModel(model), lambda, error);
}

void levenbergMarquardtCall(EngineContext &engine, float *x, float *y, float *sigma, int pointCount, float *a,
                            int paramCount, int *lista, int fitCount, float **covariance, float **curvature,
                            float *chiSquare, const PointModel &model, float *lambda, bool *error) {
    // The context argument of the solver is not read; null is what the
    // library has always passed.
    void *const unused = nullptr;
    if (*lambda < -1.0f) {
        freeMem(engine);
        return;
    }
    if (*lambda == -1.0f) {
        if (!initialise(engine, x, y, sigma, pointCount, a, paramCount, lista, fitCount, curvature, chiSquare,
                        model, lambda, error))
            return;
    } else if (engine.freed == 1 || paramCount != engine.paramCount || fitCount != engine.fitCount) {
        // A step or finishing call without a fit under way (or with other
        // counts than the fit's) would work on vectors it does not hold.
        *error = true;
        freeMem(engine);
        return;
    }
    step(engine, unused, x, y, sigma, pointCount, a, paramCount, lista, fitCount, covariance, curvature,
         chiSquare, model, lambda, error);
}

void releaseWorkVectors(EngineContext &engine) { freeMem(engine); }

bool engineHoldsWorkVectors() { return holdsWorkVectors(processEngine); }

} // namespace tavrix::sas

void SASFIT2mrqmin(void * /*context*/, float *x, float *y, float *sigma, int pointCount, float *a, int paramCount,
                   int *lista, int fitCount, float **covariance, float **curvature, float *chiSquare,
                   ModelFunction model, float *lambda, bool *error) {
    tavrix::sas::levenbergMarquardtCall(processEngine, x, y, sigma, pointCount, a, paramCount, lista, fitCount,
                                        covariance, curvature, chiSquare, model, lambda, error);
}
