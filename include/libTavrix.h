/*
 * libTavrix: numerical routines for X-ray area-detector frames and
 * small-angle scattering curves.
 *
 * This is the library's one public header, in three tiers:
 *  1. the KV_ interface, family by family, with C linkage: what a host
 *     calls, with its records, status values and the message callback;
 *  2. the C-linkage workers the library also exports under their own
 *     names (the CBF codec, the byte shuffle and the pixel conversions),
 *     behind the KV_ entry points that forward to them;
 *  3. the C++ interface behind __cplusplus: the statistics, fitting and
 *     analysis workers and the object-stream classes.
 *
 * General contract, unless a function says otherwise:
 *  - every buffer belongs to the caller; nothing is written past a stated
 *    capacity, and nothing is read past a stated length;
 *  - functions keep no state between calls and may run concurrently on
 *    separate buffers; the exceptions (the callback global, the moments
 *    work buffer, the fitting engine) say so;
 *  - failures are results (a negative status or a zero byte count); nothing
 *    throws across the boundary and nothing aborts the host.
 *
 * How a call says it failed: five conventions, one per family, each
 * documented at its functions.
 *
 *   convention              result on failure               families
 *   ----------------------  ------------------------------  ------------------------------
 *   a byte count of 0       0 bytes written or decoded      LZ4 compression, zlib, CBF
 *                                                           codec, zero-run unpacking
 *   a negative status       < 0 (KV_StatusText names it,    LZ4 decoding, pixels, ROI
 *                           with the call's family)         statistics, moments, CBF file
 *                                                           code, HDF5 chunks, integration,
 *                                                           curve reader, stream file
 *   errno                   0 bytes, errno E2BIG (no room)  LZF
 *                           or EINVAL (damaged data)
 *   capacity left           0: the output filled its room   zero-run packing
 *   stage statuses          the report's stageStatus[3]     the Guinier/Porod analysis
 *                           and flags; results missing      (KV_AnalyseCurve,
 *                           (quiet NaN) where a stage       KV_ProcessPorodGuinier)
 *                           failed
 */
#ifndef LIBTAVRIX_H
#define LIBTAVRIX_H

/* The version of this header, for checks at compile time; KV_GetVersion
 * gives the library's at run time. */
#define TAVRIX_VERSION_MAJOR 0
#define TAVRIX_VERSION_MINOR 0
#define TAVRIX_VERSION_PATCH 3
#define TAVRIX_VERSION_BUILD 78
/* One number that orders versions: 0.0.3.78 is 30078. */
#define TAVRIX_VERSION_NUMBER \
    (TAVRIX_VERSION_MAJOR * 100000000L + TAVRIX_VERSION_MINOR * 1000000L + TAVRIX_VERSION_PATCH * 10000L + \
     TAVRIX_VERSION_BUILD)

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#  define TAVRIX_API
#elif defined(__GNUC__)
#  define TAVRIX_API __attribute__((visibility("default")))
#else
#  define TAVRIX_API
#endif

