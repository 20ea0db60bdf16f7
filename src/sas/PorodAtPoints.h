// The Porod model at the points of one fit, with the work that does not
// depend on the fitted parameters done once for the fit.
#ifndef TAVRIX_SAS_PORODATPOINTS_H
#define TAVRIX_SAS_PORODATPOINTS_H

#include <memory>

#include "sas/LevenbergMarquardt.h"

namespace tavrix::sas {

// Porod at the fit's points q[0..count-1] with the exponent alpha held:
// q^(alpha-4) of every point is taken once for the fit, not once per
// chi-square, and ln q (which only the exponent's derivative needs) once and
// only when the exponent is fitted; held, its derivative is never read and
// is not written. Every value written is the one Porod computes (the same
// pow and log of the same arguments, the same products after them). A point
// Porod refuses, an exponent other than alpha, or a not-a-number among the
// operands goes to Porod itself, so that which of two not-a-numbers an
// operation passes on stays Porod's as well.
class PorodAtPoints final : public PointModel {
public:
    PorodAtPoints(const float *q, int count, float alpha, bool exponentFitted);
    // False when the powers found no memory; the model must not be used.
    bool valid() const { return cells_ != nullptr; }
    void evaluate(int i, float x, float *a, float *y, float *derivatives, int paramCount, bool *error,
                  char *message) const override;

private:
    static constexpr int kParamCount = 4;  // Bg, linear term, c4, alpha
    float alpha_;
    int count_;
    bool exponentFitted_;
    std::unique_ptr<double[]> cells_;  // q^(alpha-4) and ln q of each point
};

} // namespace tavrix::sas

#endif
