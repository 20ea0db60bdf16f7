// The library frame: version query, callback registration, the built-in
// callback's texts and the shared dispatch rules.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "AbiCheck.h"
#include "frame/Dispatch.h"
#include "libTavrix.h"

namespace {

// Returns exactly the bytes the built-in callback writes to stdout and checks its zero return on
// the way. The cast only drops const, because the callback takes a plain void pointer.
std::string captureDefaultCallback(uint32_t code, uint32_t value, const char *text) {
    testing::internal::CaptureStdout();
    int result = LibKorvex::DefaultCallback(nullptr, code, value, const_cast<char *>(text));
    // Pushes out what the C library still buffers while stdout is redirected, so the text lands in
    // this capture and not in later output.
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, 0);
    return out;
}

// These two serve as distinct addresses to register and are not called in this file. Their
// different results keep the bodies different, so a linker that merges identical functions cannot
// give both one address.
int hostCallback(CNiraSys *, uint32_t, uint32_t, void *) { return 7; }
int otherCallback(CNiraSys *, uint32_t, uint32_t, void *) { return 8; }

} // namespace

TEST(Version, FillsLeastSignificantFirst) {
    // Starting from 0xFFFF shows that all four parts are written; the two expected zeros could not
    // be leftovers.
    uint16_t parts[4] = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
    EXPECT_EQ(KV_GetVersion(parts), 0);
    EXPECT_EQ(parts[0], 78);
    EXPECT_EQ(parts[1], 3);
    EXPECT_EQ(parts[2], 0);
    EXPECT_EQ(parts[3], 0);
    uint64_t word;
    std::memcpy(&word, parts, sizeof word);
    // Read as one little-endian word, parts[0] is the low 16 bits: 3 * 65536 + 78 = 196686.
    EXPECT_EQ(word, (uint64_t{3} << 16) | 78u);
    EXPECT_EQ(word, 196686u);
}

TEST(Version, HeaderMacrosAreTheLibrarysVersion) {
    uint16_t parts[4] = {};
    KV_GetVersion(parts);
    EXPECT_EQ(parts[3], TAVRIX_VERSION_MAJOR);
    EXPECT_EQ(parts[2], TAVRIX_VERSION_MINOR);
    EXPECT_EQ(parts[1], TAVRIX_VERSION_PATCH);
    EXPECT_EQ(parts[0], TAVRIX_VERSION_BUILD);
    // A mismatch here stops the build: 3 * 10000 + 78 = 30078.
    static_assert(TAVRIX_VERSION_NUMBER == 30078, "0.0.3.78");
}

// Every family's statuses have texts of their own; a status no family
// returns, or an unknown family, reads as unknown.
TEST(StatusText, NamesEachFamilysStatuses) {
    struct Case {
        int32_t family;
        int64_t status;
        const char *word;  // a word of the text
    };
    const Case cases[] = {
        {KV_STATUS_LZ4_BLOCK, -7, "LZ4"},
        {KV_STATUS_PIXELS, -2, "aligned"},
        {KV_STATUS_ROI, -1, "region sizes"},
        {KV_STATUS_MOMENTS, -2, "another moments call"},
        {KV_STATUS_BYTE_OFFSET, KV_BYTEOFFSET_CAPACITY, "does not fit"},
        {KV_STATUS_CHUNKS, KV_CHUNK_DAMAGED, "damaged"},
        {KV_STATUS_INTEGRATION, KV_INTEGRATION_BAD_UNIT, "unit"},
        {KV_STATUS_CURVE_READER, KV_CURVE_LINE_TOO_LONG, "1 MiB"},
        {KV_STATUS_POROD_STAGE, -4, "last call"},
        {KV_STATUS_GUINIER_STAGE, -4, "damping"},
        {KV_STATUS_STRUCTURE_STAGE, -8, "Porod volume"},
    };
    for (const Case &c : cases) {
        const std::string text = KV_StatusText(c.family, c.status);
        EXPECT_NE(text.find(c.word), std::string::npos) << c.family << " " << c.status << ": " << text;
    }
    EXPECT_STREQ(KV_StatusText(KV_STATUS_PIXELS, 0), "success");
    EXPECT_STREQ(KV_StatusText(KV_STATUS_PIXELS, -3), "unknown status");
    // The structure stage knows -8 but not -7, so its codes have a gap and a plain range check
    // would not do.
    EXPECT_STREQ(KV_StatusText(KV_STATUS_STRUCTURE_STAGE, -7), "unknown status");
    EXPECT_STREQ(KV_StatusText(99, -1), "unknown status");
    // The status is 64 bits wide. Cut to 32 bits, this one would wrap to INT32_MAX; widening
    // before the subtraction also avoids overflow in the test itself.
    EXPECT_STREQ(KV_StatusText(KV_STATUS_INTEGRATION, int64_t(INT32_MIN) - 1), "unknown status");
}