#ifdef __cplusplus
struct CNiraSys;
extern "C" {
#else
#include <stdbool.h>
/** Opaque host type; the library only passes pointers to it on. */
typedef struct CNiraSys CNiraSys;
#endif

/* ==== Library frame C interface ==== */

/**
 * Host message callback.
 * @param system opaque host pointer, passed through untouched (null in the
 *               library's own diagnostics)
 * @param code   message code: 1 = text message, 2 = a diagnostic of the
 *               library (KV_MESSAGE_DIAGNOSTIC), 32 = progress
 * @param value  code 32: low 16 bits state (0 running, 1 finished),
 *               high 16 bits percentage; code 2: the kind of diagnostic
 *               (KV_DIAGNOSTIC_...); not read for code 1
 * @param data   zero-terminated text
 * @return a host-defined value; nothing in the library reads it
 */
typedef int (*MessageCallback)(CNiraSys *system, uint32_t code, uint32_t value, void *data);

/*
 * Diagnostics. The fitting engine, the models' drivers, the vector functions
 * and the analysis stages report what goes wrong (a singular fit, a failed
 * stage) by calling the current callback with code KV_MESSAGE_DIAGNOSTIC,
 * the kind in `value` and the stage's own text in `data`, line end
 * included where it has one. The built-in callback prints that text to
 * standard output unchanged, as the stages always printed it. The call
 * comes on the thread that runs the analysis, so a host that runs analyses
 * on several threads tells their diagnostics apart by thread. A null
 * callback silences them.
 */
#define KV_MESSAGE_DIAGNOSTIC 2u
#define KV_DIAGNOSTIC_SINGULAR_FIT       1u /* "GAUSSJ: Singular Matrix-1" and the solver's other failures */
#define KV_DIAGNOSTIC_FIT_SETUP          2u /* "Bad LISTA permutation in MRQMIN-..." */
#define KV_DIAGNOSTIC_MODEL_EVALUATION   3u /* "SASFITmrqcof: error in function evaluation" and the model's text */
#define KV_DIAGNOSTIC_LINE_FIT_WEIGHTING 4u /* "ERROR fit mwt!!" */
#define KV_DIAGNOSTIC_ALLOCATION         5u /* "allocation failure ..." */
#define KV_DIAGNOSTIC_WORK_ARRAY_OVERRUN 6u /* "free_ivector() error" */
#define KV_DIAGNOSTIC_POROD_FAILED       7u /* "error %d ExtraPorod" */
#define KV_DIAGNOSTIC_GUINIER_FAILED     8u /* "error %d ExtraGuinier" */
#define KV_DIAGNOSTIC_STRUCTURE_FAILED   9u /* "error %d CalcStructParam" */
#define KV_DIAGNOSTIC_ZERO_DIVISOR      10u /* "StructParDataFit: EP.RG == 0" and the like */
#define KV_DIAGNOSTIC_NUMERIC_FUNCTION  11u /* the numerical library's error report */

/**
 * The current host message callback. Holds the built-in callback from load
 * until the first KV_SetCallback. The library reads it (atomically) for each
 * diagnostic; install the callback before analyses start on other threads.
 */
TAVRIX_API extern MessageCallback _sFuncCB;

/**
 * Library version. Writes four 16-bit numbers, least significant first:
 * for version 0.0.3.78 the array holds 78, 3, 0, 0 (read as one
 * little-endian 64-bit number: 196686).
 * @param versionParts four writable 16-bit numbers
 * @return 0
 */
TAVRIX_API int32_t KV_GetVersion(uint16_t *versionParts);

/**
 * Installs a host message callback in _sFuncCB. Any value, null included, is
 * stored unchanged (atomically; see _sFuncCB).
 * @return the callback held before
 */
TAVRIX_API MessageCallback KV_SetCallback(MessageCallback callback);

/** @return the built-in callback (LibKorvex::DefaultCallback), whatever _sFuncCB holds. */
TAVRIX_API MessageCallback KV_GetDefaultCallback(void);

/**
 * What a kind of diagnostic means, as a sentence for the person whose data
 * it is (no line end); "" for an unknown kind. Static storage; thread safe.
 */
TAVRIX_API const char *KV_DiagnosticText(uint32_t kind);

/* Families of status codes: each family numbers its failures from -1 down,
 * so a status is named with the family of the call that returned it. */
#define KV_STATUS_LZ4_BLOCK        1  /* KV_DecompressLZ4: any negative value */
#define KV_STATUS_PIXELS           2  /* the 12-bit and 4-bit unpacking, the byte planes */
#define KV_STATUS_ROI              3  /* KV_ProcessRoiStatistics and its workers */
#define KV_STATUS_MOMENTS          4  /* KV_ProcessMoments, its workers, KV_ComputeMoments */
#define KV_STATUS_BYTE_OFFSET      5  /* KV_DecodeByteOffset, KV_EncodeByteOffset */
#define KV_STATUS_CHUNKS           6  /* bitshuffle and the HDF5 filter chunks (KV_CHUNK_*) */
#define KV_STATUS_INTEGRATION      7  /* radial integration (KV_INTEGRATION_*) */
#define KV_STATUS_CURVE_READER     8  /* the curve reader (KV_CURVE_*) */
#define KV_STATUS_POROD_STAGE      9  /* ExtraPorod, stageStatus[0] of KV_AnalysisReport */
#define KV_STATUS_GUINIER_STAGE   10  /* ExtraGuinier, stageStatus[1] */
#define KV_STATUS_STRUCTURE_STAGE 11  /* CalcStructParam, stageStatus[2] */

/**
 * What a status of the library's own calls means, as a sentence (no line
 * end): "success" for 0, "unknown status" for a value the family does not
 * return. Static storage; thread safe.
 * @param family KV_STATUS_*, the family of the call that returned it
 * @param status the call's result
 */
TAVRIX_API const char *KV_StatusText(int32_t family, int64_t status);


/* ==== Block codecs C interface ==== */

/*
 * Whole-buffer compression with LZ4 (raw block format, no frame), LZF and
 * zlib (RFC 1950 stream). The output carries no size or codec header: the
 * caller keeps the decompressed size (or a sufficient capacity) and which
 * codec it used. No state, no allocation beyond what zlib itself takes
 * inside compress2/uncompress: all nine functions are thread safe on
 * separate buffers. src and dst must not overlap; no alignment is needed.
 * Nothing is read past srcLen and nothing is written past dstCapacity. After
 * a failure dst may hold bytes that are no result.
 */

/**
 * Compresses srcLen bytes into one LZ4 block.
 * @param src         the data, only read
 * @param srcLen      bytes in src (0 .. 0x7E000000; a larger or negative
 *                    length compresses nothing and gives 0)
 * @param dst         the block, dstCapacity bytes
 * @param dstCapacity size of dst; KV_CmpBufSzLZ4(srcLen) always suffices
 * @return bytes written; 0 when the block does not fit into dstCapacity or
 *         dstCapacity is negative (an empty source gives a one-byte block)
 */
TAVRIX_API int32_t KV_CompressLZ4(const void *src, int32_t srcLen, void *dst, int32_t dstCapacity);

/**
 * Decodes one LZ4 block.
 * @param src         the block, srcLen bytes, only read
 * @param srcLen      the exact block length
 * @param dst         the data, dstCapacity bytes
 * @param dstCapacity size of dst; the original length suffices
 * @return bytes decoded (at most dstCapacity); a negative value when the
 *         block is malformed, when it would decode to more than dstCapacity
 *         bytes, or when srcLen or dstCapacity is negative
 */
TAVRIX_API int32_t KV_DecompressLZ4(const void *src, int32_t srcLen, void *dst, int32_t dstCapacity);

/**
 * Destination size for KV_CompressLZ4: length + length / 255 + 16 in 32-bit
 * arithmetic (the division truncates toward zero; the sum wraps modulo 2^32
 * for lengths near INT32_MAX, which LZ4 does not compress anyway). Applied to
 * every argument without a range test: 0 gives 16, 255 gives 272, -255
 * gives -240. Thread safe.
 */
TAVRIX_API int32_t KV_CmpBufSzLZ4(int32_t length);

/**
 * Compresses srcLen bytes into LZF data.
 * @param src         the data, only read
 * @param srcLen      bytes in src
 * @param dst         the output, dstCapacity bytes
 * @param dstCapacity size of dst (see KV_CmpBufSzLZF)
 * @return bytes written; 0 when the output does not fit, for an empty source
 *         and for a zero capacity
 */
TAVRIX_API uint32_t KV_CompressLZF(const void *src, uint32_t srcLen, void *dst, uint32_t dstCapacity);

/**
 * Decodes LZF data.
 * @param src         the data, srcLen bytes, only read
 * @param srcLen      the exact length of the LZF data
 * @param dst         the output, dstCapacity bytes
 * @param dstCapacity size of dst; the original length suffices
 * @return bytes decoded; 0 on failure, with errno set to E2BIG when the
 *         output does not fit into dstCapacity and to EINVAL when the data
 *         are corrupt or empty (srcLen 0). errno is the only global this
 *         function touches.
 */
TAVRIX_API uint32_t KV_DecompressLZF(const void *src, uint32_t srcLen, void *dst, uint32_t dstCapacity);

/**
 * Destination size for KV_CompressLZF: length + 4 * (length / 100) in
 * unsigned 32-bit arithmetic (truncating division, the sum wraps modulo
 * 2^32): 0 gives 0, 99 gives 99, 100 gives 104, 1000 gives 1040.
 * LZF needs up to one byte more per 32 bytes that it cannot compress, so for
 * short incompressible blocks (below about 500 bytes, and always below 100
 * bytes, where the bound is the length itself) this bound is too small and
 * KV_CompressLZF returns 0: store such blocks uncompressed. Thread safe.
 */
TAVRIX_API uint32_t KV_CmpBufSzLZF(uint32_t length);

/**
 * Compresses srcLen bytes into a zlib stream with compress2.
 * @param src         the data, only read
 * @param srcLen      bytes in src
 * @param dst         the stream, dstCapacity bytes
 * @param dstCapacity size of dst; KV_CmpBufSzZLIB(srcLen) always suffices
 * @param level       zlib's level, passed on unchecked: -1 (zlib's default)
 *                    or 0 .. 9; any other value fails
 * @return bytes written; 0 on any failure (output does not fit, bad level,
 *         out of memory). zlib's status is not passed on.
 */
TAVRIX_API uint32_t KV_CompressZLIB(const void *src, uint32_t srcLen, void *dst, uint32_t dstCapacity,
                                    int32_t level);

/**
 * Decodes a zlib stream with uncompress.
 * @param src         the stream, srcLen bytes, only read
 * @param srcLen      bytes in src (bytes after the end of the stream are
 *                    ignored)
 * @param dst         the data, dstCapacity bytes
 * @param dstCapacity size of dst; the original length suffices
 * @return bytes decoded; 0 on any failure (the data do not fit, the stream
 *         is damaged or cut off, out of memory). A stream of empty data also
 *         decodes to 0 bytes.
 */
TAVRIX_API uint32_t KV_DecompressZLIB(const void *src, uint32_t srcLen, void *dst, uint32_t dstCapacity);

/**
 * Destination size for KV_CompressZLIB: zlib's compressBound(length),
 * returned whole as a 64-bit number. Thread safe.
 */
TAVRIX_API uint64_t KV_CmpBufSzZLIB(uint32_t length);


/* ==== Zero-run packer C interface ==== */

/*
 * Lossless zero-run packing of byte buffers in which zero bytes come in
 * runs (counts of a detector frame stored as 32-bit words, masked areas).
 *
 * Layout of the packed bytes, with no header, terminator or padding:
 *  - a byte that is not zero stands for itself;
 *  - a zero byte opens a run code: 00 followed by the run length r
 *    (1 <= r <= 2^32 - 1) as an unsigned LEB128 number: 7 bits per byte,
 *    the lowest group first, the bit 0x80 set on every byte but the last.
 *    The code takes 2 bytes for r < 128, 3 for r < 16384, 4 for r < 2^21,
 *    5 for r < 2^28 and 6 beyond;
 *  - the packer writes every run code immediately followed by the non-zero
 *    byte that ended the run;
 *  - a run of zeros at the end of the input is not written: the unpacker
 *    restores it by filling the destination up to its capacity.
 * Example: 01 00 00 09 0A packs to 01 00 02 09 0A; 05, 300 zeros, 07, 08
 * packs to 05 00 AC 02 07 08.
 *
 * Worst case: srcLen + srcLen / 2 bytes (zero and non-zero bytes taking
 * turns: each 00 X becomes 00 01 X). Both functions keep no state, allocate
 * nothing and are thread safe on separate buffers; src and dst must not
 * overlap.
 */

/**
 * Packs srcLen bytes.
 * @param src         the bytes, only read
 * @param srcLen      bytes in src
 * @param dst         the packed bytes, dstCapacity bytes
 * @param dstCapacity size of dst in bytes
 * @return the capacity left over, dstCapacity minus the bytes written, so the
 *         packed length is dstCapacity minus the result. 0 when the output is
 *         full: either the packed bytes fill dstCapacity exactly, or the
 *         packer stopped early (the output test comes before each input
 *         byte, and a run code with its ending byte is written whole or not
 *         at all). An empty or all-zero input writes nothing and returns
 *         dstCapacity. With dstCapacity above the worst case (srcLen +
 *         srcLen / 2 + 1 bytes) the output never fills. Nothing is written
 *         past dstCapacity.
 */
TAVRIX_API uint32_t KV_CompressZRLE(const void *src, uint32_t srcLen, void *dst, uint32_t dstCapacity);

/**
 * Unpacks bytes made by KV_CompressZRLE.
 * @param src         the packed bytes, srcLen bytes, only read
 * @param srcLen      the packed length
 * @param dst         the bytes, dstCapacity bytes
 * @param dstCapacity size of dst; pass the original length to get the
 *                    original bytes back, trailing zeros included
 * @return the bytes written: dstCapacity, because the bytes behind the
 *         unpacked data are filled with zeros up to dstCapacity. 0 for a
 *         damaged stream: a run code cut off by the end of src, a run length
 *         of 0, above 2^32 - 1 or spelt in more than five bytes, or data
 *         that would pass dstCapacity; dst
 *         then holds what was unpacked so far, no zero fill, and bytes
 *         behind that may have been overwritten. Nothing is read past srcLen
 *         and nothing is written past dstCapacity.
 */
TAVRIX_API uint32_t KV_DecompressZRLE(const void *src, uint32_t srcLen, void *dst, uint32_t dstCapacity);


/* ==== CBF codec C interface ==== */

/*
 * CBF byte-offset codec for frames of 32-bit and 16-bit pixels. Each element
 * is stored as its difference to the one before it (0 before the first, at
 * the start of every call): one byte for -127..127, otherwise the byte 0x80
 * and a little-endian 16-bit field; in the 32-bit mode the field 0x8000
 * opens a 32-bit delta (seven bytes in all). 32-bit deltas wrap modulo 2^32;
 * 16-bit elements are read as signed numbers and the three-byte code carries
 * the low 16 bits of their difference. The stream has no header, terminator
 * or padding. The codec is lossless, allocates nothing and keeps no state:
 * all functions are thread safe on separate buffers. Buffers need no
 * particular alignment.
 */

/**
 * Encodes a frame of elementSize-byte pixels: element size 4 calls
 * encodeCBFuin32 with srcLen / 4 elements, element size 2 calls
 * encodeCBFuin16 with srcLen / 2 elements (trailing bytes that do not fill an
 * element are ignored); any other element size writes nothing and returns 0.
 * @param src          the pixels, srcLen bytes
 * @param srcLen       size of src in bytes
 * @param dst          the stream, dstCapacity bytes (7/4 or 3/2 times srcLen
 *                     always suffice)
 * @param elementSize  4 or 2
 * @return the worker's result: bytes written, 0 on failure
 */
TAVRIX_API uint32_t KV_CompressCBF(const void *src, uint32_t srcLen, void *dst, uint32_t dstCapacity,
                                   int32_t elementSize);

/**
 * Decodes a CBF byte-offset stream into elementSize-byte pixels: element
 * size 4 calls decodeCBFuin32 with dstCapacity / 4 elements, element size 2
 * calls decodeCBFuin16 with dstCapacity / 2 elements; any other element size
 * writes nothing and returns 0.
 * @param src          the stream, srcLen bytes
 * @param srcLen       stream length in bytes
 * @param dst          the pixels, dstCapacity bytes
 * @param dstCapacity  size of dst in bytes
 * @param elementSize  4 or 2
 * @return the worker's result: bytes written to dst
 */
TAVRIX_API uint32_t KV_DecompressCBF(const void *src, int32_t srcLen, void *dst, uint32_t dstCapacity,
                                     int32_t elementSize);


/* ==== CBF file code C interface ==== */

/*
 * The byte-offset code as CBF files carry it, in full. Beside the codec's
 * one-, three- and seven-byte codes above, the seven bytes 80 00 80 00 00
 * 00 80 open a fifteen-byte code whose last eight bytes hold a 64-bit
 * delta; 16-bit frames use the same four codes as 32-bit ones, and the
 * encoder codes each element's exact difference to the one before it (0
 * before the first), signed or unsigned as the elements are. Files written
 * by other programs decode whatever codes they chose.
 *
 * Stateless, thread safe on separate buffers, no alignment needed, nothing
 * read or written outside the stated extents. Frames of one-byte-code data
 * run on the codec's vector kernels; the longer codes go by scalar steps.
 */

/** Failure statuses of the file-code calls (both negative). */
#define KV_BYTEOFFSET_ARGUMENT (-1) /**< element size not 2 or 4, a null buffer, or sizes beyond 2^32 - 1 */
#define KV_BYTEOFFSET_CAPACITY (-2) /**< the code does not fit dstCapacity */

/**
 * Room that always suffices for the code of elementCount elements: 15 bytes
 * each (0 when that would not fit 64 bits).
 */
TAVRIX_API uint64_t KV_CmpBufSzByteOffset(uint64_t elementCount);

/**
 * Decodes exactly elementCount elements of the file format's byte-offset
 * code.
 * @param src          the code, srcLen bytes, only read (at most 2^32 - 1)
 * @param dst          room for elementCount elements of elementSize bytes
 *                     (at most 2^32 - 1 elements); 16-bit elements are the
 *                     sums modulo 2^16, 32-bit ones modulo 2^32
 * @param elementSize  2 or 4 (signed and unsigned elements decode alike)
 * @param consumed     if not null: the bytes of the codes decoded, which is
 *                     where the last element's code ends (a file checks it
 *                     against its stated size)
 * @return the elements decoded and stored: elementCount, or fewer when the
 *         data run out first. Then *consumed == srcLen says the data end
 *         between codes, and *consumed < srcLen that the end cuts off the
 *         code at *consumed (nothing of it is read past srcLen or stored).
 *         KV_BYTEOFFSET_ARGUMENT for bad arguments. Nothing is written past
 *         elementCount elements, and bytes after the last code are not read.
 */
TAVRIX_API int64_t KV_DecodeByteOffset(const void *src, uint64_t srcLen, void *dst, uint64_t elementCount,
                                       uint32_t elementSize, uint64_t *consumed);

/**
 * Encodes elementCount elements into the file format's byte-offset code,
 * each element's exact difference to the one before it (0 before the
 * first) in the shortest of the four codes.
 * @param src          elementCount elements of elementSize bytes, only read
 * @param elementSize  2 or 4
 * @param isSigned     nonzero: the elements are signed numbers
 * @param dst          the code, dstCapacity bytes;
 *                     KV_CmpBufSzByteOffset(elementCount) always suffices
 * @return bytes written (0 for no elements); KV_BYTEOFFSET_CAPACITY when the
 *         code does not fit (what was written then is no result; nothing is
 *         written past dstCapacity); KV_BYTEOFFSET_ARGUMENT.
 */
TAVRIX_API int64_t KV_EncodeByteOffset(const void *src, uint64_t elementCount, uint32_t elementSize, int32_t isSigned,
                                       void *dst, uint64_t dstCapacity);


/* ==== Byte shuffle C interface ==== */

/*
 * Forward byte shuffle of an array of multi-byte elements, byte for byte the
 * output of HDF5's shuffle filter: byte 0 of every element, then byte 1 of
 * every element, and so on, followed by the bytes that do not fill a whole
 * element, unchanged. With n = byteCount / elementSize elements,
 * dst[i * n + j] = src[j * elementSize + i]. There is no inverse in the
 * library. Vector kernels (SSSE3, AVX2) serve element sizes 2, 4, 8 and 16,
 * chosen once from the CPU; every implementation gives the same bytes.
 * No state, no allocation: thread safe on separate buffers. No alignment is
 * needed.
 */

/** Entry point of H5Z_filter_shuffle: the same arguments, the same result. */
TAVRIX_API int32_t KV_ByteShuffle(const void *src, void *dst, uint32_t byteCount, uint32_t elementSize);


/* ==== Pixel conversion C interface ==== */

/*
 * Unpacking of packed pixels and the 32-bit byte-plane split. Each entry
 * point forwards to its worker, whose contract stands in the section of
 * workers below.
 *
 * Packed 12-bit layout: pixels 2k and 2k + 1 share the three bytes b0 b1 b2
 * at byte 3k; read as a little-endian 24-bit number w, the even pixel is
 * w & 0xFFF and the odd pixel w >> 12 (bytes 0x12 0x34 0x56 give 0x0412 and
 * 0x0563). n pixels take n * 3 / 2 bytes. Packed 4-bit layout: byte k holds
 * pixel 2k in its low nibble and pixel 2k + 1 in its high nibble. Outputs are
 * the plain values (0..4095 as 16-bit words in host byte order, 0..15 as
 * bytes): nothing is added, scaled or clipped.
 *
 * Every function returns 0 on success or a negative status. The checks run
 * in the order documented; on any failure nothing is written. No byte is
 * read past the packed data and none is written outside the output rows, also
 * inside the vector code; the buffer sizes are the caller's duty, since no
 * length is passed. Source and destination must not overlap. No state, no
 * allocation: all functions are thread safe on separate buffers. Large
 * outputs are written with non-temporal stores, which are complete (fenced)
 * when the function returns.
 */

/** Entry point of Convert12b16b (its contract stands with the workers below): same arguments, same result. */
TAVRIX_API int32_t KV_Convert12b16b(const void *src, void *dst, int32_t pixelCount);

/** Entry point of Convert12b16bOfs (its contract stands with the workers below): same arguments, same result. */
TAVRIX_API int32_t KV_Convert12b16bOfs(const void *src, void *dst, int32_t width, int32_t rows, int32_t stride);

/** Entry point of Convert4b8b (its contract stands with the workers below): same arguments, same result. */
TAVRIX_API int32_t KV_Convert4b8b(const void *src, void *dst, int32_t pixelCount);

/** Entry point of Shuffle32Bit (its contract stands with the workers below): same arguments, same result. */
TAVRIX_API int32_t KV_Shuffle32Bit(const void *src, void *dst, int32_t byteCount);


/* ==== Detector statistics C interface ==== */

/**
 * Statistics of regions of interest of one image of 32-bit counts. A region
 * is any set of pixels, given as a run of entries of one index list:
 * region r owns the regionSizes[r] entries that follow those of regions
 * 0 .. r-1; a size of 0 marks an empty region, which uses no entries.
 *
 * @param pixels      the image (its size is not passed)
 * @param indices     element indices into `pixels`, grouped by region
 * @param weights     one weight per list position (selector 1 only)
 * @param indexCount  entries in `indices`
 * @param regionSizes entries of each region
 * @param regionCount number of regions
 * @param results     selectors 0 and 1: regionCount floats; selector 2:
 *                    2 * regionCount floats (averages, then deviations)
 * @param selector    0: ProcInt32Avgf32; 1: ProcInt32Wgtf32Avgf32;
 *                    2: ProcInt32AvgStdf32; any other value (negative
 *                    ones included) does nothing and returns 0
 * @return the worker's status: 0, or -1 when the region sizes add up to
 *         more than indexCount (nothing is written then)
 * Thread safe on separate result arrays.
 */
TAVRIX_API int32_t KV_ProcessRoiStatistics(const uint32_t *pixels, const uint32_t *indices, const float *weights,
                                           uint32_t indexCount, const uint32_t *regionSizes, uint32_t regionCount,
                                           float *results, int32_t selector);

/**
 * Raw image moments of frames of 32-bit counts, with the process-wide work
 * buffer they need.
 *  - selector 0: ProcMomentsUI32F32(image, rowSkip, moments); width and
 *    height are not read (the geometry is the work buffer's);
 *  - selector 1: AllocMomentsUI32(width, height);
 *  - selector 2: FreeMoments();
 *  - any other value (negative ones included): nothing, returns 0.
 * @return the worker's status (0, -1 or -2: see the workers)
 * One caller at a time: the moments share one process-wide work buffer. A
 * call that overlaps another moments call (this entry point or the three
 * workers, from any thread) is refused with -2 and reads and writes
 * nothing; it never waits. Hosts computing moments on several threads use
 * KV_ComputeMoments, which keeps no state.
 */
TAVRIX_API int32_t KV_ProcessMoments(int32_t selector, const uint32_t *image, uint32_t width, uint32_t height,
                                     uint32_t rowSkip, float *moments);


/* ==== Scattering analysis C interface ==== */
/**
 * Positions of the 48 results of KV_ProcessPorodGuinier and KV_AnalyseCurve
 * in their result array, each named after its field of the analysis record
 * (_extrapolPar, C++ interface); a value's error follows it. The names as
 * text: KV_AnalysisResultName.
 */
typedef enum KV_AnalysisResult {
    KV_RESULT_GuinierChi2 = 0, KV_RESULT_I0, KV_RESULT_I0Err, KV_RESULT_RG, KV_RESULT_RGErr, KV_RESULT_PorodChi2,
    KV_RESULT_Bg, KV_RESULT_BgErr, KV_RESULT_c4, KV_RESULT_c4Err, KV_RESULT_qMin, KV_RESULT_qMax,
    KV_RESULT_InvGuinier, KV_RESULT_InvGuinierErr, KV_RESULT_iIGuinier, KV_RESULT_iIGuinierErr,
    KV_RESULT_intIGuinier, KV_RESULT_intIGuinierErr, KV_RESULT_intIData, KV_RESULT_intIDataErr,
    KV_RESULT_intIPorod, KV_RESULT_intIPorodErr, KV_RESULT_intI, KV_RESULT_intIErr, KV_RESULT_InvData,
    KV_RESULT_InvDataErr, KV_RESULT_InvPorod, KV_RESULT_InvPorodErr, KV_RESULT_Invariant, KV_RESULT_InvariantErr,
    KV_RESULT_iIData, KV_RESULT_iIDataErr, KV_RESULT_iI, KV_RESULT_iIErr, KV_RESULT_iIPorod, KV_RESULT_iIPorodErr,
    KV_RESULT_c4ByInv, KV_RESULT_c4ByInvErr, KV_RESULT_iIByInv, KV_RESULT_iIByInvErr, KV_RESULT_intIByInv,
    KV_RESULT_intIByInvErr, KV_RESULT_InvByc4, KV_RESULT_InvByc4Err, KV_RESULT_VP, KV_RESULT_VPErr,
    KV_RESULT_RSphere, KV_RESULT_RSphereErr, KV_RESULT_COUNT
} KV_AnalysisResult;

/**
 * The name of a result position ("GuinierChi2", "I0", "I0Err", "RG", ...):
 * the field name of the analysis record, which tools and bindings print.
 * @param result 0 .. KV_RESULT_COUNT - 1
 * @return a static zero-terminated text; NULL for any other value. Thread safe.
 */
TAVRIX_API const char *KV_AnalysisResultName(int32_t result);

/**
 * Guinier/Porod analysis of one small-angle scattering curve (q, I, error):
 * a Porod fit I = Bg + c4 q^-4 over the last porodCount points, a Guinier fit
 * I = I0 exp(-Rg^2 q^2 / 3) over the first guinierCount points of non-zero
 * intensity, then the integrals of I, q I and q^2 I over 0..infinity and the
 * ratios derived from them. Forwards to PorodGuinier (C++ interface), which
 * documents the 48 results.
 * @param spare1, spare2 accepted and not used
 * @param porodCount     points scanned at the high-q end (whole curve when
 *                       larger than n); points of intensity 0 are dropped
 * @param guinierCount   points of non-zero intensity taken from the low-q end
 * @param q              n scattering-vector values, ascending, > 0 in the
 *                       Porod window (caller's units)
 * @param intensity      n intensities; error: n standard deviations, > 0
 * @param n              number of points
 * @param result         48 floats, all written (no more)
 * @return 0 always. Stage failures are only printed on standard output
 *         ("error %d ExtraPorod" etc., no line end). With n < 1 or a
 *         negative count the arrays are not read and all 48 results are the
 *         missing value (quiet not-a-number 0x7FC00000).
 * Reentrant: each call drives a fitting-engine context of its own, so calls
 * may run at the same time on any threads (each with its own result array;
 * input arrays may be shared, as they are only read), and a fit that the host
 * drives through SASFIT2mrqmin is left as it is. Texts printed by concurrent
 * calls may interleave.
 */
TAVRIX_API int KV_ProcessPorodGuinier(int spare1, int porodCount, int spare2, int guinierCount, float *q,
                                      float *intensity, float *error, int n, float *result);

/* ==== Automatic curve analysis C interface ==== */
/*
 * The analysis of KV_ProcessPorodGuinier with its windows chosen from the
 * curve and its results judged: KV_AnalyseCurve picks a Guinier window that
 * the Guinier law describes for the particle at hand and a Porod window where
 * the curve follows q^-4, runs the same three stages on them once, and says
 * in a report what a user should look at twice. The windows are searched
 * with weighted least squares in double precision on ln I (Guinier) and on
 * I = Bg + c4 q^-4 (Porod), so that the search costs little beside the
 * stages.
 *
 * Guinier window (points of non-zero intensity, as the Guinier stage takes
 * them): for each start from the first point up, the largest window whose
 * own Rg keeps qmax*Rg <= 1.3, with KV_GUINIER_MIN_POINTS (8) points at
 * least. A weighted quadratic in q^2 over it estimates the plot's
 * curvature. With Rg corrected for the law's bias (the default, see below)
 * the window keeps that end. With options.rawGuinierSlope the window
 * shrinks to the end at which the bias the
 * curvature puts into Rg balances the statistical error of Rg (the least sum
 * of their squares, no lower than qmax*Rg 0.5): with the fitted curvature
 * where it exceeds two of its standard deviations, else with a homogeneous
 * sphere's (ln I's q^4 term -Rg^4/126); concave curvature beyond three
 * times a sphere's (interparticle repulsion, not the particle's own law)
 * keeps the 1.3 end. The first start is taken whose window's first point,
 * first three points and first tenth all lie within four standard
 * deviations of the straight line through the rest of the window shrunk as
 * above (straight within its noise, whether Rg is corrected or not; 2.5 on the side of
 * points already skipped): points below it (a beamstop's shadow, smearing)
 * or above it (aggregates) are skipped, and the report's guinierWhy says
 * so. Skipped points more than ten times above the window's line (the
 * window would lie in the fringes of particles too large for the data), or
 * no start with such a window, leave no
 * Rg: KV_ANALYSIS_NO_GUINIER_WINDOW (with KV_ANALYSIS_FIT_FAILED), RG and
 * RGErr the missing value, and the stages run on the first points for the
 * other results. The stage's own Rg keeps qmax*Rg <= 1.3 too: the window
 * loses its last points where it does not. Significant convex curvature
 * (more than two standard deviations: rods, elongated or unfolded
 * particles) raises KV_ANALYSIS_GUINIER_CURVED with the hint
 * KV_SHAPE_ELONGATED; otherwise the hint is KV_SHAPE_GLOBULAR. Skipped
 * points above the line, or a head of the window more than four standard
 * deviations above it, raise KV_ANALYSIS_AGGREGATION (hint
 * KV_SHAPE_UNKNOWN). The caller may fix the start, the end or both (by q or
 * by points, KV_AnalysisOptions); a fixed window is taken as it is.
 *
 * RG under the automatic analysis is the particle's Rg: the Guinier stage's
 * straight line over the window corrected for the Guinier law's own bias
 * there (and I0 likewise), the shift that the plot's q^4 term gives the
 * line's slope and intercept. The term is a weighted quadratic's in q^2
 * from the window's first point to qmax*Rg 1.4 by the line's Rg, weighed
 * against a prior of two kinds of particle (compact: c/Rg^4 about -0.008,
 * sd 0.0025; anisometric: +0.01, sd 0.012), the evidence-weighted posterior
 * mean; a plot more concave than three times a sphere's term (interparticle
 * repulsion) takes the compact kind's term, and no term is taken above
 * twice a long rod's (c/Rg^4 = 2/41, the excess counted in the error). The
 * window's points, the line's, still end within qmax*Rg 1.3 by the
 * corrected Rg. The report's
 * guinierWhy then holds KV_WINDOW_CORRECTED, rgBias is the correction
 * (the line's own Rg is RG + rgBias), the structural stage rests on the
 * corrected Rg and I0, and KV_ANALYSIS_GUINIER_CHI2_FAR judges the
 * quadratic's reduced chi-square (the results' GuinierChi2 stays the
 * line's). rgErr is the correction's error (the posterior's standard
 * deviation and 15 % of the correction, for the terms beyond q^4; all of
 * it for the compact kind's term taken on a too concave plot) plus the
 * stage's propagated error and the spread in quadrature. The correction
 * needs a curvature and a negative corrected slope; without them RG is the
 * line's, as with options.rawGuinierSlope, whose errors follow. On model
 * curves of five shapes (compact and elongated) at 0.3 % and 1 % noise the
 * corrected Rg is off the exact one by 1.1 % rms at most, and rgErr covers
 * it in at least 80 % of noise draws, at most three times the rms error.
 *
 * Errors without the correction: rgErr and i0Err are the headline 1-sigma
 * errors. Each is the
 * estimated Guinier-law bias of the window (rgBias: the shift the q^4
 * term of ln I gives the straight line, times 1.25 for the higher terms;
 * for a significant term the fitted one with its own error in quadrature,
 * otherwise the larger of a homogeneous sphere's and the fitted one beyond
 * its error; at most 6 % of Rg times (qmax*Rg)^2, twice a long rod's)
 * plus, in quadrature, the
 * stage's propagated error and the spread over neighbouring windows. On
 * model curves of five shapes at 0.3 % and 1 % noise they cover the exact
 * Rg in at least 68 % of noise draws and are at most three times the rms
 * error seen.
 *
 * Porod window (always ending at the last point): the longest range beyond
 * q*Rg = 4 and the Guinier window, spanning a factor 1.25 in q at least,
 * where I = Bg + c4 q^-4 fits within the errors (reduced chi-square at most
 * 1 + max(0.5, 3 sqrt(2/dof)), c4 more than three errors above 0) and a free
 * power law Bg + K q^-m over the window the stage fits gives m within
 * max(0.5, 3 sigma_m) of 4 with sigma_m <= 0.5. The stage fits the last 256
 * points of that range at most (n/4 for longer curves), which fix Bg and c4
 * as well as a longer range and keep the stage's cost bounded. Without such
 * a range, KV_ANALYSIS_PORODLAW_NOT_REACHED says that the background, the
 * invariant and everything derived from the Porod stage are unreliable; the
 * stage then fits the same number of last points of the range beyond
 * q*Rg = 4. A fixed Porod window is only tested for contradicting the law.
 *
 * Other flags: qmin*Rg > 0.65; a free exponent of at most 3 that q^-4 fits
 * worse by more than three standard deviations (the invariant diverges);
 * a background more than three errors below 0 or above the mean of the
 * last tenth of the window's intensities; reduced chi-squares outside
 * 1/3 .. 3; a stage status other than 0, no window with a positive Rg^2,
 * Rg^2 <= 0 (no Rg then), or RGErr above RG/4 (KV_ANALYSIS_FIT_FAILED);
 * fewer points of non-zero intensity than the least Guinier window, fewer
 * than that plus 8 points for two automatic windows, or a fixed window
 * longer than the curve (KV_ANALYSIS_TOO_FEW_POINTS).
 */
/* Quality flags of KV_AnalyseCurve's report, one bit each. */
#define KV_ANALYSIS_GUINIER_CURVED     0x0001u /* Guinier plot curved over the 1.3 window (elongated, flat or aggregated particles); window shrunk */
#define KV_ANALYSIS_DATA_START_LATE    0x0002u /* qmin*Rg > 0.65: the data start too late for a reliable Rg */
#define KV_ANALYSIS_PORODLAW_NOT_REACHED 0x0004u /* no high-q range follows q^-4 within the errors: Porod-derived results unreliable */
#define KV_ANALYSIS_TAIL_SLOWER        0x0008u /* tail decays slower than q^-4: the invariant diverges */
#define KV_ANALYSIS_BACKGROUND_SUSPECT 0x0010u /* background negative or above the lowest intensities of the Porod window */
#define KV_ANALYSIS_GUINIER_CHI2_FAR   0x0020u /* Guinier reduced chi-square far from 1 */
#define KV_ANALYSIS_POROD_CHI2_FAR     0x0040u /* Porod reduced chi-square far from 1 */
#define KV_ANALYSIS_FIT_FAILED         0x0080u /* a stage failed (see stageStatus) */
#define KV_ANALYSIS_TOO_FEW_POINTS     0x0100u /* fewer points than a window needs */
#define KV_ANALYSIS_AGGREGATION        0x0200u /* upturn at the lowest q (aggregation or interparticle attraction) */
#define KV_ANALYSIS_NO_GUINIER_WINDOW  0x0400u /* no Guinier window meets qmax*Rg <= 1.3 with the least points: no Rg */

/* Shape hints of the report. */
#define KV_SHAPE_UNKNOWN   0
#define KV_SHAPE_GLOBULAR  1
#define KV_SHAPE_ELONGATED 2 /* rods, discs, elongated particles: Guinier window shrunk below qmax*Rg 1.3 */

/** Choices of KV_AnalyseCurve; all zero = both windows automatic. */
typedef struct KV_AnalysisOptions {
    int32_t guinierPoints; /* > 0: fixed Guinier window of that many points of non-zero intensity, from the
                              point guinierFirst on; 0: chosen automatically */
    int32_t porodPoints;   /* > 0: fixed Porod window (last points); 0: chosen automatically */
    int32_t guinierFirst;  /* > 0: the Guinier window starts at this index of the arrays (or the next point of
                              non-zero intensity); 0: from the first point with guinierPoints > 0, searched
                              otherwise */
    int32_t guinierMinPoints; /* least points of an automatic Guinier window; 0: 8 (KV_GUINIER_MIN_POINTS) */
    float guinierQMin, guinierQMax; /* > 0: the Guinier window starts at the first point with q >= guinierQMin,
                              ends at the last with q <= guinierQMax (caller's q units); either alone leaves
                              the other end to the search. They take precedence over guinierPoints/First */
    int32_t rawGuinierSlope; /* non-zero: RG and I0 are the Guinier stage's straight line over the window, as
                              KV_ProcessPorodGuinier gives them; 0: corrected for the Guinier law's own bias */
    int32_t reserved[1];   /* set to 0 */
} KV_AnalysisOptions;

/** What KV_AnalyseCurve chose and how far its results can be trusted. */
typedef struct KV_AnalysisReport {
    uint32_t flags;          /* KV_ANALYSIS_* bits */
    int32_t shapeHint;       /* KV_SHAPE_* */
    int32_t guinierCount;    /* Guinier window: points taken from the low-q end */
    int32_t porodCount;      /* Porod window: points taken at the high-q end */
    float qMinRg, qMaxRg;    /* first and last q of the Guinier window times Rg */
    float porodExponent;     /* free power-law exponent fitted over the Porod window (4 for the Porod law) */
    float rgSpread, i0Spread;/* spread of Rg and I0 over neighbouring Guinier windows (+-2 points) */
    float rgErr, i0Err;      /* headline 1-sigma errors of Rg and I0: the stage's propagated error, the spread
                                and the Guinier law's bias estimate in quadrature; missing without an Rg */
    int32_t stageStatus[3];  /* return values of ExtraPorod, ExtraGuinier, CalcStructParam */
    int32_t guinierFirst, guinierLast; /* indices in the caller's arrays of the Guinier window's first and last
                                point; -1 without a window */
    float rgBias;            /* bias of the straight line's Rg from the curvature of the Guinier plot over the
                                window (the Guinier law's own error at its qmax*Rg), signed, in Rg's unit: with
                                KV_WINDOW_CORRECTED in guinierWhy the correction applied (the line's Rg is
                                RG + rgBias); otherwise the estimate, part of rgErr */
    uint32_t guinierWhy;     /* KV_WINDOW_* bits: why the Guinier window starts and ends where it does */
} KV_AnalysisReport;

/* Why the Guinier window starts and ends where it does (the report's guinierWhy), one bit each. */
#define KV_WINDOW_FIXED_START   0x01u /* the start was given by the caller */
#define KV_WINDOW_FIXED_END     0x02u /* the end was given by the caller */
#define KV_WINDOW_SKIPPED_LOW   0x04u /* first points skipped: below the Guinier line (beamstop shadow, smearing) */
#define KV_WINDOW_SKIPPED_HIGH  0x08u /* first points skipped: above the Guinier line (aggregation upturn) */
#define KV_WINDOW_END_LIMIT     0x10u /* ends at the last point within qmax*Rg 1.3 */
#define KV_WINDOW_END_CURVATURE 0x20u /* ends lower, where the curvature's bias balances the noise of Rg */
#define KV_WINDOW_NONE          0x40u /* no window meets the rules: no Rg (flag KV_ANALYSIS_NO_GUINIER_WINDOW) */
#define KV_WINDOW_CORRECTED     0x80u /* RG and I0 corrected for the law's bias over the window: the slope's Rg is RG + rgBias */

/* Least points of an automatic Guinier window unless the options say otherwise. */
#define KV_GUINIER_MIN_POINTS 8

/**
 * Text of one flag bit, a sentence a user can act on (without a line end);
 * "" for an unknown bit or for more than one bit. Static storage; thread
 * safe.
 */
TAVRIX_API const char *KV_AnalysisFlagText(uint32_t flag);

/**
 * Text of one KV_WINDOW_* bit of the report's guinierWhy, a short reason
 * (without a line end); "" for an unknown bit or for more than one bit.
 * Static storage; thread safe.
 */
TAVRIX_API const char *KV_AnalysisWindowText(uint32_t bit);

/**
 * Chooses the windows (or takes the fixed ones of options; NULL options =
 * both automatic), runs the Porod, Guinier and structural stages, writes the
 * 48 results in KV_ProcessPorodGuinier's order and fills report.
 * @param q, intensity, error n points (q ascending, error > 0), only read;
 *                 points that are not finite or have error <= 0 take no
 *                 part in choosing the windows (the stages still see them)
 * @param options  NULL or the fixed windows, bounds and least window;
 *                 reserved fields are ignored, negative or not-a-number
 *                 values mean automatic
 * @param results  48 floats, all written: the stages' results, errors as
 *                 the stages propagate them (the report's rgErr and i0Err
 *                 are the headline errors); RG and RGErr the missing value
 *                 without an Rg (Rg^2 <= 0 or no window)
 * @param report   filled in full: windows (count, first and last index,
 *                 guinierWhy), qmin*Rg and qmax*Rg with the stage's Rg, free
 *                 Porod exponent, spreads, bias, headline errors, flags, the
 *                 three stage statuses. Rg and I0 spreads are the standard
 *                 deviation of the straight-line Guinier fits of the
 *                 windows that end 2 points earlier .. 2 points later
 *                 (those with 3 points or more).
 * Returns 0, or -1 when n < 1 or a pointer is NULL (results are then the
 * missing value where results is not NULL, and a non-NULL report has the
 * flag KV_ANALYSIS_TOO_FEW_POINTS or KV_ANALYSIS_FIT_FAILED and no windows).
 * Prints what the stages print (engine messages) but no texts of its own.
 * Reentrant: every stage run drives a fitting-engine context of its own, so
 * calls may run at the same time on any threads (each with its own results
 * and report; input arrays may be shared, as they are only read), and a fit
 * that the host drives through SASFIT2mrqmin is left as it is.
 */
TAVRIX_API int KV_AnalyseCurve(const float *q, const float *intensity, const float *error, int n,
                               const KV_AnalysisOptions *options, float *results, KV_AnalysisReport *report);

/* ==== Curve reader C interface ==== */

/*
 * One reader for the curve files of the field, working on bytes the caller
 * has read (the library opens no file): plain text (blank, comma or
 * semicolon separated columns q, I, sigma and more), the PDH text format and
 * CanSAS 1D XML. HDF5 files (NXcanSAS) are read by the caller (the tools
 * through libhdf5, the Python package through h5py), whose columns go
 * through KV_CurveFromColumns and so obey the same rules.
 *
 * Rules, for every format:
 *  - rows whose q is not above 0, whose q, I or sigma is not finite (also
 *    after rounding to single precision), or whose sigma is not above 0 are
 *    skipped and counted, never used;
 *  - q never decreases from kept row to kept row, or the curve is refused
 *    as not sorted by q (KV_CURVE_Q_NOT_INCREASING, with the line); a
 *    repeated q, as merged measurements have, is kept;
 *  - the curve comes back in inverse angstroms: q stated in the file (the
 *    unit attribute of CanSAS XML and NXcanSAS, the X column of a PDH file's
 *    fileinfo footer, a text file's column heading) wins; otherwise
 *    options->qUnit says what the numbers are (inverse angstroms by
 *    default); inverse nanometres are divided by 10;
 *  - a sigma column without a single value above 0 (model curves written
 *    with sigma 0) counts as no sigma column;
 *  - without a sigma column the errors are estimated and the report says so
 *    (KV_CURVE_SIGMA_ESTIMATED): sigma_i is the rms residual of a
 *    least-squares parabola in q through the 9 kept points nearest to point
 *    i (the scatter of I about a smooth local fit), at least 0.1 % of |I_i|
 *    (so that a noise-free model curve keeps usable weights) and at least
 *    1e-30. It is an estimate of the scatter, not a counting error.
 * Text: lines end in LF, CR LF or CR and are at most 1 MiB; fields are
 * separated by runs of blanks, commas and semicolons (the decimal mark is
 * the point); numbers take Fortran exponents (1.5D-03) and the non-finite
 * spellings nan, inf and 1.#IND / 1.#INF / 1.#QNAN, which make the row a
 * skipped one. The data block is the longest run of lines that hold only
 * numbers, two or more of them and as many on each line (blank lines and
 * lines opening with '#' inside it are passed over); every other non-blank
 * line before it is a header line, after it a footer line, both counted;
 * but where another run of 3 or more lines with as many numbers is left
 * outside the block, the line between them is taken for damage in the data
 * and the curve refused there (KV_CURVE_BLOCK_INTERRUPTED).
 * Columns beyond the third are ignored and counted. Two columns are q and
 * I, without sigma.
 * The non-blank line just above the data block, when it holds no number and
 * no more names than the block has columns, is its column heading (a
 * leading '#' is passed over). Its first name gives the first column:
 * q with a unit attached ("q(1/nm)", "Q [1/A]", "q (nm^-1)", "q_nm^-1",
 * "Q(A-1)", "q/nm^-1") sets the unit (one in brackets that is neither 1/A
 * nor 1/nm is KV_CURVE_BAD_Q_UNIT); a name of another abscissa (2th, 2theta,
 * tth, theta, chi, r, radius, with any unit, as in "2th_deg" or "r_mm")
 * refuses the file at that line (KV_CURVE_NOT_Q); anything else says
 * nothing. Text that looks like 2-D data is refused (KV_CURVE_TWO_DIMENSIONAL,
 * at the data's first line or the header line that says so): a header line
 * naming both Qx and Qy, a heading whose first name is Qx or Qy, or a block
 * of 3 or more columns whose first two columns are both below 0 on at least
 * a tenth of the rows each (the coordinates of a detector plane about its
 * beam centre; q of a 1-D curve is never below 0).
 * PDH: a title line, a keyword line, 8 integers (the first the number of
 * points), two lines of 5 numbers, then the points (q, I, sigma), then an
 * optional XML footer; q is in the unit of its X column when the footer
 * states one, otherwise in options->qUnit.
 * CanSAS XML: every SASdata element is a data set (in document order); its
 * name is its name attribute, else its SASentry's name attribute, else the
 * SASentry's Title. Each Idata element is a row: Q (with its unit
 * attribute), I, Idev (sigma); other children are counted as extra columns.
 * Namespace prefixes are ignored; comments, processing instructions, CDATA
 * and DOCTYPE are skipped.
 */
#define KV_CURVE_OK 0
#define KV_CURVE_BAD_ARGUMENT (-1)     /* a NULL pointer, an unknown option value */
#define KV_CURVE_NO_DATA (-2)          /* no data block, or every row skipped */
#define KV_CURVE_LINE_TOO_LONG (-3)    /* a line of more than 1 MiB */
#define KV_CURVE_Q_NOT_INCREASING (-4) /* a kept row whose q is below the one before */
#define KV_CURVE_TOO_MANY_POINTS (-5)  /* more than 10 million kept rows */
#define KV_CURVE_BAD_PDH (-6)          /* a PDH file shorter than its point count, or a damaged point */
#define KV_CURVE_BAD_XML (-7)          /* unterminated markup, a damaged number in Q, I or Idev */
#define KV_CURVE_NO_DATASET (-8)       /* no data set of the name or index asked for */
#define KV_CURVE_BAD_Q_UNIT (-9)       /* the file states a q unit that is neither 1/A nor 1/nm */
#define KV_CURVE_OUT_OF_MEMORY (-10)
#define KV_CURVE_BLOCK_INTERRUPTED (-11) /* a line that is no data row between two runs of 3 or more rows alike */
#define KV_CURVE_TWO_DIMENSIONAL (-12)   /* text that looks like 2-D data (qx, qy, I, ...), not a 1-D curve */
#define KV_CURVE_NOT_Q (-13)             /* text whose column heading names another abscissa than q (2theta, r, chi) */

#define KV_CURVE_FORMAT_AUTO 0 /* options: decided from the bytes (XML, PDH, else text) */
#define KV_CURVE_FORMAT_TEXT 1
#define KV_CURVE_FORMAT_PDH 2
#define KV_CURVE_FORMAT_CANSAS_XML 3
#define KV_CURVE_FORMAT_NXCANSAS 4 /* reported by the callers of KV_CurveFromColumns that read HDF5 */

#define KV_Q_UNIT_DEFAULT 0        /* options: inverse angstroms */
#define KV_Q_UNIT_PER_ANGSTROM 1
#define KV_Q_UNIT_PER_NANOMETRE 2

#define KV_CURVE_SIGMA_ESTIMATED 0x1u  /* the input had no sigma: estimated as described above */
#define KV_CURVE_Q_UNIT_FROM_FILE 0x2u /* the file stated the q unit */
#define KV_CURVE_Q_CONVERTED 0x4u      /* q was in inverse nanometres and is divided by 10 */

typedef struct KV_CurveReadOptions {
    int32_t format;          /* KV_CURVE_FORMAT_AUTO, _TEXT, _PDH or _CANSAS_XML */
    int32_t qUnit;           /* KV_Q_UNIT_*: the unit of q where the file states none */
    int32_t dataSetIndex;    /* which data set, from 0 (used when dataSetName is NULL) */
    int32_t reserved0;       /* set to 0 */
    const char *dataSetName; /* NULL, or the data set of this name (zero-terminated) */
    int32_t reserved[4];     /* set to 0 */
} KV_CurveReadOptions;

/** A curve in inverse angstroms, its three arrays allocated by the library. */
typedef struct KV_Curve {
    float *q;          /* never decreasing, > 0, 1/A */
    float *intensity;  /* finite */
    float *sigma;      /* finite, > 0 (estimated when the report says so) */
    int32_t points;
    int32_t reserved;
} KV_Curve;

typedef struct KV_CurveReadReport {
    int32_t status;          /* the call's result */
    int32_t format;          /* KV_CURVE_FORMAT_* read */
    int64_t line;            /* refusals: the line (1-based; the row for KV_CurveFromColumns); else 0 */
    uint32_t flags;          /* KV_CURVE_SIGMA_ESTIMATED, _Q_UNIT_FROM_FILE, _Q_CONVERTED */
    int32_t qUnit;           /* unit of q in the input: KV_Q_UNIT_PER_ANGSTROM or _PER_NANOMETRE */
    int32_t columns;         /* columns of the data block (text); 2 or 3 plus extras otherwise */
    int32_t extraColumns;    /* columns (or XML elements) beyond q, I, sigma, ignored */
    int64_t headerLines;     /* non-blank lines before the data block, skipped */
    int64_t footerLines;     /* non-blank lines after it, skipped */
    int64_t commentLines;    /* '#' lines inside the data block, skipped */
    int64_t rowsRead;        /* rows of the data block (or data set) */
    int64_t skippedQ;        /* rows skipped for q <= 0 */
    int64_t skippedNonFinite;/* rows skipped for a value that is not finite (or missing) */
    int64_t skippedSigma;    /* rows skipped for sigma <= 0 */
    int64_t firstLine, lastLine; /* lines of the first and last kept row */
    int32_t dataSetCount;    /* data sets in the input */
    int32_t dataSetIndex;    /* the one read */
    char dataSetName[128];   /* its name ("" if none), zero-terminated, cut to 127 bytes */
    int32_t reserved[8];
} KV_CurveReadReport;

/**
 * Reads a curve from `length` bytes at `text` (not zero-terminated; only
 * read) by the rules above.
 * @param options NULL for the defaults (automatic format, q in 1/A where the
 *                file states no unit, the first data set)
 * @param curve   filled on success with arrays allocated by the library,
 *                which the caller releases with KV_FreeCurve; zeroed on
 *                failure (nothing to release)
 * @param report  NULL, or filled in full (on failure: status and line, and
 *                the counts up to the refusal)
 * Returns KV_CURVE_OK or a negative KV_CURVE_* status. Keeps no state:
 * calls may run at the same time on any threads. Never reads past `length`.
 */
TAVRIX_API int32_t KV_ReadCurve(const char *text, size_t length, const KV_CurveReadOptions *options,
                                KV_Curve *curve, KV_CurveReadReport *report);

/**
 * The same rules over columns the caller has read (an HDF5 data set, say):
 * `n` values each of q, intensity and, unless sigma is NULL (then it is
 * estimated), sigma, all only read. qUnit is the unit the file states
 * (KV_Q_UNIT_PER_ANGSTROM or _PER_NANOMETRE, setting
 * KV_CURVE_Q_UNIT_FROM_FILE) or KV_Q_UNIT_DEFAULT when it states none
 * (options->qUnit then applies). Refusals give the 1-based row as the line.
 * Same results, ownership and thread safety as KV_ReadCurve.
 */
TAVRIX_API int32_t KV_CurveFromColumns(const double *q, const double *intensity, const double *sigma, int64_t n,
                                       int32_t qUnit, const KV_CurveReadOptions *options, KV_Curve *curve,
                                       KV_CurveReadReport *report);

/**
 * The q unit of a unit text as files write it ("1/A", "A^-1", "1/nm",
 * "n_m^-1", "1/angstrom", ...; spaces, '_', '^' and braces ignored, case
 * too): KV_Q_UNIT_PER_ANGSTROM or _PER_NANOMETRE; KV_Q_UNIT_DEFAULT for
 * NULL, "" or "none" (no unit stated); -1 for any other unit. Thread safe.
 */
TAVRIX_API int32_t KV_CurveQUnit(const char *unitText);

/** Releases the arrays of a curve filled by KV_ReadCurve or KV_CurveFromColumns and zeroes it; NULL is fine. */
TAVRIX_API void KV_FreeCurve(KV_Curve *curve);

/** Text of a KV_CURVE_* status (without the line), static storage; "unknown status" otherwise. Thread safe. */
TAVRIX_API const char *KV_CurveReadStatusText(int32_t status);

/* (end of curve reader) */

/* ==== Radial integration C interface ==== */
/*
 * Azimuthal (radial) integration of detector frames into curves I(radial)
 * or into cakes I(azimuth, radial), without pixel splitting: a pixel goes
 * whole into the bin in which its centre lies.
 *
 * A plan is made once per geometry and binning (KV_CreateIntegrationPlan):
 * it holds a bin index and a normalisation (solid angle x polarization) for
 * every pixel, and the per-bin sums of normalisation and pixel counts over
 * the pixels it keeps. A plan is read-only once made: any number of threads
 * may apply one plan to separate frames at the same time (KV_Integrate),
 * each getting the results a serial call gives, bit for bit (the plan's
 * only changing part is a cache of work arrays, taken and handed back
 * under a lock).
 *
 * Geometry (as a PONI calibration file states it, SI units): the centre of
 * pixel (i, j), i along dim1 (rows, slow axis) and j along dim2 (columns,
 * fast axis), lies at p1 = (i + 0.5) pixelSize1 - poni1 and
 * p2 = (j + 0.5) pixelSize2 - poni2 from the point of normal incidence; with
 * L = distance, c_k = cos(rot_k), s_k = sin(rot_k), the laboratory
 * coordinates of the pixel are
 *   t1 = p1 c2 c3 + p2 (c3 s1 s2 - c1 s3) - L (c1 c3 s2 + s1 s3)
 *   t2 = p1 c2 s3 + p2 (c1 c3 + s1 s2 s3) - L (c1 s2 s3 - c3 s1)
 *   t3 = p1 s2 - p2 c2 s1 + L c1 c2
 * and 2theta = atan2(sqrt(t1^2 + t2^2), t3), chi = atan2(t1, t2) in
 * (-180, 180] degrees, q = 4 pi sin(2theta / 2) / wavelength,
 * r = sqrt(t1^2 + t2^2).
 * Solid angle (relative to the point of normal incidence):
 * (L / sqrt(L^2 + p1^2 + p2^2))^3. Polarization with factor f:
 * (1 + cos^2 2theta - f cos(2 chi) sin^2 2theta) / 2.
 *
 * Bins: radialBins uniform bins over [radialMin, radialMax] of the plan's
 * unit and azimuthalBins uniform bins over [azimuthMin, azimuthMax] degrees;
 * a bin holds its lower edge, and the last bin its upper edge as well
 * (a pixel exactly at the maximum goes into the last bin). Pixels outside
 * the ranges take no part. Without a radial range the plan takes the
 * smallest and largest position of the pixels it keeps (unmasked, inside
 * the azimuthal range); without an azimuthal range the full circle
 * [-180, 180]. Bin centres are min + (k + 0.5) (max - min) / bins.
 *
 * Per bin: I = sum of signal / sum of normalisation; count = the pixels of
 * the bin that took part. Excluded from every sum: masked pixels, pixels
 * outside the ranges, negative values of int32 frames (the detector's gap
 * and bad-pixel flags) and values of float32 frames that are not finite.
 * Error models (sigma = sqrt(sum of variance) / sum of normalisation):
 *  - KV_ERRORS_POISSON: the variance of a pixel is max(1, signal);
 *  - KV_ERRORS_AZIMUTHAL: the scatter of the pixels about the bin's mean,
 *    sum over the bin of (signal - I n)^2 / n, n the pixel's normalisation;
 *  - KV_ERRORS_NONE: sigma and sumVariance are filled with NaN.
 * An empty bin (count 0) has NaN intensity and sigma and zero sums.
 * All sums are accumulated in double precision; those of integer frames
 * in 64-bit integers first, so that they are exact up to 2^53 counts per
 * bin. Normalisations are held in fixed point (steps of 2^-31) and summed
 * exactly.
 */
enum { KV_RADIAL_Q_A = 0, KV_RADIAL_Q_NM = 1, KV_RADIAL_2TH_DEG = 2, KV_RADIAL_R_MM = 3 }; /* radial units: q in 1/Angstrom, q in 1/nm, 2theta in degrees, r in mm */
enum { KV_ERRORS_NONE = 0, KV_ERRORS_POISSON = 1, KV_ERRORS_AZIMUTHAL = 2 };             /* sigma models */
enum { KV_PIXELS_INT32 = 0, KV_PIXELS_UINT32 = 1, KV_PIXELS_UINT16 = 2, KV_PIXELS_FLOAT32 = 3 }; /* frame pixel types */

/* Statuses of the radial integration (0 = success); KV_IntegrationStatusText names them. */
#define KV_INTEGRATION_OK               0
#define KV_INTEGRATION_NULL_ARGUMENT   -1  /* a required pointer is NULL */
#define KV_INTEGRATION_BAD_SHAPE       -2  /* rows or columns 0, or more than 2^28 pixels */
#define KV_INTEGRATION_BAD_GEOMETRY    -3  /* a geometry value not finite, pixel size or wavelength <= 0, distance <= 0 */
#define KV_INTEGRATION_BAD_BINS        -4  /* radialBins 0, or more than 2^24 bins in all */
#define KV_INTEGRATION_BAD_UNIT        -5  /* unit not one of KV_RADIAL_* */
#define KV_INTEGRATION_BAD_RANGE       -6  /* a range bound not finite */
#define KV_INTEGRATION_BAD_CORRECTION  -7  /* polarization factor outside [-1, 1] */
#define KV_INTEGRATION_BAD_ERROR_MODEL -8  /* errorModel not one of KV_ERRORS_* */
#define KV_INTEGRATION_NO_PIXELS       -9  /* no pixel left to take the range from (all masked or outside the azimuthal range) */
#define KV_INTEGRATION_NO_MEMORY       -10 /* the plan or the accumulators could not be allocated */
#define KV_INTEGRATION_BAD_PIXEL_TYPE  -11 /* pixelType not one of KV_PIXELS_* */

/** Detector geometry, as a PONI calibration file states it (SI units). */
typedef struct KV_IntegrationGeometry {
    uint32_t rows, columns;        /* frame shape: rows (slow axis, dim1) x columns (fast axis, dim2) */
    double pixelSize1, pixelSize2; /* m, along dim1 and dim2 */
    double distance, poni1, poni2; /* m: sample to point of normal incidence; that point along dim1 and dim2 */
    double rot1, rot2, rot3;       /* rad */
    double wavelength;             /* m */
} KV_IntegrationGeometry;

/** Binning, mask and corrections of a plan. */
typedef struct KV_IntegrationSetup {
    uint32_t radialBins, azimuthalBins; /* azimuthalBins 0 or 1: a 1-D curve */
    int32_t unit;                       /* KV_RADIAL_* */
    double radialMin, radialMax;        /* in `unit`; min >= max: the range of the pixels kept */
    double azimuthMin, azimuthMax;      /* degrees, chi in (-180, 180]; min >= max: the full circle */
    int32_t solidAngle;                 /* nonzero: solid-angle correction in the normalisation */
    double polarization;                /* polarization factor in [-1, 1]; NaN: no correction */
    const uint8_t *mask;                /* rows * columns, nonzero = excluded; NULL = none; read only while the plan is made */
    int32_t errorModel;                 /* KV_ERRORS_* */
} KV_IntegrationSetup;

/** An integration plan: opaque, read-only once made. */
typedef struct KV_IntegrationPlan KV_IntegrationPlan;

/**
 * Per-bin results of KV_Integrate: caller-owned arrays of
 * radialBins * max(1, azimuthalBins) elements each, azimuth-major (element
 * a * radialBins + r is azimuthal bin a, radial bin r). Every pointer but
 * intensity may be NULL (that result is not written).
 */
typedef struct KV_IntegrationResult {
    double *intensity;        /* sum of signal / sum of normalisation; NaN for an empty bin */
    double *sigma;            /* by the plan's error model; NaN for an empty bin or KV_ERRORS_NONE */
    double *sumSignal;        /* sum of the signal of the bin's pixels */
    double *sumNormalisation; /* sum of their normalisation */
    double *sumVariance;      /* sum of their variance under the error model; NaN for KV_ERRORS_NONE */
    uint64_t *count;          /* pixels that took part */
} KV_IntegrationResult;

/**
 * Makes a plan for one geometry and setup.
 * @param geometry the detector (only read)
 * @param setup    bins, ranges, unit, corrections, mask, error model (only
 *                 read, the mask included; nothing is kept of them but the
 *                 plan's own copy)
 * @param status   receives KV_INTEGRATION_OK or a negative status; may be NULL
 * @return the plan (free it with KV_FreeIntegrationPlan), or NULL on failure.
 * Holds 6 bytes per pixel (a 16-bit bin index and a 32-bit fixed-point normalisation)
 * while the bins with one trash bin fit 16 bits, 8 bytes per pixel beyond,
 * plus 16 bytes per bin (KV_IntegrationPlanBytes tells). Thread safe.
 */
TAVRIX_API KV_IntegrationPlan *KV_CreateIntegrationPlan(const KV_IntegrationGeometry *geometry,
                                                        const KV_IntegrationSetup *setup, int32_t *status);

/** Frees a plan; NULL is ignored. No thread may be using the plan. */
TAVRIX_API void KV_FreeIntegrationPlan(KV_IntegrationPlan *plan);

/**
 * Bin centres: radialBins values in the plan's unit into `radial`, and
 * max(1, azimuthalBins) values in degrees into `azimuthal` (may be NULL).
 * @return KV_INTEGRATION_OK, or KV_INTEGRATION_NULL_ARGUMENT (plan or radial
 *         NULL; nothing written). Thread safe.
 */
TAVRIX_API int32_t KV_IntegrationBinCentres(const KV_IntegrationPlan *plan, double *radial, double *azimuthal);

/**
 * Per-pixel positions, for comparing the geometry with another program:
 * rows * columns values each, in pixel order, of the radial position in the
 * plan's unit and of chi in degrees ((-180, 180]). Either pointer may be
 * NULL (not written). Computed from the geometry on each call.
 * @return KV_INTEGRATION_OK or KV_INTEGRATION_NULL_ARGUMENT (plan NULL). Thread safe.
 */
TAVRIX_API int32_t KV_IntegrationPixelPositions(const KV_IntegrationPlan *plan, double *radial, double *azimuth);

/**
 * Per-pixel normalisation as the plan holds it (solid angle x polarization,
 * 1 where both are off; masked pixels included), rows * columns floats.
 * @return KV_INTEGRATION_OK or KV_INTEGRATION_NULL_ARGUMENT. Thread safe.
 */
TAVRIX_API int32_t KV_IntegrationPixelNormalisation(const KV_IntegrationPlan *plan, float *normalisation);

/**
 * Bytes of memory held by the plan, with the per-bin work arrays it keeps
 * from finished KV_Integrate calls for reuse (one set for each call that
 * ran at the same time as others); 0 for NULL. Thread safe.
 */
TAVRIX_API uint64_t KV_IntegrationPlanBytes(const KV_IntegrationPlan *plan);

/**
 * Integrates one frame with a plan.
 * @param plan      the plan (only read)
 * @param frame     rows * columns pixels of pixelType in row order, aligned
 *                  to the pixel size, only read
 * @param pixelType KV_PIXELS_*
 * @param out       the result arrays (see KV_IntegrationResult); each is
 *                  written in full, or not at all on failure
 * @return KV_INTEGRATION_OK; KV_INTEGRATION_NULL_ARGUMENT (plan, frame, out
 *         or out->intensity NULL), KV_INTEGRATION_BAD_PIXEL_TYPE,
 *         KV_INTEGRATION_NO_MEMORY (the accumulators, 16 to 56 bytes per
 *         bin, are allocated by the first call and then kept by the plan
 *         for the calls after it; calls at the same time each get a set).
 * Thread safe: any number of calls may share one plan.
 */
TAVRIX_API int32_t KV_Integrate(const KV_IntegrationPlan *plan, const void *frame, int32_t pixelType,
                                KV_IntegrationResult *out);

/** Text of a radial-integration status ("" for an unknown one). Static storage; thread safe. */
TAVRIX_API const char *KV_IntegrationStatusText(int32_t status);

/* (end of radial integration) */

/* ==== Bitshuffle and HDF5 filter chunks C interface ==== */

/*
 * The bit transposition of the bitshuffle filter and the chunk layouts of
 * two registered HDF5 filters, byte for byte as the filters write them, so
 * that a host can read and write HDF5 chunks itself (direct chunk reads and
 * writes) and the library's HDF5 plugins share the code.
 *
 * Bit transposition: an array of elementCount elements of elementSize
 * bytes (1, 2, 4 or 8) is cut into blocks of blockElements elements (a
 * multiple of 8); the last block takes the remaining elements rounded down
 * to a multiple of 8, and the fewer than 8 elements after it are copied as
 * they are. A block of n elements becomes 8 * elementSize rows of n / 8
 * bytes: row 8 * b + k holds bit k (0 = least significant) of byte b (in
 * memory order) of every element, element i of the block at bit i % 8 of
 * byte i / 8 of the row. Scalar, SSE2, AVX2, GFNI and AVX-512 (VBMI with
 * GFNI) kernels, chosen once from the CPU, give the same bytes. An array
 * or a decoded chunk of 4 MiB or more is written to dst with streaming
 * (non-temporal) stores, as a large copy is, and is then not left in the
 * caches; the stores are ordered (SFENCE) before the function returns.
 *
 * Bitshuffle-LZ4 chunk (filter 32008 with LZ4): big-endian u64 total bytes
 * (elementCount * elementSize), big-endian u32 block size in bytes
 * (blockElements * elementSize), then per block a big-endian u32 length and
 * the LZ4 block (raw LZ4 block format) of its bit rows, then the trailing
 * elements (elementCount % 8) as they are. The bitshuffle filter without
 * compression writes the bit transposition alone, with no header.
 *
 * LZ4 filter chunk (filter 32004): big-endian u64 total bytes, big-endian
 * u32 block size in bytes (the requested block cut to the chunk's size),
 * then per block a big-endian u32 length and the block's LZ4 data, or the
 * block's bytes as they are (length equal to the block's size) when LZ4
 * does not make it smaller.
 *
 * Every function keeps no state, allocates nothing but, for a chunk whose
 * blocks exceed 64 KiB, one scratch block, and is thread safe on separate
 * buffers. src and dst must not overlap; no alignment is needed. Nothing is
 * read past srcLen and nothing is written past dstCapacity; a decoder
 * checks every length in the chunk before it uses it and refuses a cut,
 * padded or inconsistent chunk with KV_CHUNK_DAMAGED (LZ4 carries no
 * checksum: a flipped byte inside the compressed data that still decodes to
 * the right length goes unnoticed). After a failure dst may hold bytes that
 * are no result.
 */
enum {
    KV_CHUNK_DAMAGED = -1,      /* the chunk is cut, padded, or its sizes or LZ4 data are inconsistent */
    KV_CHUNK_CAPACITY = -2,     /* the destination is too small for the result */
    KV_CHUNK_BAD_ARGUMENT = -3, /* an element size other than 1, 2, 4, 8, a block not a multiple of 8
                                   or too large, a null buffer */
    KV_CHUNK_NO_MEMORY = -4     /* a scratch block larger than 64 KiB could not be allocated */
};

/**
 * Bit-transposes elementCount elements of elementSize bytes in blocks of
 * blockElements elements (see above).
 * @param src           the elements, elementCount * elementSize bytes, only read
 * @param dst           elementCount * elementSize bytes, not overlapping src
 * @param elementSize   1, 2, 4 or 8
 * @param blockElements a multiple of 8; 0 = KV_BitshuffleDefaultBlock(elementSize)
 * @return the bytes written (elementCount * elementSize), or
 *         KV_CHUNK_BAD_ARGUMENT (nothing written)
 */
TAVRIX_API int64_t KV_BitShuffle(const void *src, void *dst, uint64_t elementCount, uint32_t elementSize,
                                 uint32_t blockElements);

/** The inverse of KV_BitShuffle with the same arguments and results. */
TAVRIX_API int64_t KV_BitUnshuffle(const void *src, void *dst, uint64_t elementCount, uint32_t elementSize,
                                   uint32_t blockElements);

/**
 * The filter's default block in elements: 8192 / elementSize (8 KiB
 * blocks); 0 for an element size other than 1, 2, 4 or 8.
 */
TAVRIX_API uint32_t KV_BitshuffleDefaultBlock(uint32_t elementSize);

/**
 * A destination size that always suffices for KV_CompressBitshuffleLZ4 with
 * the same arguments; 0 for arguments it refuses.
 */
TAVRIX_API uint64_t KV_CmpBufSzBitshuffleLZ4(uint64_t elementCount, uint32_t elementSize, uint32_t blockElements);

/**
 * Writes a bitshuffle-LZ4 chunk.
 * @param src           elementCount elements of elementSize bytes, only read
 * @param elementSize   1, 2, 4 or 8
 * @param blockElements a multiple of 8 with blockElements * elementSize at
 *                      most 0x7E000000; 0 = the default block
 * @param dst           the chunk, dstCapacity bytes
 * @return the chunk's bytes, KV_CHUNK_CAPACITY when it does not fit (see
 *         KV_CmpBufSzBitshuffleLZ4), KV_CHUNK_BAD_ARGUMENT or
 *         KV_CHUNK_NO_MEMORY
 */
TAVRIX_API int64_t KV_CompressBitshuffleLZ4(const void *src, uint64_t elementCount, uint32_t elementSize,
                                            uint32_t blockElements, void *dst, uint64_t dstCapacity);

/**
 * Decodes a whole bitshuffle-LZ4 chunk of elementSize-byte elements (the
 * element size is not in the chunk: HDF5 records it in the dataset's type
 * and the filter's parameters).
 * @param src         the chunk, exactly srcLen bytes
 * @param dst         the elements, dstCapacity bytes
 * @param dstCapacity at least the header's total (KV_H5ChunkDecodedSize)
 * @return the bytes decoded (the header's total), or KV_CHUNK_DAMAGED,
 *         KV_CHUNK_CAPACITY (nothing written), KV_CHUNK_BAD_ARGUMENT,
 *         KV_CHUNK_NO_MEMORY
 */
TAVRIX_API int64_t KV_DecompressBitshuffleLZ4(const void *src, uint64_t srcLen, void *dst, uint64_t dstCapacity,
                                              uint32_t elementSize);

/**
 * A destination size that always suffices for KV_CompressH5LZ4: 12 + 4 per
 * block + length (a block never grows); blockSize 0 = the default (1 GiB).
 * 0 for a block above 0x7E000000 bytes.
 */
TAVRIX_API uint64_t KV_CmpBufSzH5LZ4(uint64_t length, uint32_t blockSize);

/**
 * Writes an LZ4 filter chunk of srcLen bytes in blocks of blockSize bytes
 * (0 = the filter's default, 1 GiB; at most 0x7E000000).
 * @return the chunk's bytes, KV_CHUNK_CAPACITY or KV_CHUNK_BAD_ARGUMENT
 */
TAVRIX_API int64_t KV_CompressH5LZ4(const void *src, uint64_t srcLen, uint32_t blockSize, void *dst,
                                    uint64_t dstCapacity);

/**
 * Decodes a whole LZ4 filter chunk of exactly srcLen bytes into dst.
 * @param dstCapacity at least the header's total (KV_H5ChunkDecodedSize)
 * @return the bytes decoded (the header's total), or KV_CHUNK_DAMAGED,
 *         KV_CHUNK_CAPACITY (nothing written) or KV_CHUNK_BAD_ARGUMENT
 */
TAVRIX_API int64_t KV_DecompressH5LZ4(const void *src, uint64_t srcLen, void *dst, uint64_t dstCapacity);

/**
 * The decoded size announced by a bitshuffle-LZ4 or LZ4 filter chunk (both
 * start with a big-endian u64 total), or KV_CHUNK_DAMAGED when srcLen is
 * shorter than the 12-byte header or the total exceeds INT64_MAX. The
 * chunk is not checked further: a caller allocates by this size only after
 * comparing it with the size it expects from the dataset.
 */
TAVRIX_API int64_t KV_H5ChunkDecodedSize(const void *src, uint64_t srcLen);

/* (end of bitshuffle and hdf5 filter chunks) */

/* ==== Reentrant image moments C interface ==== */

/**
 * The six raw moments of one frame, with no state: the same computation,
 * kernel and results bit for bit as ProcMomentsUI32F32 on a work buffer of
 * width x height.
 * @param image      height rows of width unsigned 32-bit counts; row y
 *                   starts at element y * (width + rowSkip); the rowSkip
 *                   elements behind each row are not read
 * @param width      pixels per row
 * @param height     rows
 * @param rowSkip    elements between the end of a row and the start of the
 *                   next
 * @param columnSums width writable 32-bit values the call sums the columns
 *                   in (left holding the frame's column sums), or null:
 *                   the call then takes 4 * width bytes with malloc and
 *                   frees them before it returns
 * @param moments    six floats: M00, M01, M10, M11, M02, M20 as
 *                   ProcMomentsUI32F32 defines them; six zeros for a width
 *                   or height of 0
 * @return 0; -1 when columnSums is null and the call's own sums cannot be
 *         allocated, and then nothing is written
 * Thread safe: calls may run at once on any threads as long as each has its
 * own moments and column sums (the image may be shared, as it is only
 * read). It neither reads nor changes the process-wide work buffer.
 */
TAVRIX_API int32_t KV_ComputeMoments(const uint32_t *image, uint32_t width, uint32_t height, uint32_t rowSkip,
                                     uint32_t *columnSums, float *moments);

/* (end of reentrant image moments) */

/* ==== Workers the library also exports (C linkage) ==== */
/*
 * The workers behind the KV_ entry points of the CBF codec, the byte
 * shuffle and the pixel conversions, exported under their own names for
 * hosts that call them directly. Their contracts are documented here; the
 * entry points above forward to them with the same arguments and results
 * (KV_CompressCBF and KV_DecompressCBF choose one by element size).
 */

/**
 * Encodes 32-bit elements into a CBF byte-offset stream.
 * @param src          elementCount 32-bit elements, only read
 * @param elementCount number of elements
 * @param dst          the stream, dstCapacity bytes
 * @param dstCapacity  size of dst in bytes; 7 * elementCount always suffices
 * @return bytes written; 0 for no elements, and 0 as soon as fewer than 7
 *         bytes remain before an element (even one whose code would take one
 *         byte). Nothing is written past dstCapacity; after a 0 the bytes
 *         written so far stay in dst but are no result.
 */
TAVRIX_API uint32_t encodeCBFuin32(const uint32_t *src, uint32_t elementCount, uint8_t *dst, uint32_t dstCapacity);

/**
 * Encodes 16-bit elements (read as signed numbers) into a CBF byte-offset
 * stream of one- and three-byte codes.
 * @param src          elementCount 16-bit elements, only read
 * @param elementCount number of elements
 * @param dst          the stream, dstCapacity bytes
 * @param dstCapacity  size of dst in bytes; 3 * elementCount always suffices
 * @return bytes written; 0 for no elements, and 0 as soon as fewer than 3
 *         bytes remain before an element. Nothing is written past
 *         dstCapacity.
 */
TAVRIX_API uint32_t encodeCBFuin16(const uint16_t *src, uint32_t elementCount, uint8_t *dst, uint32_t dstCapacity);

/**
 * Decodes a 32-bit CBF byte-offset stream.
 * @param src          the stream, srcLen bytes, only read
 * @param srcLen       stream length in bytes
 * @param dst          room for elementCount 32-bit elements
 * @param elementCount number of elements dst holds
 * @return bytes written to dst (4 per element); 0 when srcLen <= 0.
 *         Decoding stops, with the elements so far kept and counted,
 *         - at the end of the stream;
 *         - before a code that the end of the stream cuts off: nothing at
 *           or past src + srcLen is read, and the short count shows it;
 *         - when dst is full: nothing is written past elementCount elements.
 *         At most 0x3FFFFFFF elements are decoded per call, so the count
 *         always fits the result. A damaged stream decodes into wrong
 *         values without notice.
 */
TAVRIX_API uint32_t decodeCBFuin32(const uint8_t *src, int32_t srcLen, uint32_t *dst, uint32_t elementCount);

/**
 * Decodes a 16-bit CBF byte-offset stream; the running sum is kept modulo
 * 2^16.
 * @param src          the stream, srcLen bytes, only read
 * @param srcLen       stream length in bytes
 * @param dst          room for elementCount 16-bit elements
 * @param elementCount number of elements dst holds
 * @return bytes written to dst (2 per element); 0 when srcLen <= 0. Stops at
 *         the end of the stream, before a code cut off by it (nothing read at
 *         or past src + srcLen), or when dst is full (nothing written past
 *         it), keeping and counting the elements decoded so far.
 */
TAVRIX_API uint32_t decodeCBFuin16(const uint8_t *src, int32_t srcLen, uint16_t *dst, uint32_t elementCount);

/**
 * Shuffles byteCount bytes of elementSize-byte elements.
 * @param src         the elements, byteCount bytes, only read
 * @param dst         byteCount bytes, not overlapping src
 * @param byteCount   bytes in src and dst
 * @param elementSize bytes per element
 * @return 0 in every case. When elementSize is below 2 or the array holds
 *         fewer than two whole elements, nothing is written: dst keeps its
 *         contents (where the filter would leave its buffer as it is).
 *         Otherwise exactly byteCount bytes of dst are written.
 */
TAVRIX_API int32_t H5Z_filter_shuffle(const void *src, void *dst, uint32_t byteCount, uint32_t elementSize);

/**
 * Unpacks a contiguous run of 12-bit pixels to 16-bit values.
 * @param src        pixelCount * 3 / 2 packed bytes, only read; 16-byte aligned
 * @param dst        room for pixelCount 16-bit values; 16-byte aligned
 * @param pixelCount number of pixels, a multiple of 32
 * @return 0; -1 when pixelCount is not a multiple of 32 (tested first, on the
 *         two's-complement value); -2 when src or dst is not 16-byte aligned.
 *         A count <= 0 that passes both tests writes nothing and returns 0.
 */
TAVRIX_API int32_t Convert12b16b(const void *src, void *dst, int32_t pixelCount);

/**
 * Unpacks a frame of 12-bit pixels row by row into a destination with its
 * own row distance: output row r starts at byte r * stride from dst and
 * receives the width pixels of packed row r (source rows follow each other
 * without gaps, width * 3 / 2 bytes each). Only the width * 2 bytes of each
 * output row are written; bytes between rows keep their contents. Rows are
 * written in increasing order, so where rows overlap (stride 0, or a stride
 * shorter than a row) the later row's pixels remain. Any alignment.
 * @param src    rows * width * 3 / 2 packed bytes, only read
 * @param dst    where output row 0 starts; every output row must lie inside
 *               the caller's buffer
 * @param width  pixels per row, a multiple of 8
 * @param rows   number of rows
 * @param stride signed byte distance from one output row start to the next;
 *               negative strides place rows below dst
 * @return 0; -1 when width is not a multiple of 8. rows <= 0, or a width
 *         <= 0 that passes the test, writes nothing and returns 0.
 */
TAVRIX_API int32_t Convert12b16bOfs(const void *src, void *dst, int32_t width, int32_t rows, int32_t stride);

/**
 * The row unpacking for widths that are a multiple of 24: writes exactly
 * what Convert12b16bOfs writes for the same arguments. When src and dst are
 * 16-byte aligned and stride is a multiple of 16 it reads the source as one
 * stream of aligned (streaming) loads across row ends; otherwise it takes
 * the unaligned row path, with the same bytes as result.
 * @param src, dst, rows, stride as for Convert12b16bOfs
 * @param width  pixels per row, a multiple of 24
 * @return 0; -1 when width is not a multiple of 24 (width % 24 != 0,
 *         truncated division). rows <= 0, or a width <= 0 that passes the
 *         test, writes nothing and returns 0.
 */
TAVRIX_API int32_t Convert12b16bOfs2(const void *src, void *dst, int32_t width, int32_t rows, int32_t stride);

/**
 * Unpacks 4-bit pixels to one byte each: destination byte 2k is the low
 * nibble of source byte k, byte 2k + 1 its high nibble (0xA5 gives 0x05 0x0A).
 * @param src        pixelCount / 2 packed bytes, only read; 16-byte aligned
 * @param dst        room for pixelCount bytes; 16-byte aligned
 * @param pixelCount number of pixels, a multiple of 32
 * @return 0; -1 when pixelCount is not a multiple of 32 (tested first); -2
 *         when src or dst is not 16-byte aligned. A count <= 0 that passes
 *         both tests writes nothing and returns 0.
 */
TAVRIX_API int32_t Convert4b8b(const void *src, void *dst, int32_t pixelCount);

/**
 * Splits 32-bit words into four byte planes. Only whole 64-byte blocks are
 * split: with N = 16 * (byteCount / 64) words, destination byte j * N + w is
 * byte j (j = 0 least significant) of word w. Trailing source bytes that do
 * not fill a block are neither read nor copied, and nothing is written past
 * 4 * N bytes. For a multiple of 64 the result equals the byte shuffle with
 * 4-byte elements.
 * @param src       byteCount bytes of 32-bit words, only read; 16-byte aligned
 * @param dst       room for 64 * (byteCount / 64) bytes; 16-byte aligned
 * @param byteCount length of src in bytes
 * @return 0; -1 when src or dst is not 16-byte aligned (the only refusal).
 *         Fewer than 64 bytes, or a negative count, write nothing.
 */
TAVRIX_API int32_t Shuffle32Bit(const void *src, void *dst, int32_t byteCount);

#ifdef __cplusplus
} /* extern "C" */

