// What the Guinier and Porod stages share: the work arrays they own for the
// length of one stage, and the way they drive the Levenberg-Marquardt engine
// (initialising call, steps until the damping factor has not fallen three
// calls in a row, finishing call) on an engine context of the stage's own.
#ifndef TAVRIX_SAS_EXTRAPOLATIONFIT_H
#define TAVRIX_SAS_EXTRAPOLATIONFIT_H

#include "libTavrix.h"
#include "sas/LevenbergMarquardt.h"

namespace tavrix::sas {

// A float vector made by fvector and released by free_fvector on every exit
// of the stage that made it.
class OwnedVector {
public:
    explicit OwnedVector(int n) : data_(fvector(n)), size_(n) {}
    ~OwnedVector() { free_fvector(data_, size_); }
    OwnedVector(const OwnedVector &) = delete;
    OwnedVector &operator=(const OwnedVector &) = delete;
    float *data() const { return data_; }
    float &operator[](int i) const { return data_[i]; }
    bool valid() const { return data_ != nullptr; }

private:
    float *data_;
    int size_;
};

class OwnedIndexList {
public:
    explicit OwnedIndexList(int n) : data_(ivector(n)), size_(n) {}
    ~OwnedIndexList() { free_ivector(data_, size_); }
    OwnedIndexList(const OwnedIndexList &) = delete;
    OwnedIndexList &operator=(const OwnedIndexList &) = delete;
    int *data() const { return data_; }
    bool valid() const { return data_ != nullptr; }

private:
    int *data_;
    int size_;
};

class OwnedMatrix {
public:
    OwnedMatrix(int rows, int cols) : data_(matrix(rows, cols)), rows_(rows), cols_(cols) {}
    ~OwnedMatrix() { free_matrix(data_, rows_, cols_); }
    OwnedMatrix(const OwnedMatrix &) = delete;
    OwnedMatrix &operator=(const OwnedMatrix &) = delete;
    float **data() const { return data_; }
    float *operator[](int row) const { return data_[row]; }
    bool valid() const { return data_ != nullptr; }

private:
    float **data_;
    int rows_;
    int cols_;
};

// Writes the indices of the fitted parameters (flags[i] == 1) in increasing
// order into the first entries of lista, the held ones after them.
// @return the number of fitted parameters
int fillIndexList(const int *flags, int paramCount, int *lista);

// One nonlinear fit of `model` to the points, arguments as the engine takes
// them. `a` starts at the first estimate and ends at the last accepted
// parameters; after Converged, `covariance` holds the covariance matrix.
// With `pointModel` set, the engine evaluates it instead of `model`: the
// same function of the points, with work kept between evaluations.
struct EngineFit {
    float *x;
    float *y;
    float *sigma;
    int pointCount;
    float *a;
    int paramCount;
    int *lista;
    int fitCount;
    float **covariance;
    float **curvature;
    ModelFunction model;
    const PointModel *pointModel = nullptr;
};

enum class FitOutcome {
    Converged,           // stopping rule met and covariance computed
    InitialisingFailed,  // the engine reported a failure in its first call
    TooManySteps,        // 250 step calls without meeting the stopping rule
    StepFailed,          // the engine reported a failure in a step
    DampingReachedZero,  // the damping factor underflowed to exactly 0
    FinishingFailed,     // the engine reported a failure computing the covariance
};

// What a damping factor of exactly 0 after a step means to the caller: a
// further "step" with it would be the engine's finishing call.
enum class OnZeroDamping {
    Fail,    // give the fit up
    Finish,  // take the accepted parameters and compute their covariance
};

// Runs the fit to its end on an engine context of its own (on the stack),
// so that fits on different threads share nothing and the process-wide
// context of SASFIT2mrqmin is left as the host has it. Whatever the outcome,
// no work storage is held afterwards: exits that leave the fit mid-way close
// it with a releasing call. `chiSquare` is the chi-square of the accepted
// parameters.
FitOutcome runEngineFit(const EngineFit &fit, OnZeroDamping onZeroDamping, float &chiSquare);

} // namespace tavrix::sas

#endif
