/* HDF5 filter plugin for the bitshuffle filter (ID 32008), without
 * compression and with LZ4, over the library's bit transposition and
 * bitshuffle-LZ4 chunk layout.
 *
 * Parameters as the filter records them: 0 and 1 the filter's version
 * (0, 3), 2 the element size in bytes, 3 the block in elements (0 = the
 * default, 8 KiB blocks), 4 the compression (0 none, 2 LZ4). A writer
 * gives the block and the compression only (as the filter's own writers
 * do) and the plugin puts the version and the element size in front when
 * the dataset is made; a writer that gives all five keeps them, with the
 * element size taken from the dataset. Element sizes 1, 2, 4 and 8 only;
 * other compressions are refused. */
#include <H5PLextern.h>
#include <hdf5.h>
#include <libTavrix.h>

#include "PluginBuffers.h"

#define TAVRIX_FILTER_BITSHUFFLE 32008
#define TAVRIX_BITSHUFFLE_NONE 0
#define TAVRIX_BITSHUFFLE_LZ4 2
#define TAVRIX_BITSHUFFLE_MAX_PARAMETERS 8

static htri_t bitshuffleCanApply(hid_t dcpl, hid_t type, hid_t space) {
    (void)dcpl;
    (void)space;
    const size_t size = H5Tget_size(type);
    return size == 1 || size == 2 || size == 4 || size == 8;
}

static herr_t bitshuffleSetLocal(hid_t dcpl, hid_t type, hid_t space) {
    (void)space;
    unsigned flags = 0, given[TAVRIX_BITSHUFFLE_MAX_PARAMETERS] = {0}, cd[TAVRIX_BITSHUFFLE_MAX_PARAMETERS] = {0};
    size_t count = TAVRIX_BITSHUFFLE_MAX_PARAMETERS;
    if (H5Pget_filter_by_id2(dcpl, TAVRIX_FILTER_BITSHUFFLE, &flags, &count, given, 0, NULL, NULL) < 0) return -1;
    if (count > TAVRIX_BITSHUFFLE_MAX_PARAMETERS) count = TAVRIX_BITSHUFFLE_MAX_PARAMETERS;
    size_t total = 5;
    if (count >= 5) {
        for (size_t i = 0; i < count; ++i) cd[i] = given[i];
        total = count;
    } else {
        cd[3] = count > 0 ? given[0] : 0;
        cd[4] = count > 1 ? given[1] : TAVRIX_BITSHUFFLE_NONE;
        for (size_t i = 2; i < count; ++i) cd[3 + i] = given[i];
        if (count > 2) total = 3 + count;
    }
    cd[0] = 0;
    cd[1] = 3;
    cd[2] = (unsigned)H5Tget_size(type);
    return H5Pmodify_filter(dcpl, TAVRIX_FILTER_BITSHUFFLE, flags, total, cd);
}

static size_t bitshuffleFilter(unsigned flags, size_t cdCount, const unsigned cd[], size_t nbytes,
                               size_t *bufSize, void **buf) {
    if (cdCount < 3) return 0;
    const uint32_t elementSize = cd[2];
    const uint32_t block = cdCount > 3 ? cd[3] : 0;
    const unsigned compression = cdCount > 4 ? cd[4] : TAVRIX_BITSHUFFLE_NONE;
    if (elementSize == 0) return 0;
    /* A compressed chunk holds any number of bytes; the elements are whole
       in what is transposed, before compression and after decoding. */
    const uint64_t count = nbytes / elementSize;
    const int reverse = (flags & H5Z_FLAG_REVERSE) != 0;
    if (compression == TAVRIX_BITSHUFFLE_NONE) {
        if (nbytes % elementSize != 0) return 0;
        void *out = tavrixPluginBuffer(nbytes);
        if (out == NULL) return 0;
        const int64_t result = reverse ? KV_BitUnshuffle(*buf, out, count, elementSize, block)
                                       : KV_BitShuffle(*buf, out, count, elementSize, block);
        return tavrixPluginHandBack(result, out, nbytes, bufSize, buf);
    }
    if (compression != TAVRIX_BITSHUFFLE_LZ4) return 0;
    if (reverse) {
        const int64_t total = KV_H5ChunkDecodedSize(*buf, nbytes);
        if (total < 0) return 0;
        void *out = tavrixPluginBuffer((uint64_t)total);
        if (out == NULL) return 0;
        return tavrixPluginHandBack(KV_DecompressBitshuffleLZ4(*buf, nbytes, out, (uint64_t)total, elementSize), out,
                                    (uint64_t)total, bufSize, buf);
    }
    if (nbytes % elementSize != 0) return 0;
    const uint64_t capacity = KV_CmpBufSzBitshuffleLZ4(count, elementSize, block);
    if (capacity == 0) return 0;
    void *out = tavrixPluginBuffer(capacity);
    if (out == NULL) return 0;
    return tavrixPluginHandBack(KV_CompressBitshuffleLZ4(*buf, count, elementSize, block, out, capacity), out,
                                capacity, bufSize, buf);
}

static const H5Z_class2_t kBitshuffleClass = {
    H5Z_CLASS_T_VERS, TAVRIX_FILTER_BITSHUFFLE, 1, 1, "bitshuffle (libTavrix)",
    bitshuffleCanApply, bitshuffleSetLocal, bitshuffleFilter,
};

H5PL_type_t H5PLget_plugin_type(void) { return H5PL_TYPE_FILTER; }
const void *H5PLget_plugin_info(void) { return &kBitshuffleClass; }