/* ==== Library frame C++ interface ==== */
namespace LibKorvex {
/**
 * The built-in message callback. Never reads `system`; always returns 0.
 *  - code 1: prints "libKorvex:<text>\n" (the line cut to 4095 characters);
 *  - code 2 (a diagnostic of the library): prints the text unchanged;
 *  - code 32, state 0: prints "<percentage>%: <text>\r" (no line feed);
 *  - code 32, state 1: prints a line break and the line "done.";
 *  - anything else: prints nothing.
 * Thread safe (its buffer is on the stack), though lines may interleave.
 */
TAVRIX_API int DefaultCallback(CNiraSys *system, uint32_t code, uint32_t value, void *data);
} // namespace LibKorvex

/* ==== Detector statistics C++ interface ==== */

/*
 * ROI statistics workers (KV_ProcessRoiStatistics selects among them).
 * Common contract:
 *  - `pixels`: the image of unsigned 32-bit counts; every index in the used
 *    part of `indices` must lie inside it (the image size is not passed, so
 *    this cannot be checked and stays the caller's duty);
 *  - `indices`: indexCount entries; regions are consecutive runs of it,
 *    region r having regionSizes[r] entries; an index may repeat, and every
 *    entry counts once;
 *  - if regionSizes[0] + ... + regionSizes[regionCount-1] > indexCount the
 *    call writes nothing and returns -1; otherwise it returns 0. Nothing in
 *    `indices` past that sum is read;
 *  - an empty region (size 0) gets the quiet NaN 0x7FC00000 in each of its
 *    result slots;
 *  - float arithmetic is single precision, each operation rounded, in the
 *    order stated below; integer sums are exact unsigned 64-bit (wrapping
 *    modulo 2^64);
 *  - no state: thread safe as long as `results` overlaps no other call's
 *    arrays nor the inputs. A long list whose entries are scattered over a
 *    wide part of the image is gathered chunk by chunk through a scratch
 *    block of at most 512 KiB, taken with malloc by the call and freed
 *    before it returns; if it cannot be had the call walks the list in
 *    order instead, with the same results. Where gathering that way is
 *    slower (on huge pages), the call finds so by timing its chunks and
 *    walks them in order. The results never depend on how the list is
 *    walked; only the speed does.
 */