// Each step relies on the registration left by the step before, so the order of these lines
// matters.
TEST(Callback, RegistrationReturnsPreviousAndDefaultStaysReachable) {
    // Load-time value first: this is the only test that touches _sFuncCB.
    EXPECT_EQ(_sFuncCB, &LibKorvex::DefaultCallback);
    EXPECT_EQ(KV_SetCallback(&hostCallback), &LibKorvex::DefaultCallback);
    EXPECT_EQ(_sFuncCB, &hostCallback);
    EXPECT_EQ(KV_SetCallback(&otherCallback), &hostCallback);
    EXPECT_EQ(KV_GetDefaultCallback(), &LibKorvex::DefaultCallback);
    EXPECT_EQ(KV_SetCallback(nullptr), &otherCallback);
    EXPECT_EQ(_sFuncCB, nullptr);
    // Null is handed back like any other previous value, and the built-in callback is in place
    // again for whatever runs next.
    EXPECT_EQ(KV_SetCallback(KV_GetDefaultCallback()), nullptr);
}

struct CallbackCase {
    uint32_t code;
    uint32_t value;
    const char *text;
    const char *expected;
};

class DefaultCallbackTexts : public testing::TestWithParam<CallbackCase> {};

TEST_P(DefaultCallbackTexts, PrintsExactly) {
    const CallbackCase &c = GetParam();
    EXPECT_EQ(captureDefaultCallback(c.code, c.value, c.text), c.expected);
}

// For code 32 the high 16 bits of the value are the percentage and the low 16 bits pick the form:
// 50 << 16 prints "50%: ", a low half of 1 prints the end line and ignores percentage and text,
// and a low half of 2 prints nothing. Code 2 passes its text through without prefix or line end.
INSTANTIATE_TEST_SUITE_P(
    Codes, DefaultCallbackTexts,
    testing::Values(CallbackCase{1, 0, "frame stored", "libKorvex:frame stored\n"},
                    CallbackCase{1, 12345, "", "libKorvex:\n"},
                    CallbackCase{32, 50u << 16, "reading", "50%: reading\r"},
                    CallbackCase{32, 100u << 16, "", "100%: \r"},
                    CallbackCase{32, 1, "ignored", "\ndone.\n"},
                    CallbackCase{32, (7u << 16) | 1, "ignored", "\ndone.\n"},
                    CallbackCase{2, KV_DIAGNOSTIC_GUINIER_FAILED, "error -1 ExtraGuinier", "error -1 ExtraGuinier"},
                    CallbackCase{2, 0, "GAUSSJ: Singular Matrix-2\n", "GAUSSJ: Singular Matrix-2\n"},
                    CallbackCase{32, 2, "x", ""},
                    CallbackCase{7, 0, "x", ""},
                    CallbackCase{0, 0, "x", ""}),
    [](const testing::TestParamInfo<CallbackCase> &info) { return "case" + std::to_string(info.index); });

// The prefix takes 10 characters, so 4085 of the 10000 letters remain.
TEST(DefaultCallback, CutsALongTextTo4095Characters) {
    std::string text(10000, 'a');
    std::string out = captureDefaultCallback(1, 0, text.c_str());
    ASSERT_EQ(out.size(), 4095u);
    EXPECT_EQ(out.compare(0, 10, "libKorvex:"), 0);
    EXPECT_EQ(out.find('\n'), std::string::npos) << "the cut line loses its line end";
}

TEST(Dispatch, SelectorIsComparedUnsigned) {
    int calls = 0;
    // No handler returns 0, so a result of 0 means that none ran; the shared counter confirms it.
    auto zero = [&] { ++calls; return 10; };
    auto one = [&] { ++calls; return 11; };
    auto two = [&] { ++calls; return 12; };
    using tavrix::frame::dispatchBySelector;
    EXPECT_EQ(dispatchBySelector<int>(0, zero, one, two), 10);
    EXPECT_EQ(dispatchBySelector<int>(1, zero, one, two), 11);
    EXPECT_EQ(dispatchBySelector<int>(2, zero, one, two), 12);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(dispatchBySelector<int>(3, zero, one, two), 0);
    // As unsigned numbers, -1 is 4294967295 and INT32_MIN is 2147483648. Both lie above 2 and
    // select nothing, where a signed test such as "below 1" would have picked a handler.
    EXPECT_EQ(dispatchBySelector<int>(-1, zero, one, two), 0);
    EXPECT_EQ(dispatchBySelector<int>(INT32_MIN, zero, one, two), 0);
    EXPECT_EQ(calls, 3);
}

TEST(Dispatch, ElementSizeFourThenTwo) {
    using tavrix::frame::dispatchByElementSize;
    auto four = [] { return 4u; };
    auto two = [] { return 2u; };
    EXPECT_EQ(dispatchByElementSize<uint32_t>(4, four, two), 4u);
    EXPECT_EQ(dispatchByElementSize<uint32_t>(2, four, two), 2u);
    // Sizes are matched by equality, so multiples such as 8 and 16 also give 0.
    for (int size : {-4, 0, 1, 3, 8, 16}) EXPECT_EQ(dispatchByElementSize<uint32_t>(size, four, two), 0u);
}

TEST(FrameAbi, FrameNamesAreExported) {
    auto missing = tavrix::test::missingExports(
        {"KV_GetVersion", "KV_SetCallback", "KV_GetDefaultCallback", "KV_DiagnosticText", "KV_StatusText", "_sFuncCB",
         "LibKorvex::DefaultCallback"});
    EXPECT_TRUE(missing.empty()) << testing::PrintToString(missing);
}
