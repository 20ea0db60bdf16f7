// The scattering models: values and derivatives against independent
// double-precision formulas and central differences, the results that are
// fixed to the bit, and every refusal with its text.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "AbiCheck.h"
#include "FittingReference.h"
#include "libTavrix.h"

namespace {

// Every output is filled with this value before a model runs, so an output that still equals it
// was not written. The tests use this in both directions: a successful call must leave the
// derivatives it does not compute at this value, and a refused call must leave all numeric outputs
// at it. The value is exact in float, so plain equality is enough.
constexpr float kUntouched = -12345.0f;

// The outputs of one model call, preset so that writes show. The message buffer starts full of 'x'
// with no terminator, so a text compares equal only if the model wrote both its characters and the
// closing zero.
struct Evaluation {
    float y = kUntouched;
    float derivatives[4] = {kUntouched, kUntouched, kUntouched, kUntouched};
    bool error = false;
    char message[140];
    Evaluation() { std::memset(message, 'x', sizeof message); }
};

// Stands for "use the size of a". It cannot be 0 or -1, because the refusal cases pass those as
// real counts.
constexpr int kCountOfA = std::numeric_limits<int>::min();

// Takes the vector by value, so padding it never changes the caller's parameters.
Evaluation evaluate(ModelFunction model, float q, std::vector<float> a, int paramCount = kCountOfA) {
    Evaluation e;
    // Must run before the resize: afterwards the size is always 4, and Guinier with {100, 9} would
    // be told 4 instead of 2.
    if (paramCount == kCountOfA) paramCount = static_cast<int>(a.size());
    a.resize(4, 0.0f); // room for a model that reads more than it is told
    model(q, a.data(), &e.y, e.derivatives, paramCount, &e.error, e.message);
    return e;
}

struct ModelPoints {
    std::string model;
    // Each row is one parameter vector and is combined with each q, so three rows and four q
    // values give twelve evaluations.
    std::vector<std::vector<float>> parameters;
    std::vector<float> q;
};

// googletest finds this by argument-dependent lookup and prints the model name for a failing case
// instead of the raw bytes.
std::ostream &operator<<(std::ostream &out, const ModelPoints &c) { return out << c.model; }

class ModelAgainstReference : public testing::TestWithParam<ModelPoints> {};

} // namespace

TEST_P(ModelAgainstReference, ValueAndDerivatives) {
    const ModelPoints &c = GetParam();
    const tavrix::test::ModelCase &model = tavrix::test::modelCase(c.model);
    for (const std::vector<float> &a : c.parameters) {
        // Widens the floats already rounded, so the reference sees exactly the model's inputs:
        // 0.1f stays 0.100000001..., not 0.1.
        std::vector<double> p(a.begin(), a.end());
        // GuinierAlpha does not differentiate its held exponent.
        size_t differentiated = c.model == "GuinierAlpha" ? 2 : a.size();
        for (float q : c.q) {
            SCOPED_TRACE(testing::Message() << "q " << q << " a0 " << a[0] << " a1 " << a[1]);
            Evaluation e = evaluate(model.model, q, a);
            // A fatal failure leaves the test body, so the remaining points of this model are
            // skipped.
            ASSERT_FALSE(e.error) << e.message;
            double value = model.reference(q, p);
            // The tolerance is relative, 2e-4 for a value of 100; the 1e-30 keeps it above zero
            // when the value itself is zero.
            EXPECT_NEAR(e.y, value, 2e-6 * std::fabs(value) + 1e-30);
            for (size_t l = 0; l < differentiated; ++l) {
                double slope = tavrix::test::referenceDerivative(model.reference, q, p, l);
                // The term scaled by the value matters where the slope vanishes but the difference
                // quotient keeps some noise. Porod's first row at q = 1 has value 0.602 and no
                // slope in a3, which leaves about 6e-10 of room.
                EXPECT_NEAR(e.derivatives[l], slope, 2e-5 * std::fabs(slope) + 1e-9 * std::fabs(value) + 1e-30) << "d" << l;
            }
            // For GuinierAlpha this covers entry 2 as well, although the model takes a third
            // parameter. For Porod the loop is empty.
            for (size_t l = differentiated; l < 4; ++l) EXPECT_EQ(e.derivatives[l], kUntouched) << "d" << l;
        }
    }
}