/**
 * Average of each region: float(S) / float(size), with S the exact 64-bit
 * sum of the region's pixel values.
 * @param results regionCount floats, one per region in region order
 */
TAVRIX_API int32_t ProcInt32Avgf32(const uint32_t *pixels, const uint32_t *indices, uint32_t indexCount,
                                   const uint32_t *regionSizes, uint32_t regionCount, float *results);

/**
 * Average of weighted values of each region: acc = 0, then for each entry p
 * in list order acc = acc + float(value) * weights[p] (product rounded,
 * then sum rounded); the result is acc / float(size), divided by the entry
 * count, not by the sum of the weights. The list order is part of the
 * result.
 * @param weights one float per list position (weights[p] belongs to list
 *                position p, not to the pixel it names)
 * @param results regionCount floats
 */
TAVRIX_API int32_t ProcInt32Wgtf32Avgf32(const uint32_t *pixels, const uint32_t *indices, const float *weights,
                                         uint32_t indexCount, const uint32_t *regionSizes, uint32_t regionCount,
                                         float *results);

/**
 * Average and sample standard deviation of each region, from the exact
 * sums S and Q (of the values and of their squares, 64-bit, Q wrapping at
 * 2^64): n = float(size), mean = float(S) / n, k = n / (n - 1),
 * d = float(Q) / n - mean * mean, sd = sqrt(k * d), all in single
 * precision. sd is NaN when k * d is negative or a region has one entry
 * (k is infinite, d normally 0); close-lying large values lose their spread.
 * @param results 2 * regionCount floats: the averages at 0 .. regionCount-1,
 *                the deviation of region r at regionCount + r
 */
