/*
 * libTavrix: numerical routines for X-ray area-detector frames and
 * small-angle scattering curves.
 *
 * This is the library's one public header. The part a C host sees comes
 * first: the KV_ entry points, the message callback and the C-linkage
 * workers. The C++ parts (the statistics, fitting and analysis workers and
 * the object-stream classes) follow behind __cplusplus.
 *
 * General contract, unless a function says otherwise:
 *  - every buffer belongs to the caller; nothing is written past a stated
 *    capacity, and nothing is read past a stated length;
 *  - functions keep no state between calls and may run concurrently on
 *    separate buffers; the exceptions (the callback global, the moments
 *    work buffer, the fitting engine) say so;
 *  - failures are results (a negative status or a zero byte count); nothing
 *    throws across the boundary and nothing aborts the host.
 */
#ifndef LIBTAVRIX_H
#define LIBTAVRIX_H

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

/* ==== BEGIN Library frame C interface ==== */

/**
 * Host message callback.
 * @param system opaque host pointer, passed through untouched
 * @param code   message code: 1 = text message, 32 = progress
 * @param value  code 32: low 16 bits state (0 running, 1 finished),
 *               high 16 bits percentage; not read for code 1
 * @param data   zero-terminated text
 * @return a host-defined value; nothing in the library reads it
 */
typedef int (*MessageCallback)(CNiraSys *system, uint32_t code, uint32_t value, void *data);

/**
 * The current host message callback. Holds the built-in callback from load
 * until the first KV_SetCallback. A plain, unguarded variable: install the
 * callback before other threads read it. Nothing inside the library calls it.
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
 * stored unchanged. Not thread safe (see _sFuncCB).
 * @return the callback held before
 */
TAVRIX_API MessageCallback KV_SetCallback(MessageCallback callback);

/** @return the built-in callback (LibKorvex::DefaultCallback), whatever _sFuncCB holds. */
TAVRIX_API MessageCallback KV_GetDefaultCallback(void);

/* ==== END Library frame C interface ==== */

/* ==== BEGIN Block codecs C interface ==== */
/* ==== END Block codecs C interface ==== */

/* ==== BEGIN Zero-run packer C interface ==== */
/* ==== END Zero-run packer C interface ==== */

/* ==== BEGIN CBF codec C interface ==== */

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

/* ==== END CBF codec C interface ==== */

/* ==== BEGIN Byte shuffle C interface ==== */
/* ==== END Byte shuffle C interface ==== */

/* ==== BEGIN Pixel conversion C interface ==== */
/* ==== END Pixel conversion C interface ==== */

/* ==== BEGIN Detector statistics C interface ==== */
/* ==== END Detector statistics C interface ==== */

/* ==== BEGIN Scattering analysis C interface ==== */
/* ==== END Scattering analysis C interface ==== */

#ifdef __cplusplus
} /* extern "C" */

/* ==== BEGIN Library frame C++ interface ==== */
namespace LibKorvex {
/**
 * The built-in message callback. Never reads `system`; always returns 0.
 *  - code 1: prints "libKorvex:<text>\n" (the line cut to 4095 characters);
 *  - code 32, state 0: prints "<percentage>%: <text>\r" (no line feed);
 *  - code 32, state 1: prints a line break and the line "done.";
 *  - anything else: prints nothing.
 * Thread safe (its buffer is on the stack), though lines may interleave.
 */
TAVRIX_API int DefaultCallback(CNiraSys *system, uint32_t code, uint32_t value, void *data);
} // namespace LibKorvex
/* ==== END Library frame C++ interface ==== */

/* ==== BEGIN Detector statistics C++ interface ==== */
/* ==== END Detector statistics C++ interface ==== */

/* ==== BEGIN Object stream file C++ interface ==== */
#include <cstdio>
#include <list>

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
 * stream).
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

    CFileStreamBase() = default;
    /** Closes a file that is still open, releasing the stream and the index. */
    ~CFileStreamBase() { Close(); }
    CFileStreamBase(const CFileStreamBase &) = delete;
    CFileStreamBase &operator=(const CFileStreamBase &) = delete;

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
     * Closes the stream, empties the index and resets the mode.
     * @return 0, or -1 when no stream is open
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
     * @return the object's size; -1 for a short write (the file may then hold
     *         part of the object), for the wrong mode, and, with nothing
     *         written and the record untouched, for a headerLen below 8 or
     *         a total size of 2^32 bytes or more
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
/* ==== END Object stream file C++ interface ==== */

/* ==== BEGIN Least-squares fitting C++ interface ==== */
/*
 * Numeric vectors and matrices, the Gauss-Jordan solver, the
 * Levenberg-Marquardt engine and the straight-line fit. All numbers are
 * single precision; indices count from 0.
 *
 * Vectors carry one guard cell before element 0 and one after element n-1;
 * the release functions test them and print "free_ivector() error" (no line
 * end) when a guard was overwritten, then release the block all the same.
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
 * @param lista paramCount entries: the fitted indices, then the held ones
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
 *                   the model's or the solver's report. After a failure the
 *                   engine holds nothing (no releasing call needed).
 * The engine keeps its work vectors in process-wide statics: one fit at a
 * time per process, not thread safe. An initialising call while an earlier
 * fit still holds work vectors releases them first. Caller-owned buffers are
 * never released by the engine.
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
/* ==== END Least-squares fitting C++ interface ==== */

/* ==== BEGIN Scattering models C++ interface ==== */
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
 * Count refusal text: "<Model>: needs two paramater in vector a[] but got %d".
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
/* ==== END Scattering models C++ interface ==== */

/* ==== BEGIN Scattering analysis C++ interface ==== */
/* ==== END Scattering analysis C++ interface ==== */

#endif /* __cplusplus */

#endif /* LIBTAVRIX_H */
