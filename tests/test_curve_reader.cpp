// The curve reader (KV_ReadCurve, KV_CurveFromColumns): what each format
// gives, hostile inputs refused with their line, and the sigma estimate.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "libTavrix.h"

namespace {

// Owns copies of one read's results, so a test can compare them after the library's curve has been
// freed and the thread test can keep a set of expected reads for the whole run.
struct Read {
    int32_t status;
    KV_CurveReadReport report;
    std::vector<float> q, intensity, sigma;
};

// Runs KV_ReadCurve on the text and turns its arrays into vectors. The status is not looked at
// before copying, so the helper relies on a refused read leaving a curve with 0 points;
// RefusalsNameTheLine checks that the vectors then come out empty.
Read readCurve(const std::string &text, KV_CurveReadOptions options = {}) {
    Read r{};
    KV_Curve curve;
    // The length is passed beside the pointer, so an empty string is a valid input of 0 bytes and
    // not a null argument.
    r.status = KV_ReadCurve(text.data(), text.size(), &options, &curve, &r.report);
    r.q.assign(curve.q, curve.q + curve.points);
    r.intensity.assign(curve.intensity, curve.intensity + curve.points);
    r.sigma.assign(curve.sigma, curve.sigma + curve.points);
    // The curve's arrays belong to the library and end here, which is why the three copies above
    // must be made first.
    KV_FreeCurve(&curve);
    return r;
}

const char *const kXml =
    "<?xml version=\"1.0\"?>\n"
    "<!-- two data sets -->\n"
    "<SASroot xmlns=\"cansas1d/1.0\">\n"
    "  <SASentry name=\"alpha\"><Title>first sample</Title>\n"
    "    <SASdata>\n"
    "      <Idata><Q unit=\"1/nm\">0.1</Q><I unit=\"1/cm\">10</I><Idev>1</Idev><Qdev>0.01</Qdev></Idata>\n"
    "      <Idata><Q unit=\"1/nm\">0.2</Q><I>8</I><Idev>0.5</Idev><Qdev>0.01</Qdev></Idata>\n"
    "      <Idata><Q unit=\"1/nm\">0.3</Q><I>6</I><Idev>0</Idev></Idata>\n"
    "    </SASdata>\n"
    "  </SASentry>\n"
    "  <SASentry><Title>second sample</Title>\n"
    "    <SASdata name=\"beta\"><Idata><Q unit=\"A^-1\">0.05</Q><I>3</I></Idata>"
    "<Idata><Q unit=\"A^-1\">0.06</Q><I>2.5</I></Idata>"
    "<Idata><Q unit=\"A^-1\">0.07</Q><I>2</I></Idata><Idata><Q unit=\"A^-1\">0.08</Q><I>1.9</I></Idata></SASdata>\n"
    "  </SASentry>\n"
    "</SASroot>\n";

const char *const kPdh =
    "Sample title\n"
    "SAXS BOX\n"
    "       3         0         0         0         0         0         0         0\n"
    "  0.000000E+00   2.612000E+02   0.000000E+00   1.000000E+00   1.542000E-01\n"
    "  3.000000E+01   5.639055E+00   0.000000E+00   0.000000E+00   0.000000E+00\n"
    "  0.000000E+00   5.0E+00   1.0E-01\n"
    "  1.000000E-01   4.0E+00   2.0E-01\n"
    "  2.000000E-01   3.0E+00   3.0E-01\n"
    "<?xml version=\"1.0\"?>\n<fileinfo><column key=\"X\"><value key=\"unit\">n_m^-1</value></column></fileinfo>\n";

} // namespace