// The model string serves twice: it looks up the reference case and becomes the test name, so it
// must be unique here and contain only characters valid in a test name.
INSTANTIATE_TEST_SUITE_P(
    Models, ModelAgainstReference,
    testing::Values(ModelPoints{"Guinier", {{100, 9}, {2.5f, 400}, {1, -4}}, {0.01f, 0.1f, 0.3f, 1.0f}},
                    ModelPoints{"Guinier2", {{100, 3}, {2.5f, 20}}, {0.01f, 0.1f, 0.3f, 1.0f}},
                    ModelPoints{"GuinierAlpha", {{50, 9, 0.5f}, {3, 100, 1.2f}, {7, 9, -1}}, {0.01f, 0.1f, 0.3f}},
                    ModelPoints{"OrnsteinZernicke", {{10, 25}, {1, 0.5f}}, {0.01f, 0.2f, 1.5f}},
                    ModelPoints{"OrnsteinZernicke2", {{10, 5}, {1, -0.7f}}, {0.01f, 0.2f, 1.5f}},
                    ModelPoints{"Zimm", {{10, 30}, {1, 0.5f}}, {0.01f, 0.2f, 1.5f}},
                    ModelPoints{"Zimm2", {{10, 4}, {1, -0.7f}}, {0.01f, 0.2f, 1.5f}},
                    ModelPoints{"Debye", {{10, 4}, {2, 30}}, {0.05f, 0.2f, 1.5f}},
                    ModelPoints{"Porod", {{0.5f, 0.1f, 2e-3f, 0}, {0.1f, -0.2f, 1, 0.3f}, {0, 0, 4, -0.5f}},
                                {0.05f, 0.3f, 1.0f, 2.5f}}),
    [](const testing::TestParamInfo<ModelPoints> &info) { return info.param.model; });

// The comparisons here are exact, so the expected expressions repeat the models' order of
// rounding. Changing an intermediate type or regrouping a product in a model can fail this test
// while the tolerance test still passes.
TEST(Models, ResultsFixedToTheBit) {
    // Guinier at q = 0.
    Evaluation zero = evaluate(Guinier, 0.0f, {100, 9});
    EXPECT_EQ(zero.y, 100.0f);
    EXPECT_EQ(zero.derivatives[0], 1.0f);
    EXPECT_EQ(zero.derivatives[1], 0.0f);
    // Guinier (100, 9) at q = 1: d1 is formed from the stored float value.
    Evaluation one = evaluate(Guinier, 1.0f, {100, 9});
    EXPECT_EQ(one.y, static_cast<float>(100.0 * std::exp(-3.0)));
    EXPECT_EQ(one.derivatives[0], static_cast<float>(std::exp(-3.0)));
    // The stored y is about 4.978707, giving about -1.659569; the division starts from that
    // rounded float, not from the double product.
    EXPECT_EQ(one.derivatives[1], static_cast<float>(-static_cast<double>(one.y) / 3.0));
    // The product Rg^2 q^2 is single precision before the double exponential.
    float q = 0.1f, rg2 = 7.3f;
    Evaluation rounded = evaluate(Guinier, q, {1.0f, rg2});
    EXPECT_EQ(rounded.y, static_cast<float>(std::exp(-static_cast<double>(rg2 * (q * q)) / 3.0)));
    // Ornstein-Zernicke's d1 = -a0 q^2 / D^2: a0 q^2 is single precision too
    // (at this point a double product rounds to a different float).
    float xi2 = 25.0f, a0 = 7.7f, qOz = 0.2f;
    Evaluation oz = evaluate(OrnsteinZernicke, qOz, {a0, xi2});
    // xi2 q^2 is about 25 * 0.04 = 1, so the denominator is about 2 and the slope about -0.308 / 4
    // = -0.077.
    const double ozDenominator = 1.0 + static_cast<double>(xi2 * (qOz * qOz));
    EXPECT_EQ(oz.y, static_cast<float>(a0 / ozDenominator));
    EXPECT_EQ(oz.derivatives[1],
              static_cast<float>(-static_cast<double>(a0 * (qOz * qOz)) / (ozDenominator * ozDenominator)));
    // Porod at q = 1: a0 + a1 + a2, no slope in the exponent offset; the
    // linear part is single precision, the power term is added in double.
    Evaluation porod = evaluate(Porod, 1.0f, {0.25f, 1e-8f, 3.0f, 0.7f});
    // 1e-8 is less than half a float step at 0.25, so the linear part stays 0.25 and y is 3.25.
    // The offset 0.7 has no effect, since 1 to any power is 1.
    EXPECT_EQ(porod.y, static_cast<float>(static_cast<double>(1e-8f + 0.25f) + 3.0));
    EXPECT_EQ(porod.derivatives[0], 1.0f);
    EXPECT_EQ(porod.derivatives[1], 1.0f);
    EXPECT_EQ(porod.derivatives[2], 1.0f);
    // Equality accepts a zero of either sign.
    EXPECT_EQ(porod.derivatives[3], 0.0f);
    // Porod with a3 = 0 is a0 + a1 q + a2 q^-4.
    Evaluation fourth = evaluate(Porod, 2.0f, {0.5f, 0.25f, 32.0f, 0.0f});
    // Every term is exact in binary: 0.25 * 2 = 0.5 and 32 / 16 = 2, so the sum is exactly 3.
    EXPECT_EQ(fourth.y, 0.5f + 0.5f + 2.0f);
    EXPECT_EQ(fourth.derivatives[2], 1.0f / 16.0f);
}

