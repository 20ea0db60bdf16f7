// Double-precision forms of the scattering models, written independently of
// the library's mixed single/double evaluation, with central-difference
// derivatives: the oracle for the model tests and for the engine's covariance.
#ifndef TAVRIX_TESTS_FITTINGREFERENCE_H
#define TAVRIX_TESTS_FITTINGREFERENCE_H

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "libTavrix.h"

namespace tavrix::test {

using ReferenceModel = std::function<double(double q, const std::vector<double> &p)>;

// One row ties a library model to its double-precision counterpart. Both read the parameters in
// the same order, and paramCount is the number of entries the reference reads from p, so a shorter
// vector would be indexed past its end.
struct ModelCase {
    std::string name;
    ModelFunction model;
    ReferenceModel reference;
    int paramCount;
};

inline const std::vector<ModelCase> &modelCases() {
    // Built once on first use and kept until exit, so references handed out by modelCase stay
    // valid.
    static const std::vector<ModelCase> cases = {
        {"Guinier", Guinier, [](double q, const std::vector<double> &p) { return p[0] * std::exp(-p[1] * q * q / 3); },
         2},
        {"Guinier2", Guinier2,
         [](double q, const std::vector<double> &p) { return p[0] * std::exp(-(p[1] * q) * (p[1] * q) / 3); }, 2},
        {"GuinierAlpha", GuinierAlpha,
         [](double q, const std::vector<double> &p) {
             double alpha = p[2];
             // Zero needs its own branch: the general form below carries alpha as a factor and
             // would give 0 instead of the plain Guinier value.
             if (alpha == 0) return p[0] * std::exp(-p[1] * q * q / 3);
             // Alpha must not be 3, where the exponent's divisor becomes 0.
             return p[0] * M_PI * alpha * std::pow(q, -alpha) * std::exp(-p[1] * q * q / (3 - alpha));
         },
         3},
        {"OrnsteinZernicke", OrnsteinZernicke,
         [](double q, const std::vector<double> &p) { return p[0] / (1 + p[1] * q * q); }, 2},
        {"OrnsteinZernicke2", OrnsteinZernicke2,
         [](double q, const std::vector<double> &p) { return p[0] / (1 + p[1] * p[1] * q * q); }, 2},
        {"Zimm", Zimm, [](double q, const std::vector<double> &p) { return p[0] / (1 + p[1] * q * q / 3); }, 2},
        {"Zimm2", Zimm2, [](double q, const std::vector<double> &p) { return p[0] / (1 + p[1] * p[1] * q * q / 3); },
         2},
        {"Debye", Debye,
         [](double q, const std::vector<double> &p) {
             double u = p[1] * p[1] * q * q;
             // u must not be 0, which gives 0/0. At u = 1 the result is 2 p[0]/e, about 0.736
             // p[0].
             return p[0] * 2 * (std::exp(-u) + u - 1) / (u * u);
         },
         2},
        {"Porod", Porod,
         [](double q, const std::vector<double> &p) { return p[0] + p[1] * q + p[2] * std::pow(q, p[3] - 4); }, 4},
    };
    return cases;
}

inline const ModelCase &modelCase(const std::string &name) {
    for (const ModelCase &c : modelCases())
        if (c.name == name) return c;
    // An unmatched name gets the first row, Guinier.
    return modelCases().front();
}

// Central difference with a step relative to the parameter's size (at least
// 1e-5, so that a zero parameter still moves the value).
inline double referenceDerivative(const ReferenceModel &f, double q, std::vector<double> p, size_t index) {
    // A parameter of 200 gets h = 2e-3, one of 0.5 gets 1e-5.
    double h = 1e-5 * (std::fabs(p[index]) > 1.0 ? std::fabs(p[index]) : 1.0);
    double keep = p[index];
    p[index] = keep + h;
    double up = f(q, p);
    // Stepping from the saved value, not from the raised one, keeps both points centred on the
    // parameter.
    p[index] = keep - h;
    double down = f(q, p);
    return (up - down) / (2 * h);
}

} // namespace tavrix::test

#endif