// Text: separators, header and footer, Fortran exponents, line ends, skipped
// rows, extra columns, each counted where the report says.
TEST(CurveReader, TextFormsAndTheirCounts) {
    const Read r = readCurve("Sample from the made-up beamline BX-7\r\n"
                             "q I sigma dq\r\n"
                             "  121    0    0    0\r\n"
                             "\r\n"
                             "0 1 1 0.1\r\n"
                             "1.0D-02, 1.5D+02, 2.0d0, 0.1\r\n"
                             "# a comment inside the block\r\n"
                             "2e-2;120;1.5;0.1\r"
                             "0.03\t-1.#IND\t1\t0.1\n"
                             "0.04 nan 1 0.1\n"
                             "0.05 90 0 0.1\n"
                             "0.06 80 1e999 0.1\n"
                             "0.07 70 0.5 0.1\n"
                             "end of data\n"
                             "written by hand\n");
    ASSERT_EQ(r.status, KV_CURVE_OK);
    EXPECT_EQ(r.report.format, KV_CURVE_FORMAT_TEXT);
    EXPECT_EQ(r.report.headerLines, 2);  // the four-column 121 line belongs to the block
    EXPECT_EQ(r.report.footerLines, 2);
    EXPECT_EQ(r.report.commentLines, 1);
    EXPECT_EQ(r.report.columns, 4);
    EXPECT_EQ(r.report.extraColumns, 1);
    // Rows read include the skipped ones: 9 rows less 1 for q, 3 not finite and 2 for sigma leave
    // the 3 points checked below.
    EXPECT_EQ(r.report.rowsRead, 9);
    EXPECT_EQ(r.report.skippedQ, 1);          // 0 1 1
    EXPECT_EQ(r.report.skippedNonFinite, 3);  // 1.#IND, nan, 1e999
    // The row with q = 121 comes before q = 0.01 and would make q fall if it took part in the
    // order check. Being skipped for its sigma of 0, it does not.
    EXPECT_EQ(r.report.skippedSigma, 2);      // 121 0 0 0 and 0.05 90 0
    EXPECT_EQ(r.q, (std::vector<float>{0.01f, 0.02f, 0.07f}));
    EXPECT_EQ(r.intensity, (std::vector<float>{150.0f, 120.0f, 70.0f}));
    EXPECT_EQ(r.sigma, (std::vector<float>{2.0f, 1.5f, 0.5f}));
    EXPECT_EQ(r.report.firstLine, 6);
    EXPECT_EQ(r.report.lastLine, 13);
    // No flag is set because the heading's plain "q" states no unit, the default needs no
    // conversion and sigma comes from the file.
    EXPECT_EQ(r.report.flags, 0u);
}

// Curves come out in 1/A. A value in 1/nm is a tenth of its number there, so 0.1 becomes 0.01 and
// 0.2 becomes 0.02.
TEST(CurveReader, QUnitsFromTheFileOrTheOption) {
    const std::string text = "0.1 5 1\n0.2 4 1\n";
    KV_CurveReadOptions nm{};
    nm.qUnit = KV_Q_UNIT_PER_NANOMETRE;
    Read r = readCurve(text, nm);
    ASSERT_EQ(r.status, KV_CURVE_OK);
    EXPECT_EQ(r.q, (std::vector<float>{0.01f, 0.02f}));
    // The unit came from the option, so the conversion is flagged without
    // KV_CURVE_Q_UNIT_FROM_FILE.
    EXPECT_EQ(r.report.flags, KV_CURVE_Q_CONVERTED);
    EXPECT_EQ(r.report.qUnit, KV_Q_UNIT_PER_NANOMETRE);

    // PDH: the footer's unit wins over the option (1/A here).
    r = readCurve(kPdh);
    ASSERT_EQ(r.status, KV_CURVE_OK);
    EXPECT_EQ(r.report.format, KV_CURVE_FORMAT_PDH);
    EXPECT_EQ(r.report.flags, KV_CURVE_Q_UNIT_FROM_FILE | KV_CURVE_Q_CONVERTED);
    EXPECT_EQ(r.q, (std::vector<float>{0.01f, 0.02f}));
    // The point at q = 0 is dropped and counted, not treated as damage, although the PDH header
    // states three points.
    EXPECT_EQ(r.report.skippedQ, 1);
    EXPECT_EQ(r.report.headerLines, 5);
    EXPECT_EQ(r.report.footerLines, 2);

    // XML: the first data set by default, in 1/nm by its unit attribute;
    // Qdev is an extra column, Idev 0 a skipped row.
    r = readCurve(kXml, nm);
    ASSERT_EQ(r.status, KV_CURVE_OK);
    EXPECT_EQ(r.report.format, KV_CURVE_FORMAT_CANSAS_XML);
    EXPECT_EQ(r.report.dataSetCount, 2);
    EXPECT_STREQ(r.report.dataSetName, "alpha");
    EXPECT_EQ(r.q, (std::vector<float>{0.01f, 0.02f}));
    EXPECT_EQ(r.sigma, (std::vector<float>{1.0f, 0.5f}));
    // Qdev counts as one extra column even though the third row has none.
    EXPECT_EQ(r.report.extraColumns, 1);
    EXPECT_EQ(r.report.skippedSigma, 1);
    EXPECT_EQ(r.report.firstLine, 6);
}