TAVRIX_API int32_t ProcInt32AvgStdf32(const uint32_t *pixels, const uint32_t *indices, uint32_t indexCount,
                                      const uint32_t *regionSizes, uint32_t regionCount, float *results);

/*
 * Image moments. One process-wide work buffer (the geometry and per-column
 * sums) lives from AllocMomentsUI32 to FreeMoments; none is held at load.
 * One caller at a time: each of the three claims the work buffer for the
 * length of its call (an atomic flag, never a wait). A call that finds it
 * claimed by another call still running (on another thread, or from the
 * host's callback) returns -2 and reads and writes nothing: overlapping
 * calls are refused, never corrupted. The sequence allocate, compute,
 * release belongs to one caller; a second caller changing the geometry
 * between two calls of the first is not detected. For moments on several
 * threads at once use KV_ComputeMoments, with the same results bit for bit.
 */

/**
 * Makes the work buffer for frames of width x height pixels. With a buffer
 * of that geometry already held nothing changes; otherwise the held buffer
 * (if any) is released and a new one allocated.
 * @return 0; -1 when the allocation fails, and then no buffer is held; -2
 *         while another moments call runs (nothing changes)
 */
TAVRIX_API int32_t AllocMomentsUI32(uint32_t width, uint32_t height);

/**
 * The six raw moments of one frame of the work buffer's geometry.
 * @param image   height rows of width unsigned 32-bit counts; row y starts
 *                at element y * (width + rowSkip); the rowSkip elements
 *                behind each row are not read
 * @param rowSkip elements between the end of a row and the start of the next
 * @param moments six floats: M00, M01, M10, M11, M02, M20, where
 *                C(x) and R(y) are the 32-bit wrapping column and row sums,
 *                M00 = sum C(x), M01 = sum y R(y), M10 = sum x C(x),
 *                M11 = sum (x * y) I(x, y) with x * y a 32-bit product,
 *                M02 = sum y^2 R(y), M20 = sum x^2 C(x); the moments are
 *                64-bit sums (wrapping) rounded to float. A width or
 *                height of 0 gives six zeros.
 * @return 0; -1 without a work buffer (before an allocate or after a
 *         release), -2 while another moments call runs; on a failure
 *         nothing is read or written
 * Leaves the frame's column sums in the work buffer.
 */
