// The Levenberg-Marquardt engine's state between the calls of one fit, kept
// in a context object: the exported SASFIT2mrqmin works on the one
// process-wide context, and the analysis stages drive a context of their own
// for the length of a fit, so that analyses run concurrently and never touch
// a fit that a host drives through SASFIT2mrqmin.
#ifndef TAVRIX_SAS_LEVENBERGMARQUARDT_H
#define TAVRIX_SAS_LEVENBERGMARQUARDT_H

#include "libTavrix.h"

namespace tavrix::sas {

// Work vectors and the accepted chi-square of one fit, held from its
// initialising call to its finishing, releasing or failing call. The counts
// with which the vectors were allocated are kept beside them, so that they
// are released with the same counts and a call whose counts differ from the
// fit's is refused instead of writing past the vectors. A plain aggregate
// with constant initial values: the process-wide context needs no start-up
// code, and a context on the stack costs nothing until a fit starts.
struct EngineContext {
    float ochisq = 0.0f;
    float *beta = nullptr;
    float **oneda = nullptr;
    float *atry = nullptr;
    float *da = nullptr;
    int freed = 1;
    int paramCount = 0;
    int fitCount = 0;
};

// A model evaluated at the i-th point of a fit, with the arguments of a
// ModelFunction after the index. A model that knows its points in advance
// can keep what does not depend on the parameters (a power of q under a held
// exponent, say) from one evaluation to the next, instead of computing it
// again in every chi-square.
class PointModel {
public:
    virtual void evaluate(int i, float x, float *a, float *y, float *derivatives, int paramCount, bool *error,
                          char *message) const = 0;

protected:
    ~PointModel() = default;
};

// A plain ModelFunction as a PointModel: the index is not needed.
class FunctionModel final : public PointModel {
public:
    explicit FunctionModel(ModelFunction model) : model_(model) {}
    void evaluate(int, float x, float *a, float *y, float *derivatives, int paramCount, bool *error,
                  char *message) const override {
        model_(x, a, y, derivatives, paramCount, error, message);
    }

private:
    ModelFunction model_;
};

// One call of the method on `engine`, with the arguments and the meaning of
// *lambda of SASFIT2mrqmin (which is this function on the process-wide
// context). Only calls on the same context share state.
void levenbergMarquardtCall(EngineContext &engine, float *x, float *y, float *sigma, int pointCount, float *a,
                            int paramCount, int *lista, int fitCount, float **covariance, float **curvature,
                            float *chiSquare, ModelFunction model, float *lambda, bool *error);

// The same with the model evaluated point by point through `model`.
void levenbergMarquardtCall(EngineContext &engine, float *x, float *y, float *sigma, int pointCount, float *a,
                            int paramCount, int *lista, int fitCount, float **covariance, float **curvature,
                            float *chiSquare, const PointModel &model, float *lambda, bool *error);

// Releases the work vectors of a fit under way on `engine`; nothing when none
// are held. The same as a call with lambda below -1.
void releaseWorkVectors(EngineContext &engine);

// True while a fit holds the work vectors of `engine`.
inline bool holdsWorkVectors(const EngineContext &engine) { return engine.freed == 0; }

// The same for the process-wide context of SASFIT2mrqmin, for tests that
// check that no fit holds work vectors after a failure.
bool engineHoldsWorkVectors();

} // namespace tavrix::sas

#endif