// Indices count from 0. A name is matched against the SASdata name, the SASentry name and the
// Title, and it decides even when the index says 0: "beta" with index 0 gives the second set.
TEST(CurveReader, DataSetsByIndexOrName) {
    struct Case {
        int32_t index;
        const char *name;
        int32_t status;
        float firstQ;
    } cases[] = {
        {1, nullptr, KV_CURVE_OK, 0.05f},
        {0, "beta", KV_CURVE_OK, 0.05f},
        {0, "second sample", KV_CURVE_OK, 0.05f},
        {0, "alpha", KV_CURVE_OK, 0.01f},
        {2, nullptr, KV_CURVE_NO_DATASET, 0},
        {0, "gamma", KV_CURVE_NO_DATASET, 0},
    };
    for (const Case &c : cases) {
        KV_CurveReadOptions o{};
        o.dataSetIndex = c.index;
        o.dataSetName = c.name;
        const Read r = readCurve(kXml, o);
        ASSERT_EQ(r.status, c.status) << c.index << " " << (c.name ? c.name : "");
        if (c.status != KV_CURVE_OK) {
            // A missing data set is refused with some line of the file; which one is left open
            // here.
            EXPECT_GT(r.report.line, 0);
            continue;
        }
        EXPECT_EQ(r.q.front(), c.firstQ);
        // The first q tells the sets apart: 0.05 appears as a first value in the second set alone,
        // which is in 1/A and needs no conversion.
        if (c.firstQ == 0.05f) {
            // no Idev: sigma estimated, and said
            EXPECT_EQ(r.report.flags & KV_CURVE_SIGMA_ESTIMATED, KV_CURVE_SIGMA_ESTIMATED);
            // The report gives the index of the set that was found, so a choice by name comes back
            // as 1 here although the option's index was 0.
            EXPECT_EQ(r.report.dataSetIndex, 1);
        }
    }
    KV_CurveReadOptions second{};
    second.dataSetIndex = 1;
    // Plain text holds a single data set, so index 1 is refused as missing instead of being
    // ignored.
    EXPECT_EQ(readCurve("0.1 1 1\n0.2 1 1\n", second).status, KV_CURVE_NO_DATASET);
}

