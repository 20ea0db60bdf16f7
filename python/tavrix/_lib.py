"""Finding and loading libTavrix.so.0, and every ctypes prototype in one place.

The library is looked for, in this order:

1. the path in the ``TAVRIX_LIBRARY`` environment variable;
2. ``libTavrix.so.0`` next to this package (inside the ``tavrix`` directory);
3. ``libTavrix.so.0`` on the system's library path (``ld.so`` search:
   ``LD_LIBRARY_PATH``, the ``ldconfig`` cache, ``/lib``, ``/usr/lib``).

Every function the package calls is given its ``argtypes`` and ``restype``
here, once, at import; the wrappers call ``lib.<name>`` and nothing else.
Buffers are passed as ``c_void_p`` (the integer address of a numpy array or a
ctypes array) so that a call converts no array objects. ``CDLL`` releases the
GIL during every call.
"""

import ctypes
import errno
import os
from ctypes import (POINTER, Structure, c_char_p, c_float, c_int, c_int32,
                    c_uint16, c_uint32, c_uint64, c_void_p)
from ctypes import c_int64

SONAME = "libTavrix.so.0"
_ENV = "TAVRIX_LIBRARY"


def _candidates():
    """The places searched, in order, as (description, path or name)."""
    env = os.environ.get(_ENV)
    if env:
        yield "the %s environment variable (%s)" % (_ENV, env), env
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), SONAME)
    yield "next to the package (%s)" % here, here
    yield "the system library path (%s)" % SONAME, SONAME


def _load():
    tried = []
    for where, path in _candidates():
        if path != SONAME and not os.path.exists(path):
            tried.append("%s: no such file" % where)
        else:
            try:
                return ctypes.CDLL(path, use_errno=True), path
            except OSError as exc:
                tried.append("%s: %s" % (where, exc))
        if where.startswith("the %s" % _ENV):
            # An explicit choice is not silently replaced by another library.
            tried.append("(not searched while %s is set) next to the package and the system "
                         "library path" % _ENV)
            break
    if not os.environ.get(_ENV):
        tried.insert(0, "the %s environment variable: not set" % _ENV)
    raise ImportError("tavrix: cannot load %s; looked in\n  %s" % (SONAME, "\n  ".join(tried)))


lib, path = _load()

# ---- prototypes ---------------------------------------------------------

_VP = c_void_p


# ---- failure conventions ------------------------------------------------
# How a function of the library says it failed. Each prototype below that
# can fail names its convention, and `check` turns a failure into an
# exception by it: one place, as the header's table of conventions.
ZERO_BYTES = "a byte count of 0"        # codecs: 0 bytes written
NEGATIVE = "a negative status"          # LZ4, the HDF5 chunks, the file code, statuses
ERRNO = "0 bytes and errno"             # LZF: errno tells E2BIG (no room) from EINVAL (damage)
NO_ROOM_LEFT = "no capacity left"       # the zero-run packer returns the room it left
_CONVENTIONS = {}
_FAMILIES = {}  # the status family (KV_STATUS_*) of functions with a negative status


def failed(fn, result):
    """True when `result` of the library function `fn` is its failure value."""
    convention = _CONVENTIONS[fn.__name__]
    return result < 0 if convention is NEGATIVE else result == 0


def check(fn, result, message, error=ValueError):
    """`result` of `fn` when it is no failure; else raises `error` with `message`.

    For an LZF failure the message is followed by what errno says: the
    output did not fit, or the data are damaged.
    """
    if not failed(fn, result):
        return result
    if _CONVENTIONS[fn.__name__] is ERRNO:
        message += (": the output does not fit" if ctypes.get_errno() == errno.E2BIG else ": damaged data")
    elif fn.__name__ in _FAMILIES:
        message += ": " + KV_StatusText(_FAMILIES[fn.__name__], result).decode("utf-8", "replace")
    raise error(message)


def _proto(name, restype, *argtypes, optional=False, fails=None, family=None):
    try:
        fn = getattr(lib, name)
    except AttributeError:
        if optional:
            return None
        raise ImportError("tavrix: %s (%s) lacks the function %s; the library is too old for "
                          "this package" % (SONAME, path, name)) from None
    fn.restype = restype
    fn.argtypes = argtypes
    if fails is not None:
        _CONVENTIONS[name] = fails
    if family is not None:
        _FAMILIES[name] = family
    return fn


