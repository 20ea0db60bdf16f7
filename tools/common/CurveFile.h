// A curve file's bytes for the library's reader (KV_ReadCurve), shared by
// tavrix-sas and its tests: a regular file, a named pipe or standard input,
// at most 1 GiB, read in full; text whose line passes 1 MiB is refused while
// it arrives (a pipe of zeros is not read to its end). The curve itself is
// the library's: formats, rules and refusals are KV_ReadCurve's.
#ifndef TAVRIX_TOOLS_CURVEFILE_H
#define TAVRIX_TOOLS_CURVEFILE_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "ScatteringCurves.h"
#include "libTavrix.h"

namespace tavrix::tools {

using Curve = tavrix::samples::ScatteringCurve;

constexpr uint64_t kMaxCurveFileBytes = uint64_t(1) << 30;  // 1 GiB, more than any curve takes

// The name a path is reported under ("standard input" for "-").
std::string inputName(const std::string &path);

// The bytes of a file ("-": standard input). A directory is refused as a
// directory, a device or socket as not a regular file or pipe, before
// anything is read. false with `error` set ("NAME: what", or
// "NAME:LINE: line longer than 1 MiB").
bool readFileBytes(const std::string &path, std::string &bytes, std::string &error);

// Whether the bytes open with the HDF5 signature (NXcanSAS files).
bool isHdf5(const std::string &bytes);

// The curve from a KV_Curve (released here), as float vectors.
void takeCurve(KV_Curve &from, Curve &curve);

// "NAME:LINE: status text" for a refusal of the reader ("NAME: text"
// without a line).
std::string refusal(const std::string &name, const KV_CurveReadReport &report);

// The whole way from a text, PDH or XML file to a curve.
bool readCurveFile(const std::string &path, const KV_CurveReadOptions &options, Curve &curve,
                   KV_CurveReadReport &report, std::string &error);

} // namespace tavrix::tools

#endif
