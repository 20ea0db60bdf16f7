// The scattering models evaluated by the fitting engine, one q at a time.
// Rounding is part of the results: the product of a parameter with q (or with
// q^2, itself formed in single precision) is single precision; exponentials,
// powers, logarithms, divisions and all other arithmetic are double
// precision; every output is stored as float, and a derivative written
// through y uses that stored float. Debye keeps u = (Rg q)^2, u^2 and Rg u^2
// in single precision.
#include "libTavrix.h"

#include <cmath>
#include <cstdio>

namespace {

constexpr double kPi = 3.141592653589793;

// True means refused, and the caller must return at once, leaving y and derivatives unwritten. The
// error flag is only ever set here, not cleared, so it must be false before the model is called.
bool refuseCount(int paramCount, int required, const char *format, bool *error, char *message) {
    if (paramCount == required) return false;
    // The format must hold exactly one %d, for the count received.
    std::sprintf(message, format, paramCount);
    *error = true;
    return true;
}

void refuse(const char *text, bool *error, char *message) {
    std::sprintf(message, "%s", text);
    *error = true;
}

// A float argument is widened before the multiplication, so square(x) is a double precision q^2
// and can differ in the last digits from the float product x * x. The two are not interchangeable.
double square(double value) { return value * value; }

// a0 exp(-a1 q^2 / divisor) with its two derivatives; Guinier has divisor 3.
void guinierTerms(float x, const float *a, double divisor, float *y, float *derivatives) {
    const float q2 = x * x;
    const float exponent = a[1] * q2;
    // With a0 = 2, a1 = 300, q = 0.1 and divisor 3 the exponent is 3, e = exp(-1) = 0.368 and y =
    // 0.736.
    const double e = std::exp(-static_cast<double>(exponent) / divisor);
    *y = static_cast<float>(static_cast<double>(a[0]) * e);
    derivatives[0] = static_cast<float>(e);
    // Reads the y stored above, so y must be written first.
    derivatives[1] = static_cast<float>(-static_cast<double>(*y) * square(x) / divisor);
}

} // namespace

void Guinier(float x, float *a, float *y, float *derivatives, int paramCount, bool *error, char *message) {
    if (refuseCount(paramCount, 2, "Guinier: needs two paramater in vector a[] but got %d", error, message)) return;
    guinierTerms(x, a, 3.0, y, derivatives);
}

void Guinier2(float x, float *a, float *y, float *derivatives, int paramCount, bool *error, char *message) {
    if (refuseCount(paramCount, 2, "Guinier2: needs two paramater in vector a[] but got %d", error, message))
        return;
    // The parameter is the radius itself, not its square as in Guinier: the product is rounded to
    // float once and then squared in double.
    const double rgQ = a[1] * x;
    const double e = std::exp(-square(rgQ) / 3.0);
    *y = static_cast<float>(static_cast<double>(a[0]) * e);
    derivatives[0] = static_cast<float>(e);
    // The chain rule brings in 2 a1. For a0 = 1, a1 = 10, q = 0.1: y = exp(-1/3) = 0.717 and the
    // derivative is -0.0478.
    derivatives[1] = static_cast<float>(-(2.0 / 3.0) * static_cast<double>(*y) * a[1] * square(x));
}

void GuinierAlpha(float x, float *a, float *y, float *derivatives, int paramCount, bool *error, char *message) {
    // With two parameters alpha is 0 (the plain Guinier law); a third
    // parameter supplies alpha, which is held: no derivative is written for it.
    if (paramCount != 2 && paramCount != 3) {
        // refuseCount accepts a single count, so the two allowed here are tested by hand.
        std::sprintf(message, "Guinier: needs two paramater in vector a[] but got %d", paramCount);
        *error = true;
        return;
    }
    const float alpha = paramCount == 3 ? a[2] : 0.0f;
    // The general formula has alpha as a factor and would return 0 for alpha = 0, so the plain law
    // needs its own branch.
    if (alpha == 0.0f) {
        guinierTerms(x, a, 3.0, y, derivatives);
        return;
    }
    const double divisor = 3.0 - static_cast<double>(alpha);
    const float exponent = a[1] * (x * x);
    const double power = std::pow(static_cast<double>(x), -static_cast<double>(alpha));
    const double e = std::exp(-static_cast<double>(exponent) / divisor);
    *y = static_cast<float>(static_cast<double>(a[0]) * kPi * alpha * power * e);
    // The same product without a0, rather than y / a0, so it stays defined when a0 is 0.
    derivatives[0] = static_cast<float>(kPi * alpha * power * e);
    derivatives[1] = static_cast<float>(-static_cast<double>(*y) * square(x) / divisor);
}

void OrnsteinZernicke(float x, float *a, float *y, float *derivatives, int paramCount, bool *error, char *message) {
    if (refuseCount(paramCount, 2, "OrnsteinZernicke: needs two paramater in vector a[] but got %d", error,
                    message))
        return;
    const float xi2Q2 = a[1] * (x * x);
    const double denominator = 1.0 + xi2Q2;
    // Only a negative a1 gets here, for example a1 = -1 at q = 1. The test precedes every write,
    // so a refused point leaves the outputs as they were.
    if (denominator == 0.0) {
        refuse("OrnsteinZernicke: cannot evaluate function because (1+xi2*Q^2) == 0.0", error, message);
        return;
    }
    *y = static_cast<float>(a[0] / denominator);
    derivatives[0] = static_cast<float>(1.0 / denominator);
    // a0 q^2 is a product of a parameter with q^2: single precision.
    const float a0Q2 = a[0] * (x * x);
    // For a0 = 6, a1 = 2, q = 1 the denominator is 3, y is 2 and this is -6/9 = -0.667.
    derivatives[1] = static_cast<float>(-static_cast<double>(a0Q2) / square(denominator));
}