# Library frame
KV_GetVersion = _proto("KV_GetVersion", c_int32, POINTER(c_uint16))
KV_StatusText = _proto("KV_StatusText", c_char_p, c_int32, ctypes.c_int64)
# The status families of KV_StatusText (the header's KV_STATUS_*).
(KV_STATUS_LZ4_BLOCK, KV_STATUS_PIXELS, KV_STATUS_ROI, KV_STATUS_MOMENTS, KV_STATUS_BYTE_OFFSET, KV_STATUS_CHUNKS,
 KV_STATUS_INTEGRATION, KV_STATUS_CURVE_READER, KV_STATUS_POROD_STAGE, KV_STATUS_GUINIER_STAGE,
 KV_STATUS_STRUCTURE_STAGE) = range(1, 12)

#: The host message callback: (system, code, value, data) -> int.
MessageCallback = ctypes.CFUNCTYPE(c_int, c_void_p, c_uint32, c_uint32, c_void_p)
KV_MESSAGE_DIAGNOSTIC = 2
KV_SetCallback = _proto("KV_SetCallback", c_void_p, MessageCallback)
KV_DiagnosticText = _proto("KV_DiagnosticText", c_char_p, c_uint32, optional=True)

# Block codecs
KV_CompressLZ4 = _proto("KV_CompressLZ4", c_int32, _VP, c_int32, _VP, c_int32, fails=ZERO_BYTES)
KV_DecompressLZ4 = _proto("KV_DecompressLZ4", c_int32, _VP, c_int32, _VP, c_int32, fails=NEGATIVE,
                          family=KV_STATUS_LZ4_BLOCK)
KV_CmpBufSzLZ4 = _proto("KV_CmpBufSzLZ4", c_int32, c_int32)
KV_CompressLZF = _proto("KV_CompressLZF", c_uint32, _VP, c_uint32, _VP, c_uint32, fails=ERRNO)
KV_DecompressLZF = _proto("KV_DecompressLZF", c_uint32, _VP, c_uint32, _VP, c_uint32, fails=ERRNO)
KV_CmpBufSzLZF = _proto("KV_CmpBufSzLZF", c_uint32, c_uint32)
KV_CompressZLIB = _proto("KV_CompressZLIB", c_uint32, _VP, c_uint32, _VP, c_uint32, c_int32, fails=ZERO_BYTES)
KV_DecompressZLIB = _proto("KV_DecompressZLIB", c_uint32, _VP, c_uint32, _VP, c_uint32, fails=ZERO_BYTES)
KV_CmpBufSzZLIB = _proto("KV_CmpBufSzZLIB", c_uint64, c_uint32)

# Zero-run packer
KV_CompressZRLE = _proto("KV_CompressZRLE", c_uint32, _VP, c_uint32, _VP, c_uint32, fails=NO_ROOM_LEFT)
KV_DecompressZRLE = _proto("KV_DecompressZRLE", c_uint32, _VP, c_uint32, _VP, c_uint32, fails=ZERO_BYTES)

# CBF byte-offset codec
KV_CompressCBF = _proto("KV_CompressCBF", c_uint32, _VP, c_uint32, _VP, c_uint32, c_int32, fails=ZERO_BYTES)
KV_DecompressCBF = _proto("KV_DecompressCBF", c_uint32, _VP, c_int32, _VP, c_uint32, c_int32)
# the CBF file format's full code: elements or bytes, or a negative status
KV_CmpBufSzByteOffset = _proto("KV_CmpBufSzByteOffset", c_uint64, c_uint64)
KV_DecodeByteOffset = _proto("KV_DecodeByteOffset", ctypes.c_int64, _VP, c_uint64, _VP, c_uint64, c_uint32,
                             POINTER(c_uint64), fails=NEGATIVE, family=KV_STATUS_BYTE_OFFSET)
KV_EncodeByteOffset = _proto("KV_EncodeByteOffset", ctypes.c_int64, _VP, c_uint64, c_uint32, c_int32, _VP,
                             c_uint64, fails=NEGATIVE, family=KV_STATUS_BYTE_OFFSET)
KV_BYTEOFFSET_ARGUMENT, KV_BYTEOFFSET_CAPACITY = -1, -2

# Byte shuffle
KV_ByteShuffle = _proto("KV_ByteShuffle", c_int32, _VP, _VP, c_uint32, c_uint32)

