// NXcanSAS curves (HDF5) for tavrix-sas, read through libhdf5's C API in
// the tool so that the library itself keeps no HDF5 dependency; the columns
// then go through the library's rules (KV_CurveFromColumns).
#ifndef TAVRIX_TOOLS_NXCANSASFILE_H
#define TAVRIX_TOOLS_NXCANSASFILE_H

#include <string>

#include "CurveFile.h"

namespace tavrix::tools {

// The data sets are the one-dimensional groups of class SASdata (the
// NX_class or canSAS_class attribute), in the order of their paths' names;
// options picks one by index or by name (its path, its name, or its
// entry's name). Q comes from the group's I_axes, I from its signal, sigma
// from the uncertainty the file names (else an Idev beside I, else none).
// false with `error` set ("PATH: what", "PATH:ROW: status" for a refusal of
// the library's rules).
bool readNxcansasFile(const std::string &path, const KV_CurveReadOptions &options, Curve &curve,
                      KV_CurveReadReport &report, std::string &error);

} // namespace tavrix::tools

#endif
