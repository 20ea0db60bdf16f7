// The reader of scattering-curve text files (three numbers per line: q, I,
// error), shared by tavrix-sas, its tests and the fuzz harness. It takes
// bytes from anywhere and never trusts them: a line is at most 1 MiB, a
// curve at most 10 million points and 1 GiB, and every refusal names the
// input and the line.
#ifndef TAVRIX_TOOLS_CURVEREADER_H
#define TAVRIX_TOOLS_CURVEREADER_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "ScatteringCurves.h"

namespace tavrix::tools {

using Curve = tavrix::samples::ScatteringCurve;

constexpr size_t kMaxLineBytes = size_t(1) << 20;        // far more than three numbers need
constexpr size_t kMaxCurvePoints = 10000000;             // more than any measured curve has
constexpr uint64_t kMaxCurveBytes = uint64_t(1) << 30;   // 1 GiB, with comments and blank lines

// Reads a curve from text arriving in pieces of any size. Blank lines and
// lines whose first non-blank character is '#' are skipped; every other line
// holds three numbers: q (finite, > 0, increasing from line to line), the
// intensity (finite, any sign) and its error (finite, > 0). The first line
// that breaks a rule stops the reading with a message
// "NAME:LINE: what is wrong"; an input without points gives "NAME: no data
// points".
class CurveParser {
public:
    explicit CurveParser(std::string name) : name_(std::move(name)) {}

    // false once an error has been found (see error()); later calls do nothing.
    bool feed(const char *data, size_t size);
    // The end of the input: the last line (without a line end) is read and
    // an input without points is refused.
    bool finish();

    const std::string &error() const { return error_; }
    Curve &curve() { return curve_; }

private:
    bool parseLine(const char *line, size_t length);
    bool fail(const std::string &problem);  // "NAME:LINE: problem"

    std::string name_;
    Curve curve_;
    std::string pending_;  // the line begun in an earlier piece
    uint64_t bytes_ = 0;
    uint64_t line_ = 1;    // number of the line being read
    std::string error_;
    bool failed_ = false;
};

// The whole curve from `size` bytes at `data` under the name `name`; on
// failure `error` holds the message and `curve` what was read before it.
bool readCurve(const char *data, size_t size, const std::string &name, Curve &curve, std::string &error);

// The curve of a file: a regular file or a named pipe, or standard input for
// "-". A directory is refused as a directory, a device or socket as not a
// regular file or pipe, before anything is read.
bool readCurveFile(const std::string &path, Curve &curve, std::string &error);

} // namespace tavrix::tools

#endif