// Equality is exact, so both models must round alike, at q = 0 too. Count 2 leaves the exponent
// out, count 3 passes it as zero.
TEST(Models, GuinierAlphaWithoutExponentIsGuinier) {
    for (float q : {0.0f, 0.05f, 0.3f}) {
        Evaluation plain = evaluate(Guinier, q, {100, 9});
        for (int count : {2, 3}) {
            Evaluation alpha = evaluate(GuinierAlpha, q, {100, 9, 0.0f}, count);
            ASSERT_FALSE(alpha.error);
            EXPECT_EQ(alpha.y, plain.y);
            EXPECT_EQ(alpha.derivatives[0], plain.derivatives[0]);
            EXPECT_EQ(alpha.derivatives[1], plain.derivatives[1]);
        }
    }
    // With two parameters a[2] is never read: any value there changes nothing.
    Evaluation two = evaluate(GuinierAlpha, 0.3f, {100, 9, 1.5f}, 2);
    EXPECT_EQ(two.y, evaluate(Guinier, 0.3f, {100, 9}).y);
    // A not-a-number exponent takes the general branch.
    EXPECT_TRUE(std::isnan(evaluate(GuinierAlpha, 0.3f, {100, 9, std::nanf("")}).y));
}

// Comparisons with not-a-number are false, so guards such as q <= 0 or a product == 0 let it
// through to the result. Rewriting one as !(q > 0) would refuse it and fail here.
TEST(Models, NotANumberIsNeverRefused) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const tavrix::test::ModelCase &model : tavrix::test::modelCases()) {
        std::vector<float> a(model.paramCount, 2.0f);
        if (model.name == "GuinierAlpha") a[2] = 0.5f;
        Evaluation e = evaluate(model.model, nan, a);
        EXPECT_FALSE(e.error) << model.name;
        EXPECT_TRUE(std::isnan(e.y)) << model.name;
    }
}

namespace {

struct Refusal {
    std::string label;
    ModelFunction model;
    float q;
    std::vector<float> a;
    // Kept apart from the size of a, so a case can claim a count its vector does not have, such as
    // 0 or -1.
    int paramCount;
    // Compared character for character, spelling included.
    std::string message;
};

std::ostream &operator<<(std::ostream &out, const Refusal &r) { return out << r.label; }

class ModelRefusal : public testing::TestWithParam<Refusal> {};

} // namespace

TEST_P(ModelRefusal, SetsTheFlagWritesTheMessageAndNothingElse) {
    const Refusal &r = GetParam();
    Evaluation e = evaluate(r.model, r.q, r.a, r.paramCount);
    EXPECT_TRUE(e.error);
    EXPECT_EQ(std::string(e.message), r.message);
    // The limit excludes the terminator, so a refusal fills at most 73 bytes of the caller's
    // buffer.
    EXPECT_LE(std::strlen(e.message), 72u);
    EXPECT_EQ(e.y, kUntouched);
    // All four entries are checked, so a model has to finish its checks before it stores any
    // result.
    for (float d : e.derivatives) EXPECT_EQ(d, kUntouched);
}

