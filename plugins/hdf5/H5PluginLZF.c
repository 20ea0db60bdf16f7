/* HDF5 filter plugin for the LZF filter (ID 32000), over the library's LZF
 * calls (KV_CompressLZF / KV_DecompressLZF).
 *
 * Parameters as the filter records them: 0 the filter's version (4), 1
 * the LZF version (0x0105), 2 the chunk's size in bytes (set when the
 * dataset is made; the decoder's output size). A chunk that LZF does not
 * shrink makes the filter fail, so that HDF5 stores it unfiltered (the
 * filter is optional). */
#include <H5PLextern.h>
#include <errno.h>
#include <hdf5.h>
#include <libTavrix.h>

#include "PluginBuffers.h"

#define TAVRIX_FILTER_LZF 32000
#define TAVRIX_LZF_FILTER_VERSION 4
#define TAVRIX_LZF_VERSION 0x0105

/* Records the version numbers and the chunk's size in bytes. */
static herr_t lzfSetLocal(hid_t dcpl, hid_t type, hid_t space) {
    (void)space;
    unsigned flags = 0, cd[3] = {0, 0, 0};
    size_t count = 3;
    if (H5Pget_filter_by_id2(dcpl, TAVRIX_FILTER_LZF, &flags, &count, cd, 0, NULL, NULL) < 0) return -1;
    hsize_t dims[32];
    const int rank = H5Pget_chunk(dcpl, 32, dims);
    if (rank <= 0) return -1;
    uint64_t bytes = H5Tget_size(type);
    for (int i = 0; i < rank; ++i) bytes *= dims[i];
    cd[0] = TAVRIX_LZF_FILTER_VERSION;
    cd[1] = TAVRIX_LZF_VERSION;
    cd[2] = bytes <= TAVRIX_PLUGIN_MAX_CHUNK ? (unsigned)bytes : 0;
    return H5Pmodify_filter(dcpl, TAVRIX_FILTER_LZF, flags, 3, cd);
}

static size_t lzfFilter(unsigned flags, size_t cdCount, const unsigned cd[], size_t nbytes, size_t *bufSize,
                        void **buf) {
    if (nbytes > TAVRIX_PLUGIN_MAX_CHUNK) return 0;
    if (flags & H5Z_FLAG_REVERSE) {
        /* Without a recorded chunk size the output grows until it fits. */
        uint64_t capacity = cdCount > 2 && cd[2] > 0 ? cd[2] : 4 * (uint64_t)nbytes + 64;
        for (;;) {
            void *out = tavrixPluginBuffer(capacity);
            if (out == NULL) return 0;
            errno = 0;
            const uint32_t got = KV_DecompressLZF(*buf, (uint32_t)nbytes, out, (uint32_t)capacity);
            if (got > 0) return tavrixPluginHandBack(got, out, capacity, bufSize, buf);
            H5free_memory(out);
            if (errno != E2BIG || (cdCount > 2 && cd[2] > 0) || capacity >= TAVRIX_PLUGIN_MAX_CHUNK) return 0;
            capacity = 2 * capacity < TAVRIX_PLUGIN_MAX_CHUNK ? 2 * capacity : TAVRIX_PLUGIN_MAX_CHUNK;
        }
    }
    if (nbytes < 2) return 0;
    /* Only an output smaller than the chunk is worth storing. */
    const uint64_t capacity = nbytes - 1;
    void *out = tavrixPluginBuffer(capacity);
    if (out == NULL) return 0;
    const uint32_t packed = KV_CompressLZF(*buf, (uint32_t)nbytes, out, (uint32_t)capacity);
    return tavrixPluginHandBack(packed > 0 ? (int64_t)packed : -1, out, capacity, bufSize, buf);
}

static const H5Z_class2_t kLzfClass = {
    H5Z_CLASS_T_VERS, TAVRIX_FILTER_LZF, 1, 1, "lzf (libTavrix)", NULL, lzfSetLocal, lzfFilter,
};

H5PL_type_t H5PLget_plugin_type(void) { return H5PL_TYPE_FILTER; }
const void *H5PLget_plugin_info(void) { return &kLzfClass; }