// A text file's column heading: a q unit it names is used (over the
// option, as XML and PDH units are), another abscissa is refused at the
// heading, a line that is no heading says nothing.
TEST(CurveReader, TextHeadingNamesTheFirstColumn) {
    const std::string rows = "0.1 5 1\n0.2 4 1\n0.3 3 1\n";
    constexpr uint32_t kFile = KV_CURVE_Q_UNIT_FROM_FILE, kNm = KV_CURVE_Q_CONVERTED;
    // The expected values describe a read without the 1/nm option. For headings that state a unit
    // they hold as they stand; for the others the loop replaces them, because the option then
    // decides.
    struct Case {
        const char *heading;
        int32_t status;
        float firstQ;
        uint32_t flags;
    } cases[] = {
        {"# q(1/nm) I sigma", KV_CURVE_OK, 0.01f, kFile | kNm},  // as Curve.save writes it
        {"# q(1/A) I sigma", KV_CURVE_OK, 0.1f, kFile},
        {"Q [1/A]  I [1/cm]  dI [1/cm]", KV_CURVE_OK, 0.1f, kFile},
        {"q (nm^-1)\tI\terr", KV_CURVE_OK, 0.01f, kFile | kNm},
        {"q_nm^-1 I sigma", KV_CURVE_OK, 0.01f, kFile | kNm},
        {"Q(A-1) I(cm-1) E", KV_CURVE_OK, 0.1f, kFile},
        {"q/nm\xe2\x81\xbb\xc2\xb9 I s", KV_CURVE_OK, 0.01f, kFile | kNm},
        {"#Q (\xc3\x85\xe2\x81\xbb\xc2\xb9), I, dI", KV_CURVE_OK, 0.1f, kFile},
        {"q I sigma", KV_CURVE_OK, 0.1f, 0},
        {"q_abs I sigma", KV_CURVE_OK, 0.1f, 0},               // no unit after the underscore
        {"Radius=500A", KV_CURVE_OK, 0.1f, 0},                 // a sentence, not a heading
        {"Chi square of the fit below", KV_CURVE_OK, 0.1f, 0},  // more names than columns
        {"r 2.5 mm", KV_CURVE_OK, 0.1f, 0},                    // numbers: no heading
        {"Q(1/m) I dI", KV_CURVE_BAD_Q_UNIT, 0, 0},
        {"# 2th_deg I sigma", KV_CURVE_NOT_Q, 0, 0},           // as Curve.save writes it
        {"# r_mm I sigma", KV_CURVE_NOT_Q, 0, 0},
        {"2theta I", KV_CURVE_NOT_Q, 0, 0},
        {"chi (deg) I sigma", KV_CURVE_NOT_Q, 0, 0},
        {"2\xce\xb8 I", KV_CURVE_NOT_Q, 0, 0},
    };
    for (const Case &c : cases) {
        // The heading above the block, with a title line before it.
        KV_CurveReadOptions nm{};
        // The option is set to 1/nm for every case so that a heading in 1/A has something to
        // override: q stays 0.1 if the heading wins and would be 0.01 if the option did.
        nm.qUnit = KV_Q_UNIT_PER_NANOMETRE;
        const Read r = readCurve(std::string("made-up sample\n") + c.heading + "\n" + rows, nm);
        ASSERT_EQ(r.status, c.status) << c.heading;
        if (c.status != KV_CURVE_OK) {
            EXPECT_EQ(r.report.line, 2) << c.heading;
            continue;
        }
        // a file that states no unit is read in the option's (1/nm)
        const uint32_t flags = (c.flags & kFile) ? c.flags : kNm;
        EXPECT_EQ(r.q.front(), (c.flags & kFile) ? c.firstQ : 0.01f) << c.heading;
        EXPECT_EQ(r.report.flags, flags) << c.heading;
        // Title and heading both count as header lines, whether or not the heading was understood.
        EXPECT_EQ(r.report.headerLines, 2) << c.heading;
    }
}

// 2-D data (qx, qy, I, ...) is said to be that, whether the header names
// Qx and Qy or only the columns show it; unsorted 1-D rows are said to be
// unsorted.
TEST(CurveReader, TwoDimensionalTextIsRefused) {
    // The grid has 49 rows with x running fastest, so its first column climbs from -0.03 to 0.03
    // and starts again. In sortedGrid, x is the outer loop: 0.01 four times, then 0.02, with no
    // fall anywhere and no negative value, so that case leans on the qx in its heading.
    std::string grid, sortedGrid;
    for (int y = -3; y <= 3; ++y)
        for (int x = -3; x <= 3; ++x)
            grid += std::to_string(0.01 * x) + " " + std::to_string(0.01 * y) + " 7 0.5 0.001\n";
    for (int x = 1; x <= 4; ++x)
        for (int y = 1; y <= 4; ++y) sortedGrid += std::to_string(0.01 * x) + " " + std::to_string(0.01 * y) + " 7\n";
    // The same 49 coordinates without the two trailing columns: a third column that looks like
    // sigma must not let a detector plane pass as a curve.
    std::string threeColumns;
    for (int y = -3; y <= 3; ++y)
        for (int x = -3; x <= 3; ++x) threeColumns += std::to_string(0.01 * x) + "\t" + std::to_string(0.01 * y) + "\t7\n";
    std::string subtracted;  // 1-D, four columns, half the intensities below 0
    // Odd k get the minus sign, which makes 10 of the 20 intensities negative. With q rising from
    // 0.01 to 0.2 this must stay a 1-D curve: negative values in the second column alone do not
    // make it a coordinate.
    for (int k = 1; k <= 20; ++k) subtracted += std::to_string(0.01 * k) + " " + (k % 2 ? "-" : "") + "0.5 0.1 0.001\n";
    struct Case {
        const char *what;
        std::string text;
        int32_t status;
        int64_t line;
    } cases[] = {
        {"header names Qx and Qy", "Data columns Qx - Qy - I(Qx,Qy) - err(I)\nASCII data\n" + grid,
         KV_CURVE_TWO_DIMENSIONAL, 1},
        {"heading qx, rows sorted by qx", "# qx qy I\n" + sortedGrid, KV_CURVE_TWO_DIMENSIONAL, 1},
        {"coordinates, five columns", "made-up detector plane\n" + grid, KV_CURVE_TWO_DIMENSIONAL, 2},
        {"coordinates, three columns", threeColumns, KV_CURVE_TWO_DIMENSIONAL, 1},
        {"1-D with negative intensities", subtracted, KV_CURVE_OK, 0},
        {"1-D unsorted", "#y=A*x+B\n0.1 2.8 0.6\n1 3.4 0.7\n0.4 5.8 0.7\n", KV_CURVE_Q_NOT_INCREASING, 4},
    };
    for (const Case &c : cases) {
        const Read r = readCurve(c.text);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.report.line, c.line) << c.what;
    }
    EXPECT_NE(std::string(KV_CurveReadStatusText(KV_CURVE_TWO_DIMENSIONAL)).find("2-D data"), std::string::npos);
    EXPECT_NE(std::string(KV_CurveReadStatusText(KV_CURVE_Q_NOT_INCREASING)).find("not sorted by q"), std::string::npos);
    EXPECT_NE(std::string(KV_CurveReadStatusText(KV_CURVE_NOT_Q)).find("first column is not q"), std::string::npos);
}