# Pixel conversion
KV_Convert12b16b = _proto("KV_Convert12b16b", c_int32, _VP, _VP, c_int32)
KV_Convert12b16bOfs = _proto("KV_Convert12b16bOfs", c_int32, _VP, _VP, c_int32, c_int32, c_int32)
KV_Convert4b8b = _proto("KV_Convert4b8b", c_int32, _VP, _VP, c_int32)
KV_Shuffle32Bit = _proto("KV_Shuffle32Bit", c_int32, _VP, _VP, c_int32)

# Detector statistics
KV_ProcessRoiStatistics = _proto("KV_ProcessRoiStatistics", c_int32, _VP, _VP, _VP, c_uint32, _VP,
                                 c_uint32, _VP, c_int32)
KV_ProcessMoments = _proto("KV_ProcessMoments", c_int32, c_int32, _VP, c_uint32, c_uint32, c_uint32, _VP)

# Scattering analysis
KV_ProcessPorodGuinier = _proto("KV_ProcessPorodGuinier", c_int, c_int, c_int, c_int, c_int, _VP, _VP,
                                _VP, c_int, _VP)

# Automatic curve analysis (absent from older builds of the library).
KV_ANALYSIS_FLAGS = (
    (0x0001, "GUINIER_CURVED"),
    (0x0002, "DATA_START_LATE"),
    (0x0004, "PORODLAW_NOT_REACHED"),
    (0x0008, "TAIL_SLOWER"),
    (0x0010, "BACKGROUND_SUSPECT"),
    (0x0020, "GUINIER_CHI2_FAR"),
    (0x0040, "POROD_CHI2_FAR"),
    (0x0080, "FIT_FAILED"),
    (0x0100, "TOO_FEW_POINTS"),
    (0x0200, "AGGREGATION"),
    (0x0400, "NO_GUINIER_WINDOW"),
)
KV_WINDOW_REASONS = (
    (0x01, "FIXED_START"),
    (0x02, "FIXED_END"),
    (0x04, "SKIPPED_LOW"),
    (0x08, "SKIPPED_HIGH"),
    (0x10, "END_LIMIT"),
    (0x20, "END_CURVATURE"),
    (0x40, "NONE"),
    (0x80, "CORRECTED"),
)
KV_SHAPE_NAMES = {0: "unknown", 1: "globular", 2: "elongated"}


class KV_AnalysisOptions(Structure):
    """Window choice of KV_AnalyseCurve (0 = chosen automatically)."""
    _fields_ = [("guinierPoints", c_int32),
                ("porodPoints", c_int32),
                ("guinierFirst", c_int32),
                ("guinierMinPoints", c_int32),
                ("guinierQMin", c_float),
                ("guinierQMax", c_float),
                ("rawGuinierSlope", c_int32),
                ("reserved", c_int32 * 1)]


class KV_AnalysisReport(Structure):
    """What KV_AnalyseCurve found and chose."""
    _fields_ = [("flags", c_uint32),
                ("shapeHint", c_int32),
                ("guinierCount", c_int32),
                ("porodCount", c_int32),
                ("qMinRg", c_float),
                ("qMaxRg", c_float),
                ("porodExponent", c_float),
                ("rgSpread", c_float),
                ("i0Spread", c_float),
                ("rgErr", c_float),
                ("i0Err", c_float),
                ("stageStatus", c_int32 * 3),
                ("guinierFirst", c_int32),
                ("guinierLast", c_int32),
                ("rgBias", c_float),
                ("guinierWhy", c_uint32)]


KV_AnalyseCurve = _proto("KV_AnalyseCurve", c_int, _VP, _VP, _VP, c_int, POINTER(KV_AnalysisOptions),
                         _VP, POINTER(KV_AnalysisReport), optional=True)
KV_AnalysisFlagText = _proto("KV_AnalysisFlagText", c_char_p, c_uint32, optional=True)
KV_AnalysisResultName = _proto("KV_AnalysisResultName", c_char_p, c_int32)
KV_RESULT_COUNT = 48
KV_AnalysisWindowText = _proto("KV_AnalysisWindowText", c_char_p, c_uint32, optional=True)

# ---- curve reader ----

