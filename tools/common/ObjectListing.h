// Listing of an object stream file, shared by tavrix-objdump and the demo:
// the file header, one line per object (ordinal, type, size, offset) and the
// first damage found, with the offset where it starts.
#ifndef TAVRIX_TOOLS_OBJECTLISTING_H
#define TAVRIX_TOOLS_OBJECTLISTING_H

#include <cstdint>
#include <cstdio>
#include <string>

namespace tavrix::samples {

struct ObjectListing {
    bool opened = false;       // the file could be opened for reading
    bool whole = false;        // every object lies whole inside the file
    uint64_t fileBytes = 0;
    uint32_t objects = 0;      // objects listed (a last, cut one included)
    uint64_t damageOffset = 0; // where the damage starts, when !whole
    std::string damage;        // what is wrong there, when !whole
};

// Walks the stream file at `path` with the library's reader, moving over the
// payloads without reading them, and prints the listing to `out`. Reads
// nothing past the end of the file and ends on any damage.
ObjectListing listObjectFile(const char *path, FILE *out);

} // namespace tavrix::samples

#endif