// The poles are hit exactly: 1 + (-1) * 1 for OrnsteinZernicke and 1 + (-3) * 1 / 3 for Zimm are
// both 0. In DebyeUnderflow neither factor is zero, but 1e-23 * 1e-23 = 1e-46 lies below the
// smallest positive float, about 1.4e-45, and becomes 0. GuinierAlpha accepts counts 2 and 3, so 1
// and 4 are refused, with a text that starts with "Guinier".
INSTANTIATE_TEST_SUITE_P(
    Texts, ModelRefusal,
    testing::Values(
        Refusal{"GuinierCount", Guinier, 0.1f, {1, 1, 1}, 3, "Guinier: needs two paramater in vector a[] but got 3"},
        Refusal{"GuinierAlphaCount", GuinierAlpha, 0.1f, {1, 1, 1, 1}, 4,
                "Guinier: needs two paramater in vector a[] but got 4"},
        Refusal{"GuinierAlphaNoCount", GuinierAlpha, 0.1f, {1}, 1,
                "Guinier: needs two paramater in vector a[] but got 1"},
        Refusal{"Guinier2Count", Guinier2, 0.1f, {1}, 1, "Guinier2: needs two paramater in vector a[] but got 1"},
        Refusal{"OrnsteinZernickeCount", OrnsteinZernicke, 0.1f, {1, 1, 1}, 3,
                "OrnsteinZernicke: needs two paramater in vector a[] but got 3"},
        Refusal{"OrnsteinZernickePole", OrnsteinZernicke, 1.0f, {1, -1}, 2,
                "OrnsteinZernicke: cannot evaluate function because (1+xi2*Q^2) == 0.0"},
        Refusal{"OrnsteinZernicke2Count", OrnsteinZernicke2, 0.1f, {1}, 0,
                "OrnsteinZernicke2: needs two paramater in vector a[] but got 0"},
        Refusal{"ZimmCount", Zimm, 0.1f, {1, 1, 1}, 3, "Zimm: needs two paramater in vector a[] but got 3"},
        Refusal{"ZimmPole", Zimm, 1.0f, {1, -3}, 2, "Zimm: cannot evaluate function because (1+Rg2*Q*Q/3) == 0.0"},
        Refusal{"Zimm2Count", Zimm2, 0.1f, {1, 1, 1}, -1, "Zimm2: needs two paramater in vector a[] but got -1"},
        Refusal{"DebyeCount", Debye, 0.1f, {1, 1, 1}, 3, "Debye: needs two paramater in vector a[] but got 3"},
        Refusal{"DebyeZeroQ", Debye, 0.0f, {1, 4}, 2, "Debye: Rg*Q == 0"},
        Refusal{"DebyeZeroRg", Debye, 0.5f, {1, 0}, 2, "Debye: Rg*Q == 0"},
        Refusal{"DebyeUnderflow", Debye, 1e-23f, {1, 1e-23f}, 2, "Debye: Rg*Q == 0"},
        Refusal{"PorodCount", Porod, 0.1f, {1, 1}, 2, "Porod: needs four paramater in vector a[] but got 2"},
        Refusal{"PorodZeroQ", Porod, 0.0f, {1, 1, 1, 0}, 4, "Porod: Q must be > 0; actual Q-value: 0"},
        Refusal{"PorodNegativeQ", Porod, -0.25f, {1, 1, 1, 0}, 4, "Porod: Q must be > 0; actual Q-value: -0.25"}),
    [](const testing::TestParamInfo<Refusal> &info) { return info.param.label; });

// Comparing with an empty list, not a flag, makes a failure print the names that were returned.
TEST(Models, NamesAreExported) {
    EXPECT_EQ(tavrix::test::missingExports({"Guinier", "Guinier2", "GuinierAlpha", "OrnsteinZernicke",
                                            "OrnsteinZernicke2", "Zimm", "Zimm2", "Debye", "Porod"}),
              std::vector<std::string>{});
}