KV_CURVE_STATUS = {0: "OK", -1: "BAD_ARGUMENT", -2: "NO_DATA", -3: "LINE_TOO_LONG", -4: "Q_NOT_INCREASING",
                   -5: "TOO_MANY_POINTS", -6: "BAD_PDH", -7: "BAD_XML", -8: "NO_DATASET", -9: "BAD_Q_UNIT",
                   -10: "OUT_OF_MEMORY", -11: "BLOCK_INTERRUPTED", -12: "TWO_DIMENSIONAL", -13: "NOT_Q"}
KV_CURVE_FORMATS = {0: "auto", 1: "text", 2: "pdh", 3: "cansas-xml", 4: "nxcansas"}
KV_Q_UNITS = {0: None, 1: "1/A", 2: "1/nm"}
KV_CURVE_SIGMA_ESTIMATED = 0x1
KV_CURVE_Q_UNIT_FROM_FILE = 0x2
KV_CURVE_Q_CONVERTED = 0x4


class KV_CurveReadOptions(Structure):
    """Format, fallback q unit and data set of KV_ReadCurve."""
    _fields_ = [("format", c_int32),
                ("qUnit", c_int32),
                ("dataSetIndex", c_int32),
                ("reserved0", c_int32),
                ("dataSetName", c_char_p),
                ("reserved", c_int32 * 4)]


class KV_Curve(Structure):
    """A curve in 1/A whose arrays the library allocated (KV_FreeCurve)."""
    _fields_ = [("q", POINTER(c_float)),
                ("intensity", POINTER(c_float)),
                ("sigma", POINTER(c_float)),
                ("points", c_int32),
                ("reserved", c_int32)]


class KV_CurveReadReport(Structure):
    """What KV_ReadCurve read, skipped and decided."""
    _fields_ = [("status", c_int32),
                ("format", c_int32),
                ("line", c_int64),
                ("flags", c_uint32),
                ("qUnit", c_int32),
                ("columns", c_int32),
                ("extraColumns", c_int32),
                ("headerLines", c_int64),
                ("footerLines", c_int64),
                ("commentLines", c_int64),
                ("rowsRead", c_int64),
                ("skippedQ", c_int64),
                ("skippedNonFinite", c_int64),
                ("skippedSigma", c_int64),
                ("firstLine", c_int64),
                ("lastLine", c_int64),
                ("dataSetCount", c_int32),
                ("dataSetIndex", c_int32),
                ("dataSetName", ctypes.c_char * 128),
                ("reserved", c_int32 * 8)]


KV_ReadCurve = _proto("KV_ReadCurve", c_int32, c_char_p, ctypes.c_size_t, POINTER(KV_CurveReadOptions),
                      POINTER(KV_Curve), POINTER(KV_CurveReadReport), optional=True)
KV_CurveFromColumns = _proto("KV_CurveFromColumns", c_int32, _VP, _VP, _VP, c_int64, c_int32,
                             POINTER(KV_CurveReadOptions), POINTER(KV_Curve), POINTER(KV_CurveReadReport),
                             optional=True)
KV_FreeCurve = _proto("KV_FreeCurve", None, POINTER(KV_Curve), optional=True)
KV_CurveQUnit = _proto("KV_CurveQUnit", c_int32, c_char_p, optional=True)
KV_CurveReadStatusText = _proto("KV_CurveReadStatusText", c_char_p, c_int32, optional=True)

# (end of curve reader)

# ---- radial integration ----
# (absent from older builds of the library: the Integrator then refuses to be made)
from ctypes import c_double  # noqa: E402  (kept in this section)

KV_RADIAL_UNITS = {"q_A^-1": 0, "q_nm^-1": 1, "2th_deg": 2, "r_mm": 3}
KV_ERROR_MODELS = {None: 0, "poisson": 1, "azimuthal": 2}
KV_PIXEL_TYPES = {"int32": 0, "uint32": 1, "uint16": 2, "float32": 3}
KV_INTEGRATION_NULL_ARGUMENT = -1
KV_INTEGRATION_NO_MEMORY = -10
KV_INTEGRATION_BAD_PIXEL_TYPE = -11


class KV_IntegrationGeometry(Structure):
    """Detector geometry as a PONI calibration file states it (SI units)."""
    _fields_ = [("rows", c_uint32), ("columns", c_uint32),
                ("pixelSize1", c_double), ("pixelSize2", c_double),
                ("distance", c_double), ("poni1", c_double), ("poni2", c_double),
                ("rot1", c_double), ("rot2", c_double), ("rot3", c_double),
                ("wavelength", c_double)]


