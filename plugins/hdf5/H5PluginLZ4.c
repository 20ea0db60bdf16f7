/* HDF5 filter plugin for the LZ4 filter (ID 32004), over the library's LZ4
 * chunk layout (KV_CompressH5LZ4 / KV_DecompressH5LZ4).
 *
 * Parameter 0 (optional): the block size in bytes; 0 or absent = the
 * filter's default (1 GiB, cut to the chunk's size). */
#include <H5PLextern.h>
#include <hdf5.h>
#include <libTavrix.h>

#include "PluginBuffers.h"

#define TAVRIX_FILTER_LZ4 32004

static size_t lz4Filter(unsigned flags, size_t cdCount, const unsigned cd[], size_t nbytes, size_t *bufSize,
                        void **buf) {
    if (flags & H5Z_FLAG_REVERSE) {
        const int64_t total = KV_H5ChunkDecodedSize(*buf, nbytes);
        if (total < 0) return 0;
        void *out = tavrixPluginBuffer((uint64_t)total);
        if (out == NULL) return 0;
        return tavrixPluginHandBack(KV_DecompressH5LZ4(*buf, nbytes, out, (uint64_t)total), out, (uint64_t)total,
                                    bufSize, buf);
    }
    const uint32_t block = cdCount > 0 ? cd[0] : 0;
    const uint64_t capacity = KV_CmpBufSzH5LZ4(nbytes, block);
    if (capacity == 0) return 0;
    void *out = tavrixPluginBuffer(capacity);
    if (out == NULL) return 0;
    return tavrixPluginHandBack(KV_CompressH5LZ4(*buf, nbytes, block, out, capacity), out, capacity, bufSize, buf);
}

static const H5Z_class2_t kLz4Class = {
    H5Z_CLASS_T_VERS, TAVRIX_FILTER_LZ4, 1, 1, "lz4 (libTavrix)", NULL, NULL, lz4Filter,
};

H5PL_type_t H5PLget_plugin_type(void) { return H5PL_TYPE_FILTER; }
const void *H5PLget_plugin_info(void) { return &kLz4Class; }
