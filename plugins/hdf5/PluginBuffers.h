/* What the three HDF5 filter plugins share: handing HDF5 a new chunk
 * buffer, and the limits a decoded chunk must keep.
 *
 * HDF5 gives a filter its chunk in *buf (*bufSize bytes allocated, nbytes
 * used) and takes back a buffer allocated with H5allocate_memory and the
 * bytes in it, or 0 for a failure, after which it keeps its own buffer. */
#ifndef TAVRIX_PLUGINS_HDF5_PLUGINBUFFERS_H
#define TAVRIX_PLUGINS_HDF5_PLUGINBUFFERS_H

#include <hdf5.h>
#include <stdint.h>

/* HDF5 chunks hold less than 4 GiB: a chunk announcing more is damaged,
 * and nothing is allocated for it. */
#define TAVRIX_PLUGIN_MAX_CHUNK 0xFFFFFFFFull

/* A fresh output buffer of `bytes` bytes (at least one), or NULL. */
static inline void *tavrixPluginBuffer(uint64_t bytes) {
    if (bytes > TAVRIX_PLUGIN_MAX_CHUNK) return NULL;
    return H5allocate_memory(bytes > 0 ? (size_t)bytes : 1, 0);
}

/* Replaces HDF5's buffer by `out` holding `result` bytes (a negative
 * result is the library's failure status) and returns what the filter
 * returns: the bytes, or 0 after freeing `out`. */
static inline size_t tavrixPluginHandBack(int64_t result, void *out, uint64_t capacity, size_t *bufSize,
                                          void **buf) {
    if (result < 0 || (uint64_t)result > capacity) {
        H5free_memory(out);
        return 0;
    }
    H5free_memory(*buf);
    *buf = out;
    *bufSize = (size_t)(capacity > 0 ? capacity : 1);
    return (size_t)result;
}

#endif