class KV_IntegrationSetup(Structure):
    """Bins, ranges, unit, corrections, mask and error model of a plan."""
    _fields_ = [("radialBins", c_uint32), ("azimuthalBins", c_uint32),
                ("unit", c_int32),
                ("radialMin", c_double), ("radialMax", c_double),
                ("azimuthMin", c_double), ("azimuthMax", c_double),
                ("solidAngle", c_int32),
                ("polarization", c_double),
                ("mask", c_void_p),
                ("errorModel", c_int32)]


class KV_IntegrationResult(Structure):
    """Caller-owned per-bin result arrays of KV_Integrate (NULL: not written)."""
    _fields_ = [("intensity", c_void_p), ("sigma", c_void_p), ("sumSignal", c_void_p),
                ("sumNormalisation", c_void_p), ("sumVariance", c_void_p), ("count", c_void_p)]


KV_CreateIntegrationPlan = _proto("KV_CreateIntegrationPlan", c_void_p, POINTER(KV_IntegrationGeometry),
                                  POINTER(KV_IntegrationSetup), POINTER(c_int32), optional=True)
KV_FreeIntegrationPlan = _proto("KV_FreeIntegrationPlan", None, c_void_p, optional=True)
KV_IntegrationBinCentres = _proto("KV_IntegrationBinCentres", c_int32, c_void_p, _VP, _VP, optional=True)
KV_IntegrationPixelPositions = _proto("KV_IntegrationPixelPositions", c_int32, c_void_p, _VP, _VP,
                                      optional=True)
KV_IntegrationPixelNormalisation = _proto("KV_IntegrationPixelNormalisation", c_int32, c_void_p, _VP,
                                          optional=True)
KV_IntegrationPlanBytes = _proto("KV_IntegrationPlanBytes", c_uint64, c_void_p, optional=True)
KV_Integrate = _proto("KV_Integrate", c_int32, c_void_p, _VP, c_int32, POINTER(KV_IntegrationResult),
                      optional=True)
KV_IntegrationStatusText = _proto("KV_IntegrationStatusText", c_char_p, c_int32, optional=True)

# (end of radial integration)

# ---- bitshuffle and HDF5 filter chunks ----

# The chunk layouts of the HDF5 filters (absent from older builds of the
# library): each returns a byte count or a negative status.
_I64, _U64 = ctypes.c_int64, c_uint64
KV_BitShuffle = _proto("KV_BitShuffle", _I64, _VP, _VP, _U64, c_uint32, c_uint32, optional=True)
KV_BitUnshuffle = _proto("KV_BitUnshuffle", _I64, _VP, _VP, _U64, c_uint32, c_uint32, optional=True)
KV_BitshuffleDefaultBlock = _proto("KV_BitshuffleDefaultBlock", c_uint32, c_uint32, optional=True)
KV_CmpBufSzBitshuffleLZ4 = _proto("KV_CmpBufSzBitshuffleLZ4", _U64, _U64, c_uint32, c_uint32, optional=True)
KV_CompressBitshuffleLZ4 = _proto("KV_CompressBitshuffleLZ4", _I64, _VP, _U64, c_uint32, c_uint32, _VP, _U64,
                                  optional=True)
KV_DecompressBitshuffleLZ4 = _proto("KV_DecompressBitshuffleLZ4", _I64, _VP, _U64, _VP, _U64, c_uint32,
                                    optional=True)
KV_CmpBufSzH5LZ4 = _proto("KV_CmpBufSzH5LZ4", _U64, _U64, c_uint32, optional=True)
KV_CompressH5LZ4 = _proto("KV_CompressH5LZ4", _I64, _VP, _U64, c_uint32, _VP, _U64, optional=True)
KV_DecompressH5LZ4 = _proto("KV_DecompressH5LZ4", _I64, _VP, _U64, _VP, _U64, optional=True)
KV_H5ChunkDecodedSize = _proto("KV_H5ChunkDecodedSize", _I64, _VP, _U64, optional=True)

# (end of bitshuffle and HDF5 filter chunks)

# ---- reentrant moments ----

KV_ComputeMoments = _proto("KV_ComputeMoments", c_int32, _VP, c_uint32, c_uint32, c_uint32, _VP, _VP)

# (end of reentrant moments)




def version():
    """The library version as a string "a.b.c.d" (most significant first)."""
    parts = (c_uint16 * 4)()
    KV_GetVersion(parts)
    return ".".join(str(p) for p in reversed(parts))