TAVRIX_API int32_t ProcMomentsUI32F32(const uint32_t *image, uint32_t rowSkip, float *moments);

/**
 * Releases the work buffer, if one is held; harmless without one.
 * @return 0; -2 while another moments call runs (the buffer stays)
 */
TAVRIX_API int32_t FreeMoments();


/* ==== Object stream file C++ interface ==== */
#include <cstdio>
#include <list>
#include <utility>

/**
 * A sequential file of typed objects, read and written through the C
 * standard I/O streams.
 *
 * Layout (every integer unsigned 32-bit, little-endian): an 8-byte file
 * header {magic, version}, then objects one after another without gaps,
 * alignment or end marker. Each object opens with an 8-byte header
 * {type, size}, where size is the object's total length in bytes, these 8
 * bytes included; a host's header record for a type may continue with fixed
 * fields after those 8 bytes (its length is the `headerLen` passed to
 * WriteObject and ReadObject), and the payload follows up to `size`.
 * Objects and positions are limited to 4 GiB (32-bit fields).
 *
 * While a file is open for reading, the instance keeps an index of the
 * objects it has passed (type and start position). An entry {type, start}
 * is appended when the index is empty or when start is greater than the
 * last entry's position, so each object is held at most once, in file
 * order. Entries come from ReadObjectType without peeking, from a matching
 * ReadObject and from SkipObject; writing never adds any.
 *
 * Lengths given as 64-bit numbers must stay below 2^32: each transfer moves
 * the low 32 bits' worth of bytes, so a longer length fails as a short
 * transfer. Every read fills at most the stated number of bytes of the
 * caller's buffer.
 *
 * A method that needs a mode ('r' or 'w') and finds the instance in
 * another returns -1 and changes nothing.
 *
 * Lifecycle: a new instance is closed (no stream, mode 0, empty index).
 * Open() always closes first; Close() and a short ReadData() close; the
 * destructor closes an open file. Instances cannot be copied (each owns its
 * stream); moving hands the open file to the new instance.
 *
 * Writing is unbuffered: a WriteObject() that returns its size has handed
 * the whole object to the system. One that fails (a full disk) takes out
 * what it wrote of its object, so the file ends after the last whole object
 * and reads back without damage; every later Close() returns -1, since an
 * object was lost (the destructor cannot report it, so a writer closes
 * explicitly). A failed WriteFileHeader or WriteData is not taken out, and
 * Close() reports it as well.
 *
 * Thread safety: an instance belongs to one thread at a time; instances on
 * different files are independent and share nothing.
 */