// Hostile and damaged inputs: each refused with its status and line.
TEST(CurveReader, RefusalsNameTheLine) {
    // The second line is 1048577 digits, one byte above 1 MiB, which is the shortest length that
    // must be refused.
    const std::string longLine = "0.1 1 1\n" + std::string((1u << 20) + 1, '7') + "\n";
    const std::string xmlHead = "<?xml version=\"1.0\"?>\n<SASroot><SASentry><SASdata>\n";
    struct Case {
        const char *what;
        std::string text;
        int32_t status;
        int64_t line;
    } cases[] = {
        {"empty", "", KV_CURVE_NO_DATA, 0},
        {"text only", "title\nno numbers here\n", KV_CURVE_NO_DATA, 2},
        {"single column", "0.1\n0.2\n0.3\n", KV_CURVE_NO_DATA, 3},
        {"every row skipped", "x y\n0 1 1\n-1 2 1\nnan 1 1\n", KV_CURVE_NO_DATA, 4},
        {"damaged row inside the data", "x\n0.1 1 1\n0.2 1 1\n0.3 1 1\n0.4 one 1\n0.5 1 1\n0.6 1 1\n0.7 1 1\n0.8 1 1\n",
         KV_CURVE_BLOCK_INTERRUPTED, 5},
        {"damaged row early", "0.1 1 1\n0.2 1 1\n0.3 1 1\n0.4 1 x\n0.5 1 1\n0.6 1 1\n0.7 1 1\n0.8 1 1\n",
         KV_CURVE_BLOCK_INTERRUPTED, 4},
        {"q falls", "0.1 1 1\n0.2 1 1\n\n0.15 1 1\n", KV_CURVE_Q_NOT_INCREASING, 4},
        {"q falls after CR", "0.1 1 1\r0.2 1 1\r0.05 1 1\r", KV_CURVE_Q_NOT_INCREASING, 3},
        {"line over 1 MiB", longLine, KV_CURVE_LINE_TOO_LONG, 2},
        {"PDH short", std::string(kPdh).substr(0, std::string(kPdh).find("  2.000000E-01")), KV_CURVE_BAD_PDH, 8},
        {"PDH text point",
         std::string(kPdh).replace(std::string(kPdh).find("  1.000000E-01"), 14, "  one"), KV_CURVE_BAD_PDH, 7},
        {"PDH unknown unit",
         std::string(kPdh).replace(std::string(kPdh).find("n_m^-1"), 6, "furlong"), KV_CURVE_BAD_Q_UNIT, 9},
        {"XML unterminated tag", xmlHead + "<Idata><Q>0.1</Q", KV_CURVE_BAD_XML, 3},
        {"XML unterminated comment", xmlHead + "\n<!-- <Idata>", KV_CURVE_BAD_XML, 4},
        {"XML number", xmlHead + "<Idata><Q>0.1</Q><I>ten</I></Idata>\n", KV_CURVE_BAD_XML, 3},
        {"XML unit", xmlHead + "<Idata>\n<Q unit=\"1/m\">0.1</Q><I>1</I></Idata>\n", KV_CURVE_BAD_Q_UNIT, 4},
        {"XML mixed units",
         xmlHead + "<Idata><Q unit=\"1/A\">0.1</Q><I>1</I></Idata>\n<Idata><Q unit=\"1/nm\">0.2</Q><I>1</I></Idata>",
         KV_CURVE_BAD_Q_UNIT, 4},
        {"XML without SASdata", "<?xml version=\"1.0\"?>\n<SASroot>\n</SASroot>\n", KV_CURVE_NO_DATA, 4},
        {"XML without rows", xmlHead + "</SASdata></SASentry></SASroot>\n", KV_CURVE_NO_DATA, 4},
    };
    for (const Case &c : cases) {
        const Read r = readCurve(c.text);
        EXPECT_EQ(r.status, c.status) << c.what;
        // The status is handed out twice, as the return value and in the report, and the two must
        // agree.
        EXPECT_EQ(r.report.status, c.status) << c.what;
        EXPECT_EQ(r.report.line, c.line) << c.what;
        EXPECT_TRUE(r.q.empty()) << c.what;
        EXPECT_STRNE(KV_CurveReadStatusText(c.status), "unknown status");
    }
    KV_Curve curve;
    // Null text with a length of 1 is refused, while a null report is accepted: the call still
    // answers through its return value. The next call shows that the curve, unlike the report, is
    // required.
    EXPECT_EQ(KV_ReadCurve(nullptr, 1, nullptr, &curve, nullptr), KV_CURVE_BAD_ARGUMENT);
    EXPECT_EQ(KV_ReadCurve("0.1 1 1", 7, nullptr, nullptr, nullptr), KV_CURVE_BAD_ARGUMENT);
    KV_CurveReadOptions bad{};
    // A unit number outside the known ones is refused as a bad argument before the text counts for
    // anything, although "0.1 1 1" is a readable row.
    bad.qUnit = 7;
    EXPECT_EQ(KV_ReadCurve("0.1 1 1", 7, &bad, &curve, nullptr), KV_CURVE_BAD_ARGUMENT);
    // After a refusal the curve holds no array, so there is nothing to free.
    EXPECT_EQ(curve.q, nullptr);
    KV_FreeCurve(nullptr);
}