void OrnsteinZernicke2(float x, float *a, float *y, float *derivatives, int paramCount, bool *error,
                       char *message) {
    if (refuseCount(paramCount, 2, "OrnsteinZernicke2: needs two paramater in vector a[] but got %d", error,
                    message))
        return;
    const double xiQ = a[1] * x;
    // A square is added to 1, so the denominator cannot reach 0 and needs no test, unlike in
    // OrnsteinZernicke.
    const double denominator = 1.0 + square(xiQ);
    *y = static_cast<float>(a[0] / denominator);
    derivatives[0] = static_cast<float>(1.0 / denominator);
    derivatives[1] =
        static_cast<float>(-2.0 * a[0] * static_cast<double>(a[1]) * square(x) / square(denominator));
}

void Zimm(float x, float *a, float *y, float *derivatives, int paramCount, bool *error, char *message) {
    if (refuseCount(paramCount, 2, "Zimm: needs two paramater in vector a[] but got %d", error, message)) return;
    const float rg2Q2 = a[1] * (x * x);
    const double denominator = 1.0 + rg2Q2 / 3.0;
    if (denominator == 0.0) {
        refuse("Zimm: cannot evaluate function because (1+Rg2*Q*Q/3) == 0.0", error, message);
        return;
    }
    *y = static_cast<float>(a[0] / denominator);
    derivatives[0] = static_cast<float>(1.0 / denominator);
    // Numerator and denominator are both multiplied by 9, which turns (1 + v/3)^2 into (v + 3)^2
    // and the factor -1/3 into -3. With a0 = 4, v = 3, q = 1 this is -12/36 = -0.333.
    derivatives[1] = static_cast<float>(-3.0 * a[0] * square(x) / square(rg2Q2 + 3.0));
}

void Zimm2(float x, float *a, float *y, float *derivatives, int paramCount, bool *error, char *message) {
    if (refuseCount(paramCount, 2, "Zimm2: needs two paramater in vector a[] but got %d", error, message)) return;
    const double rgQ = a[1] * x;
    const double denominator = 1.0 + square(rgQ) / 3.0;
    *y = static_cast<float>(a[0] / denominator);
    derivatives[0] = static_cast<float>(1.0 / denominator);
    // Zimm's derivative times 2 a1, as the parameter is the radius; hence -6 in place of -3.
    derivatives[1] =
        static_cast<float>(-6.0 * a[0] * static_cast<double>(a[1]) * square(x) / square(square(rgQ) + 3.0));
}

void Debye(float x, float *a, float *y, float *derivatives, int paramCount, bool *error, char *message) {
    if (refuseCount(paramCount, 2, "Debye: needs two paramater in vector a[] but got %d", error, message)) return;
    const float rgQ = a[1] * x;
    const float u = rgQ * rgQ;
    // Tests u, the value divided by, not q: a tiny Rg q such as 1e-23 is not 0, but its square
    // underflows to 0 in single precision.
    if (u == 0.0f) {
        refuse("Debye: Rg*Q == 0", error, message);
        return;
    }
    // Reached with Rg 0 only if q is infinite or a not-a-number, since 0 * q is then a
    // not-a-number and passes the test above.
    if (a[1] == 0.0f) {
        refuse("Debye: Rg == 0", error, message);
        return;
    }
    const float u2 = u * u;
    const float rgU2 = a[1] * u2;
    const double e = std::exp(-static_cast<double>(u));
    // The curve for a0 = 1; u = 1 gives 2 * 0.368 = 0.736. The line for y repeats the expression
    // with a0 first, because another order of products can round differently.
    const double shape = 2.0 * (e + u - 1.0) / u2;
    *y = static_cast<float>(a[0] * 2.0 * (e + u - 1.0) / u2);
    derivatives[0] = static_cast<float>(shape);
    // The derivative by u times du/dRg = 2u/Rg, which cancels one power of u. At Rg = q = a0 = 1
    // it is -4 * (-1 + 3 * 0.368) = -0.415.
    derivatives[1] = static_cast<float>(-4.0 * a[0] * ((u - 2.0) + (u + 2.0) * e) / rgU2);
}

void Porod(float x, float *a, float *y, float *derivatives, int paramCount, bool *error, char *message) {
    if (refuseCount(paramCount, 4, "Porod: needs four paramater in vector a[] but got %d", error, message)) return;
    // "not greater than 0" written so that a not-a-number q is not refused.
    if (x <= 0.0f) {
        std::sprintf(message, "Porod: Q must be > 0; actual Q-value: %lg", static_cast<double>(x));
        *error = true;
        return;
    }
    // The sum is a float operation too, not only the product.
    const float linear = a[1] * x + a[0];
    // For q = 0.5 and a = {1, 2, 3, 0} the power is 0.5^-4 = 16, linear is 2 and y = 2 + 48 = 50.
    // PorodAtPoints promises these same values, so a change to this arithmetic must be made there
    // too.
    const double power = std::pow(static_cast<double>(x), static_cast<double>(a[3]) - 4.0);
    *y = static_cast<float>(linear + a[2] * power);
    derivatives[0] = 1.0f;
    derivatives[1] = x;
    derivatives[2] = static_cast<float>(power);
    // The logarithm is finite for finite q because q <= 0 was refused above; below q = 1 it is
    // negative. The example gives 48 * ln 0.5 = -33.3.
    derivatives[3] = static_cast<float>(a[2] * power * std::log(static_cast<double>(x)));
}