class TAVRIX_API CFileStreamBase {
public:
    /** The file header as stored: 8 bytes. */
    struct _FileHeader {
        uint32_t magic;
        uint32_t version;
    };

    /**
     * The object header as stored: 8 bytes. A host's header record for an
     * object type begins with these two fields.
     */
    struct _FoBase {
        uint32_t type; /**< object type identifier */
        uint32_t size; /**< total object length in bytes, header included */
    };

    /** One index entry. */
    struct StreamObj {
        uint32_t type;     /**< object type identifier */
        uint32_t position; /**< absolute file offset of the object's first byte */
    };

    // Construction, destruction and moves are defined here, in the host's
    // code: the library exports none of them.
    CFileStreamBase() = default;
    /** Closes a file that is still open, releasing the stream and the index. */
    ~CFileStreamBase() { Close(); }
    CFileStreamBase(const CFileStreamBase &) = delete;
    CFileStreamBase &operator=(const CFileStreamBase &) = delete;
    /** Takes over the other instance's stream, mode and index; the other is left closed. */
    CFileStreamBase(CFileStreamBase &&other) noexcept
        : m_file(other.m_file), m_mode(other.m_mode), m_objList(std::move(other.m_objList)) {
        other.m_file = nullptr;
        other.m_mode = 0;
        other.m_objList.clear();
    }
    /** Closes this instance's file, then takes over the other's as the move constructor does. */
    CFileStreamBase &operator=(CFileStreamBase &&other) noexcept {
        if (this != &other) {
            Close();
            m_file = other.m_file;
            m_mode = other.m_mode;
            m_objList = std::move(other.m_objList);
            other.m_file = nullptr;
            other.m_mode = 0;
            other.m_objList.clear();
        }
        return *this;
    }

    /**
     * Closes any open file (whatever that returns), then opens `path`:
     * mode 'r' for reading, 'w' for writing (creates the file or empties an
     * existing one).
     * @return the opened stream, owned by the instance (do not fclose it);
     *         null for another mode, a null path or a file that cannot be
     *         opened, and the instance is then closed
     */
    FILE *Open(const char *path, char mode);

    /**
     * Closes the stream, empties the index and resets the mode. A host that
     * writes must look at the result: it is the one call that answers for
     * every write since Open, and the close itself may fail too.
     * @return 0; -1 when no stream is open, when a write failed since Open
     *         (an object was lost), or when the final flush or the close
     *         failed; the instance is closed in every case
     */
    int32_t Close();

    /**
     * Writes the 8-byte file header {magic, version} at the current position.
     * Needs mode 'w'.
     * @return 8, or -1 for a short write or the wrong mode
     */
    int32_t WriteFileHeader(uint32_t magic, uint32_t version);

    /**
     * Reads 8 bytes into `*header`. The magic and version are not checked.
     * Needs mode 'r'.
     * @return 8, or -1 when fewer than 8 bytes arrived or the mode is wrong
     */
    int32_t ReadFileHeader(_FileHeader *header);

    /**
     * Writes one object: sets header->type = type and header->size =
     * headerLen + dataLen, writes the first `headerLen` bytes of the
     * caller's record `header`, then `dataLen` bytes from `data` (read only;
     * may be null when dataLen is 0). Needs mode 'w'.
     * @return the object's size; -1 for a short write (what was written of
     *         the object is cut off again: the file and the position end
     *         after the last whole object, and Close() will return -1), for
     *         the wrong mode, and, with nothing written and the record
     *         untouched, for a headerLen below 8 or a total size of 2^32
     *         bytes or more
     */
    int32_t WriteObject(_FoBase *header, uint32_t type, uint64_t headerLen, const void *data,
                        uint64_t dataLen);

    /**
     * Writes `length` raw bytes from `data` at the current position. The
     * file stays readable only while every object's size covers all bytes
     * written for it. Needs mode 'w'.
     * @return the number of bytes written (a short write shows only in the
     *         count), or -1 for the wrong mode
     */
    int32_t WriteData(const void *data, uint64_t length);

    /**
     * Reads the next 8-byte object header into `header`. With `peek` the
     * position moves back to the object's start and the index is untouched;
     * without it the position stays behind the object header and the object
     * is offered to the index. Needs mode 'r'.
     * @return 0; -1 when fewer than 8 bytes arrived (the position stays where
     *         the read ended) or for the wrong mode
     */
    int32_t ReadObjectType(_FoBase &header, bool peek);

    /**
     * Reads `headerLen` bytes (the caller's whole header record, at most that
     * many bytes are written to it) at the start of an object. When the
     * record's type is not `type` the position goes back to the object's
     * start. Otherwise the object is offered to the index, and the position
     * is at the object's data, or, with `peek`, back at its start. Needs
     * mode 'r'.
     * @return 0; -1 for another type or the wrong mode; -2 when no byte or
     *         fewer than headerLen bytes arrived (the position stays where
     *         the read ended)
     */
    int32_t ReadObject(_FoBase *header, uint32_t type, uint64_t headerLen, bool peek);

    /**
     * Reads `length` bytes into `buffer` (at most `length` bytes are
     * written); with `peek` the position moves back over them. Needs mode
     * 'r'.
     * @return the number of bytes read; -1 for the wrong mode, and -1 after
     *         closing the instance (as Close()) when no byte or fewer than
     *         `length` bytes arrived (a length of 0 counts as such)
     */
    int32_t ReadData(void *buffer, uint64_t length, bool peek);

    /**
     * Moves over the object described by `header`, expecting the position at
     * its start (as a peeking ReadObjectType or ReadObject leaves it), and
     * offers the object to the index. A failed move is not reported. Needs
     * mode 'r'.
     * @return 0; -1 for the wrong mode, and -1 with nothing moved or indexed
     *         for a size below 8 (a damaged object that cannot be moved over)
     */
    int32_t SkipObject(const _FoBase &header);

    /**
     * Places the stream at the start of the object with the 0-based ordinal
     * `count` among the objects matching `key` (0 matches every object, any
     * other key the objects of that type). Walks the index first; beyond it
     * scans the file from the current position, peeking at object headers
     * and moving over payloads (which extends the index), counting on from
     * the entries the walk passed. The scan gives the right ordinal when the
     * current position is at the object after the last indexed one, which
     * holds when the file has been read in order. The scan ends at the end of
     * the file and at an object whose size is below 8 (the end of what can be
     * read; the stream is left at that object).
     * @param origin must be 0
     * @return for count >= 0: count when the object was found; otherwise the
     *         number of matching objects counted (at most count, so count
     *         also comes back when exactly count match). A negative count
     *         stops at the first index entry or scanned object and returns
     *         (1 if it matches, else 0) - 1. -1 when origin is not 0. Without
     *         a file open for reading the index is empty and the result 0.
     */
    int32_t SetObjPtr(uint32_t origin, int32_t count, uint32_t key);

    /**
     * @return the number of index entries (key 0) or of entries of type
     *         `key`: the objects visited so far, not those in the file; 0
     *         while writing or closed
     */
    uint32_t GetNumObj(uint32_t key) const;

    /**
     * Moves to the absolute byte `position`. Needs an open stream.
     * @return 0, or -1 when the move fails or no stream is open
     */
    int32_t SetPos(uint64_t position);

    /** @return the current absolute byte position, or -1 (no stream open, or failure) */
    int64_t GetPos() const;

protected:
    FILE *m_file = nullptr;            /**< the open stream, null while closed */
    char m_mode = 0;                   /**< 'r' reading, 'w' writing, 0 closed */
    std::list<StreamObj> m_objList;    /**< the index, in file order */
};

/**
 * The object stream file with this library's file header (magic 0x72786673,
 * stored as the bytes 73 66 78 72, version 1) and the object calls taking the
 * host's type identifiers. Adds no data; the methods below hide the base
 * methods of the same names and forward to them. Same thread rule as the
 * base class.
 */
class TAVRIX_API CSFFileIO : public CFileStreamBase {
public:
    /**
     * The object type identifiers of the host's files; the library names
     * none. 0 cannot be searched for (a key of 0 means any type).
     */
    enum FileObjectID : uint32_t {};

    /** Magic and version that WriteInitialObjects writes. */
    static constexpr uint32_t kMagic = 0x72786673u;
    static constexpr uint32_t kVersion = 1u;

    /**
     * Writes the file header with magic 0x72786673 and version 1 (mode 'w').
     * @return 0 whatever the write did; check GetPos() == 8 to learn whether
     *         it succeeded
     */
    int32_t WriteInitialObjects();

    /** CFileStreamBase::ReadObject with the low 32 bits of `type`. */
    int32_t ReadObject(_FoBase *header, uint64_t type, uint64_t headerLen, bool peek);

    /** CFileStreamBase::SkipObject. */
    int32_t SkipObject(const _FoBase &header);

    /** CFileStreamBase::SetObjPtr with the low 32 bits of `origin`. */
    int32_t SetObjPtr(uint64_t origin, int32_t count, FileObjectID key);

    /** CFileStreamBase::Open. */
    FILE *Open(const char *path, char mode);
};

/* ==== Least-squares fitting C++ interface ==== */
/*
 * Numeric vectors and matrices, the Gauss-Jordan solver, the
 * Levenberg-Marquardt engine and the straight-line fit. All numbers are
 * single precision; indices count from 0.
 *
 * Vectors carry one guard cell before element 0 and one after element n-1;
 * the release functions test them and print "free_ivector() error" (no line
 * end) when a guard was overwritten, then release the block all the same.
 *
 * Threads: every function of this section, the models and the analysis
 * stages below are reentrant and share no state, with one exception:
 * SASFIT2mrqmin keeps the work of a fit in one process-wide context, so only
 * one fit at a time per process may be driven through it. The analysis
 * (ExtraPorod, ExtraGuinier, CalcStructParam, PorodGuinier,
 * KV_ProcessPorodGuinier) never touches that context. Outside these sections
 * the process-wide state is the message-callback global and the moments'
 * work buffer.
 */

/**
 * A scattering model evaluated at one q (see the models below).
 * @param x           the scattering vector value q
 * @param a           paramCount parameters a0, a1, ...
 * @param y           receives the model value
 * @param derivatives receives dy/da[l] at index l for each parameter the
 *                    model differentiates (at most paramCount floats written)
 * @param paramCount  number of values in a
 * @param error       set to true when the model refuses; never set to false
 * @param message     buffer of at least 73 bytes; receives a terminated
 *                    message when the model refuses
 * On refusal neither y nor derivatives is written. Models keep no state.
 */
typedef void (*ModelFunction)(float x, float *a, float *y, float *derivatives, int paramCount, bool *error,
                              char *message);

/**
 * Allocates a float vector of n elements (indices 0..n-1), every element the
 * quiet not-a-number 0x7FC00000, guard cells at -1 and n holding
 * 3735931648.0f (0x4F5EADCB).
 * @return the handle; null when n < 0 or the heap is exhausted (then
 *         "allocation failure in ivector()" is printed, no line end).
 * Release with free_fvector and the same n. Thread safe.
 */
TAVRIX_API float *fvector(int n);

/**
 * Allocates an int vector of n elements (indices 0..n-1), every element 0,
 * guard cells at -1 and n holding 0xDEADCAFE (-559035650).
 * @return the handle; null when n < 0 or the heap is exhausted (then
 *         "allocation failure in ivector()" is printed, no line end).
 * Release with free_ivector and the same n. Thread safe.
 */
TAVRIX_API int *ivector(int n);

/**
 * Allocates a rows x cols float matrix: an array of row handles and one float
 * vector (fvector) of rows*cols elements, row after row, all not-a-number;
 * m[i][j] is row i, column j.
 * @return the handle; null when rows or cols is below 1 or rows*cols does not
 *         fit an int, or when the heap is exhausted ("allocation failure 1
 *         in matrix()" for the row handles, no line end; fvector's own text
 *         for the elements).
 * Release with free_matrix and the same counts. Thread safe.
 */
TAVRIX_API float **matrix(int rows, int cols);

/**
 * Tests the guard cells at -1 and n of a vector made by fvector(n), printing
 * "free_ivector() error" (no line end) once if either was overwritten, and
 * releases the vector. A null handle does nothing. Thread safe.
 */
TAVRIX_API void free_fvector(float *v, int n);

/** The same as free_fvector for a vector made by ivector(n). */
TAVRIX_API void free_ivector(int *v, int n);

/**
 * Releases a matrix made by matrix(rows, cols): its element vector through
 * free_fvector with rows*cols (so a damaged guard is reported), then the row
 * handles. A null handle does nothing. Thread safe.
 */
TAVRIX_API void free_matrix(float **m, int rows, int cols);

/**
 * Gauss-Jordan elimination with full pivoting: inverts the n x n matrix
 * coefficients in place and solves it for the m right-hand-side columns of
 * the n x m matrix rightSides (column j then holds the solution for column j).
 * Of equal pivot candidates the last one visited (later row, then later
 * column) wins; a not-a-number element never qualifies and a not-a-number
 * pivot is not refused.
 * @param context not read
 * @param error   set false on entry, true on failure:
 *                "GAUSSJ: Singular Matrix-1\n" (a column chosen twice),
 *                "GAUSSJ: Singular Matrix-2\n" (a zero pivot), or the
 *                out-of-range line while unscrambling; the matrices are then
 *                partly eliminated. Work vectors are always released.
 * n <= 0 touches nothing; m <= 0 only inverts. Thread safe on separate
 * matrices.
 */
TAVRIX_API void SASFITgaussj(void *context, float **coefficients, int n, float **rightSides, int m, bool *error);

/**
 * Spreads the fitCount x fitCount covariance block in the upper-left corner
 * of the paramCount x paramCount matrix (its upper triangle is read, in the
 * order of lista) over the whole matrix in the parameters' own order; rows
 * and columns of held parameters become 0; the result is symmetric.
 * @param lista paramCount entries: the fitted indices, then the held ones,
 *              each in 0..paramCount-1, with fitCount <= paramCount (the
 *              engine's initialising call guarantees both)
 * context and error are neither read nor written. Cannot fail. Thread safe.
 */
TAVRIX_API void SASFITcovsrt(void *context, float **covariance, int paramCount, int *lista, int fitCount,
                             bool *error);

/**
 * Chi-square, its curvature matrix and gradient of `model` with parameters a
 * over pointCount points (x, y, sigma): weight 1/sigma^2, residual
 * y - f; curvature[j][k] = sum w g[lista[j]] g[lista[k]] and gradient[j] =
 * sum d w g[lista[j]] for j, k < fitCount.
 * @param curvature at least fitCount x fitCount, filled (symmetric)
 * @param gradient  at least fitCount floats
 * @param error     not cleared; when the model sets it, the line
 *                  "SASFITmrqcof: error in function evaluation\n<message>\n"
 *                  is printed and the sums stay partial. Also set when the
 *                  derivatives vector cannot be allocated.
 * context is not read. Thread safe when the model is.
 */
TAVRIX_API void SASFIT2mrqcof(void *context, float *x, float *y, float *sigma, int pointCount, float *a,
                              int paramCount, int *lista, int fitCount, float **curvature, float *gradient,
                              float *chiSquare, ModelFunction model, bool *error);