// The estimate for two-column curves follows the scatter actually in the
// data: on a smooth curve with 2 % Gaussian noise it lands near 2 % of I,
// far from the Poisson sqrt(I) the counts would suggest.
TEST(CurveReader, SigmaEstimateFollowsTheScatter) {
    // The fixed seed repeats the same engine sequence in every run, so the tolerance below is not
    // tested against new noise each time.
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::string text;
    const int n = 400;
    std::vector<double> exact(n);
    for (int k = 0; k < n; ++k) {
        const double q = 0.005 + 0.001 * k;
        exact[k] = 1e4 * std::exp(-q * q * 900.0 / 3.0) + 50.0;
        text += std::to_string(q) + " " + std::to_string(exact[k] * (1.0 + 0.02 * noise(random))) + "\n";
    }
    const Read r = readCurve(text);
    ASSERT_EQ(r.status, KV_CURVE_OK);
    EXPECT_EQ(r.report.flags, KV_CURVE_SIGMA_ESTIMATED);
    double sumRatio = 0.0;
    // Each estimate is divided by the true sigma at its point. The mean must lie within 0.8 to
    // 1.2; single points may stray further.
    for (int k = 0; k < n; ++k) sumRatio += r.sigma[k] / (0.02 * exact[k]);
    EXPECT_NEAR(sumRatio / n, 1.0, 0.2);

    // Noise-free: the 0.1 % floor keeps every weight finite and positive.
    const Read smooth = readCurve("0.01 100\n0.02 90\n0.03 80\n0.04 70\n0.05 60\n");
    ASSERT_EQ(smooth.status, KV_CURVE_OK);
    for (size_t k = 0; k < smooth.sigma.size(); ++k) EXPECT_FLOAT_EQ(smooth.sigma[k], 1e-3f * smooth.intensity[k]);

    // Intensities at the float limit: the scatter overflows no sum, and a
    // sigma beyond the float range is held at its largest value.
    const Read huge = readCurve("0.1 3e38\n0.2 -3e38\n0.3 3e38\n0.4 -3e38\n0.5 3e38\n0.6 -3e38\n");
    ASSERT_EQ(huge.status, KV_CURVE_OK);
    for (float sigma : huge.sigma) EXPECT_TRUE(std::isfinite(sigma) && sigma > 1e38f) << sigma;
}

TEST(CurveReader, ColumnsFromTheCallerFollowTheSameRules) {
    // Row by row: q of 0 is skipped, the second row is good, the third has no finite intensity,
    // the fourth a negative sigma. The fifth is usable but its q of 0.05 lies below the 0.1 of the
    // second, the last row kept before it.
    const double q[] = {0.0, 0.1, 0.2, 0.3, 0.05};
    const double i[] = {1, 2, NAN, 4, 5};
    const double s[] = {1, 1, 1, -1, 1};
    KV_Curve curve;
    KV_CurveReadReport report;
    // 1/nm stated by the file: converted, and the refusal names the row.
    EXPECT_EQ(KV_CurveFromColumns(q, i, s, 5, KV_Q_UNIT_PER_NANOMETRE, nullptr, &curve, &report),
              KV_CURVE_Q_NOT_INCREASING);
    // Without a text the report's line is the row number counted from 1, so index 4 is reported as
    // 5.
    EXPECT_EQ(report.line, 5);
    // Leaving out the fifth row removes the fall, and the same columns now give one point with
    // three rows counted as skipped.
    ASSERT_EQ(KV_CurveFromColumns(q, i, s, 4, KV_Q_UNIT_PER_NANOMETRE, nullptr, &curve, &report), KV_CURVE_OK);
    ASSERT_EQ(curve.points, 1);
    EXPECT_FLOAT_EQ(curve.q[0], 0.01f);
    EXPECT_EQ(report.skippedQ + report.skippedNonFinite + report.skippedSigma, 3);
    // A unit passed as this argument counts as stated by the file, unlike one set in the options.
    EXPECT_EQ(report.flags, KV_CURVE_Q_UNIT_FROM_FILE | KV_CURVE_Q_CONVERTED);
    KV_FreeCurve(&curve);
    // Freeing also resets the point count, so the same curve can be filled again below.
    EXPECT_EQ(curve.points, 0);
    // A null sigma column asks for the estimate, and even a single point, which has no neighbours
    // to compare with, must get one.
    ASSERT_EQ(KV_CurveFromColumns(q + 1, i + 1, nullptr, 1, KV_Q_UNIT_DEFAULT, nullptr, &curve, &report), KV_CURVE_OK);
    EXPECT_EQ(report.flags, KV_CURVE_SIGMA_ESTIMATED);
    KV_FreeCurve(&curve);
}

// The reader keeps no state: reads of every format on many threads at once
// give what one thread gives (run under ThreadSanitizer by make test-thread).
TEST(CurveReaderThreads, ConcurrentReadsAgree) {
    std::string text;
    for (int k = 1; k <= 2000; ++k) text += std::to_string(0.001 * k) + ", " + std::to_string(1e4 / k) + "\n";
    const std::string inputs[] = {text, kXml, kPdh};
    std::vector<Read> expected;
    // The expected results are read before a thread starts, so the threads share them without
    // locking because nobody writes them any more.
    for (const std::string &input : inputs) expected.push_back(readCurve(input));
    std::vector<std::thread> threads;
    // Each thread adds to its own int. Separate elements may be written at the same time; a
    // vector<bool> would pack its flags together and break that.
    std::vector<int> agree(8, 0);
    for (int t = 0; t < 8; ++t) {
        // The thread number is captured by value because the loop changes t while earlier threads
        // are still running.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round)
                for (size_t k = 0; k < expected.size(); ++k) {
                    const Read r = readCurve(inputs[k]);
                    agree[t] += r.status == expected[k].status && r.q == expected[k].q && r.sigma == expected[k].sigma;
                }
        });
    }
    // Joining comes before the counts are read, so every addition is finished and visible.
    for (std::thread &thread : threads) thread.join();
    // 20 rounds over 3 inputs make 60 matches per thread; a lower count means that some read
    // differed.
    for (int a : agree) EXPECT_EQ(a, 60);
}