/**
 * One call of the Levenberg-Marquardt method; the value of *lambda selects it:
 *  - exactly -1: initialise (complete lista with the held indices after the
 *    first fitCount entries, allocate the work vectors, lambda = 0.001,
 *    chi-square of a), then one step;
 *  - below -1: release the work vectors of a fit under way, nothing else;
 *  - exactly 0: finish: covariance holds the covariance matrix of all
 *    parameters in their own order (zero for held ones); a and *chiSquare
 *    unchanged; work vectors released;
 *  - anything else (not-a-number included): one step. A trial with a
 *    chi-square strictly below the accepted one is accepted (a updated,
 *    lambda /10), anything else rejected (*chiSquare set back, lambda x10).
 * @param a          paramCount parameters, updated in place on acceptance
 * @param lista      paramCount ints; the first fitCount name the fitted
 *                   parameters; the rest are written by the initialising call
 * @param covariance paramCount x paramCount work and result matrix
 * @param curvature  at least fitCount x fitCount, curvature of accepted a
 * @param error      the caller passes false; true after any failure:
 *                   "Bad LISTA permutation in MRQMIN-1\n" (an index twice),
 *                   "Bad LISTA permutation in MRQMIN-2\n" (an index outside
 *                   0..paramCount-1, or fitCount outside 1..paramCount),
 *                   the model's or the solver's report; a step or finishing
 *                   call without a fit under way, or with counts other than
 *                   the initialising call's, is refused silently. After a
 *                   failure the engine holds nothing (no releasing call
 *                   needed).
 * One caller at a time: the engine keeps its work vectors and the state of
 * the fit under way in one process-wide context, so one fit runs per
 * process through this function, from its initialising call to its
 * finishing or releasing call, and no two calls may overlap (not thread
 * safe). The library's analyses drive contexts of their own and may run
 * between the calls of such a fit or beside it on other threads without
 * disturbing it. An initialising call while an earlier fit still holds work
 * vectors releases them first. Caller-owned buffers are never released by
 * the engine.
 */
TAVRIX_API void SASFIT2mrqmin(void *context, float *x, float *y, float *sigma, int pointCount, float *a,
                              int paramCount, int *lista, int fitCount, float **covariance, float **curvature,
                              float *chiSquare, ModelFunction model, float *lambda, bool *error);

/**
 * Unweighted straight-line fit y = intercept + slope x of pointCount points,
 * with standard errors scaled by the scatter about the line
 * (sqrt(chiSquare / (n - 2))). goodness is 1. Degenerate data (fewer than
 * three points, all x equal) is not refused: results are then infinite or
 * not-a-number.
 * @param sigma not read
 * @param mwt   must be 0: the weighted fit does not exist; a non-zero value
 *              prints "ERROR fit mwt!!" three times and leaves
 *              not-a-number/infinite results, goodness not written
 * @param error set false; never set true
 * context is not read. Thread safe.
 */
TAVRIX_API void fit(void *context, float *x, float *y, int pointCount, float *sigma, int mwt, float *intercept,
                    float *slope, float *interceptError, float *slopeError, float *chiSquare, float *goodness,
                    bool *error);

/** @return 0.0 (the computer epsilon the line fit would need; always 0). Thread safe. */
TAVRIX_API double sasfit_eps_get_comp();

/* ==== Scattering models C++ interface ==== */
/*
 * Scattering models with the ModelFunction signature (declared with the
 * fitting interface). Each evaluates its value at q = x for the parameters
 * a and writes its parameter derivatives at indices 0, 1, ... . Products of a
 * parameter with q or q^2 are single precision; exponentials, powers,
 * logarithms and divisions are double precision; each output is stored as
 * float. A refusal sets *error, writes a terminated message (at most 72
 * characters) and writes neither y nor derivatives. Not-a-number inputs are
 * never refused. No state; thread safe.
 *
 * Count refusal text: "<Model>: needs two paramater in vector a[] but got %d"
 * (GuinierAlpha's begins "Guinier:"; Porod's says "four").
 */

/** a0 exp(-a1 q^2/3); a0 forward intensity, a1 = Rg^2. Two parameters. */
TAVRIX_API void Guinier(float x, float *a, float *y, float *derivatives, int paramCount, bool *error, char *message);

/** a0 exp(-(a1 q)^2/3); a1 = Rg. Two parameters. */
TAVRIX_API void Guinier2(float x, float *a, float *y, float *derivatives, int paramCount, bool *error,
                         char *message);

/**
 * a0 pi alpha q^-alpha exp(-a1 q^2/(3-alpha)), alpha = a2; alpha exactly 0
 * gives exactly Guinier. Accepts two parameters (alpha taken as 0) or three
 * (alpha = a[2], held: no derivative is written for it). Other counts are
 * refused with the text beginning "Guinier:".
 */
TAVRIX_API void GuinierAlpha(float x, float *a, float *y, float *derivatives, int paramCount, bool *error,
                             char *message);

/** a0 / (1 + a1 q^2); a1 = xi^2. Refused when the denominator is exactly 0. */
TAVRIX_API void OrnsteinZernicke(float x, float *a, float *y, float *derivatives, int paramCount, bool *error,
                                 char *message);

/** a0 / (1 + (a1 q)^2); a1 = xi. Two parameters. */
TAVRIX_API void OrnsteinZernicke2(float x, float *a, float *y, float *derivatives, int paramCount, bool *error,
                                  char *message);

/** a0 / (1 + a1 q^2/3); a1 = Rg^2. Refused when the denominator is exactly 0. */
TAVRIX_API void Zimm(float x, float *a, float *y, float *derivatives, int paramCount, bool *error, char *message);

/** a0 / (1 + (a1 q)^2/3); a1 = Rg. Two parameters. */
TAVRIX_API void Zimm2(float x, float *a, float *y, float *derivatives, int paramCount, bool *error, char *message);

/**
 * a0 2 (exp(-u) + u - 1)/u^2 with u = (a1 q)^2; a1 = Rg. Refused when u is
 * exactly 0 in single precision ("Debye: Rg*Q == 0"), then when a1 is 0.
 */
TAVRIX_API void Debye(float x, float *a, float *y, float *derivatives, int paramCount, bool *error, char *message);

/**
 * a0 + a1 q + a2 q^(a3 - 4): background, linear term, power-law amplitude and
 * the offset of its exponent from -4. Four parameters. Refused for q not
 * greater than 0 ("Porod: Q must be > 0; actual Q-value: %lg").
 */
TAVRIX_API void Porod(float x, float *a, float *y, float *derivatives, int paramCount, bool *error, char *message);

/* ==== Scattering analysis C++ interface ==== */
/*
 * The stages of a Guinier/Porod analysis and their working record. Numbers
 * are single precision (double inside individual formulas), in the caller's
 * units. Errors ("...Err") are one-standard-deviation estimates. The missing
 * value is the quiet not-a-number 0x7FC00000.
 */

/**
 * Working record of one analysis, filled stage by stage: ExtraPorod,
 * ExtraGuinier, CalcStructParam. A plain aggregate of 4-byte fields in this
 * order. PorodGuinier clears it first (every float the missing value,
 * Param[1] = Param[3] = 0, the two counts from its arguments).
 */
struct _extrapolPar {
    float Param[4];        // model parameters: Porod {Bg, linear term, c4, alpha}; Guinier {I0, Rg^2}
    float ParamErr[4];     // their standard errors from the covariance diagonal (0 when not positive)
    int ParamFit[4];       // 1 = fitted, 0 = held
    int GuinierCount;      // in: Guinier points wanted; out: points of non-zero intensity kept
    float GuinierChi2;     // reduced chi-square of the Guinier fit; -1 without degrees of freedom
    float RG;              // radius of gyration sqrt|Rg^2|; -1 until the Guinier stage succeeds
    float RGErr;
    float RG2;             // fitted Rg^2
    float RG2Err;          // scaled by sqrt|GuinierChi2|
    float I0;              // forward intensity; -1 until the Guinier stage succeeds
    float I0Err;           // scaled fit error combined with BgErr
    int PorodCount;        // in: points scanned at the high-q end; out: points fitted
    float PorodChi2;       // reduced chi-square of the Porod fit; -1 without degrees of freedom
    float Alpha;           // exponent offset of the Porod term c4 q^(Alpha-4)
    float Bg;              // constant background
    float BgErr;           // scaled by sqrt|PorodChi2|
    float c4;              // Porod amplitude
    float c4Err;           // scaled by sqrt|PorodChi2|
    float qMin, qMax;      // first and last q of the curve
    float InvGuinier, InvGuinierErr;       // integral of q^2 (I - Bg), 0..qMin, Guinier law
    float iIGuinier, iIGuinierErr;         // integral of q (I - Bg), 0..qMin
    float intIGuinier, intIGuinierErr;     // integral of I, 0..qMin (error-function form)
    float intIData, intIDataErr;           // integral of I - Bg over the data (trapezoid rule)
    float intIPorod, intIPorodErr;         // integral of the Porod term, qMax..infinity
    float intI, intIErr;                   // sum of the three parts
    float InvData, InvDataErr;
    float InvPorod, InvPorodErr;
    float Invariant, InvariantErr;         // integral of q^2 (I - Bg), 0..infinity
    float iIData, iIDataErr;
    float iI, iIErr;                       // integral of q (I - Bg), 0..infinity
    float iIPorod, iIPorodErr;
    float c4ByInv, c4ByInvErr;             // pi c4 / Invariant
    float iIByInv, iIByInvErr;             // pi iI / Invariant
    float intIByInv, intIByInvErr;         // 2 pi intI / Invariant
    float InvByc4, InvByc4Err;             // 4 Invariant / (pi c4)
    float VP, VPErr;                       // Porod volume 2 pi^2 I0 / Invariant
    float RSphere, RSphereErr;             // radius of the sphere of volume |VP|
};

/**
 * Porod stage: fits I = Param[0] + Param[1] q + Param[2] q^(Param[3]-4) to
 * the points of non-zero intensity among the last min(n, PorodCount), with
 * Param[0] (Bg) and Param[2] (c4) adjusted and Param[1], Param[3] held at
 * the values they have on entry (PorodGuinier sets both to 0). First
 * estimate from a straight line through (q^(4-alpha), I q^(4-alpha)), then
 * Levenberg-Marquardt iterations until the damping factor has not fallen
 * three calls in a row (at most 250 calls) or has fallen to exactly 0 (the
 * fit has then converged as far as single precision allows).
 * @param record  reads PorodCount, Param[1], Param[3]; writes Param,
 *                ParamErr, ParamFit, PorodCount (points fitted), PorodChi2
 *                (-1 with 2 or fewer points), Alpha, Bg, BgErr, c4, c4Err
 *                (errors scaled by sqrt|PorodChi2|, unscaled when it is -1)
 * @param q, intensity, error n points, only read; q > 0 and error > 0 on
 *                the fitted points
 * @return 0; -1 the engine failed in its initialising call (or a work vector
 *         could not be allocated); -2 no convergence within 250 calls;
 *         -3 the engine failed in a step; -4 it failed in the finishing
 *         call. On failure the result fields are not written. The engine's
 *         work storage is released on every exit.
 * Reentrant: the fit runs on an engine context of its own (not the one of
 * SASFIT2mrqmin); thread safe on separate records.
 */
TAVRIX_API int ExtraPorod(_extrapolPar &record, float *q, float *intensity, float *error, int n);

/**
 * Guinier stage: fits I = Param[0] exp(-Param[1] q^2 / 3) to the first
 * GuinierCount points of non-zero intensity. First estimate from a straight
 * line through (-q^2/3, ln I) of the positive intensities, then
 * Levenberg-Marquardt iterations as in ExtraPorod.
 * @param record  reads GuinierCount and BgErr; writes Param[0..1], ParamErr,
 *                ParamFit, GuinierCount (points kept, k), GuinierChi2 (-1
 *                when k <= 2), I0, I0Err (scaled fit error and BgErr in
 *                quadrature), RG2, RG2Err (scaled by sqrt|GuinierChi2|),
 *                RG = sqrt|RG2| and RGErr = |RG2Err / (2 sqrt RG2)|
 *                (not-a-number for a negative RG2, 0 when RG2 is 0).
 *                RG and I0 read -1 after any failure.
 * @return 0; -1 the engine failed in its initialising call (or a work vector
 *         could not be allocated); -2 no convergence within 250 calls;
 *         -3 the engine failed in a step; -4 the damping factor reached 0;
 *         -5 the engine failed in the finishing call. The engine's work
 *         storage is released on every exit.
 * Reentrant, as ExtraPorod.
 */
TAVRIX_API int ExtraGuinier(_extrapolPar &record, float *q, float *intensity, float *error, int n);

/**
 * Structural parameters from the record and all n (>= 1) points: the
 * integrals intI (of I), iI (of q I) and Invariant (of q^2 I) in three parts
 * (Guinier law 0..qMin by its series to q^4, trapezoid rule over the data,
 * Porod term qMax..infinity), the constant background subtracted by its
 * exact integral in every part except intIGuinier; the ratios c4ByInv,
 * iIByInv, intIByInv, InvByc4, the Porod volume VP = 2 pi^2 I0 / Invariant
 * and RSphere = (3 |VP| / (4 pi))^(1/3). Errors: the data errors through the
 * trapezoid rule, BgErr/3 times each measured part's q range (qMax - qMin,
 * qMax^2 - qMin^2, qMax^3 - qMin^3), I0Err and RG2Err through the Guinier
 * parts, c4Err through the Porod parts (Alpha < 1 only), in quadrature;
 * relative errors in quadrature for the ratios and VP;
 * RSphereErr = RSphere rel(VP) / 3.
 * Reads I0, I0Err, RG, RG2, RG2Err, Bg, BgErr, c4, c4Err, Alpha; writes qMin
 * to RSphereErr. Allocates nothing.
 * @return 0, or (printed with a line end) -1 "StructParDataFit: EP.RG == 0",
 *         -2 "StructParDataFit: EP.I0 == 0", -3 "...EP.Invariant == 0",
 *         -4 "...EP.c4 == 0", -5 "...EP.iI == 0", -6 "...EP.intI == 0",
 *         -8 "...EP.VP == 0"; the fields after the failing test are not
 *         written. Each test is an exact comparison with 0 (not-a-number
 *         passes).
 * Thread safe on separate records. GSL's process-wide error handler is left
 * alone: the error function is taken in GSL's status-returning form, which
 * never reaches the handler; a failing status would be printed as
 * "<file>:<line> <reason> <status>" (no line end), never aborting.
 */
TAVRIX_API int CalcStructParam(_extrapolPar &record, float *q, float *intensity, float *error, int n);

/**
 * The whole analysis (see KV_ProcessPorodGuinier for the arguments): clears
 * a record, runs ExtraPorod, ExtraGuinier and CalcStructParam in this order
 * (a failed stage prints "error %d <stage>" without a line end and does not
 * stop the later ones; standard output is flushed after each), and copies
 * 48 results:
 *   0 GuinierChi2, 1 I0, 2 I0Err, 3 RG, 4 RGErr, 5 PorodChi2, 6 Bg, 7 BgErr,
 *   8..47 the record fields from c4 to RSphereErr in record order: 8 c4,
 *   9 c4Err, 10 qMin, 11 qMax, 12 InvGuinier, 13 InvGuinierErr, 14 iIGuinier,
 *   15 iIGuinierErr, 16 intIGuinier, 17 intIGuinierErr, 18 intIData,
 *   19 intIDataErr, 20 intIPorod, 21 intIPorodErr, 22 intI, 23 intIErr,
 *   24 InvData, 25 InvDataErr, 26 InvPorod, 27 InvPorodErr, 28 Invariant,
 *   29 InvariantErr, 30 iIData, 31 iIDataErr, 32 iI, 33 iIErr, 34 iIPorod,
 *   35 iIPorodErr, 36 c4ByInv, 37 c4ByInvErr, 38 iIByInv, 39 iIByInvErr,
 *   40 intIByInv, 41 intIByInvErr, 42 InvByc4, 43 InvByc4Err, 44 VP,
 *   45 VPErr, 46 RSphere, 47 RSphereErr.
 * A result that a failed stage did not reach is the missing value; I0 and
 * RG read -1 after a failed Guinier stage.
 * @return 0 always. Reentrant, as KV_ProcessPorodGuinier.
 */
TAVRIX_API int PorodGuinier(int spare1, int porodCount, int spare2, int guinierCount, float *q, float *intensity,
                            float *error, int n, float *result);

#endif /* __cplusplus */

#endif /* LIBTAVRIX_H */
