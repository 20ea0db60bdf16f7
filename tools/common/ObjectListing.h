// Listing of an object stream file, shared by tavrix-objdump and the demo:
// the file header, one line per object (ordinal, type, size, offset) and the
// first damage found, with the offset where it starts.
//
// The listing walks the headers itself through one buffered reader: no
// system call per object and nothing kept per object, so it runs at the
// speed of reading the file and in constant memory. It reports what the
// library's stream classes read from the same file (the same objects, the
// same first damage at the same offset); walkWithStreamClasses() is that
// reading, which the tests and the fuzz harness compare with the listing.
#ifndef TAVRIX_TOOLS_OBJECTLISTING_H
#define TAVRIX_TOOLS_OBJECTLISTING_H

#include <cstdint>
#include <cstdio>
#include <string>

namespace tavrix::samples {

struct ObjectListing {
    bool opened = false;       // the file could be opened for reading
    bool whole = false;        // every object lies whole inside the file
    uint64_t fileBytes = 0;    // bytes in the file (read from a pipe)
    uint32_t objects = 0;      // objects listed (a last, cut one included)
    uint64_t damageOffset = 0; // where the damage starts, when opened && !whole
    std::string damage;        // what is wrong there, or why it could not be opened
};

struct ListedObject {
    uint32_t ordinal;
    uint32_t type;
    uint32_t size;
    uint64_t offset;
};

// What a walk finds, in file order: the file was opened (its size, unknown
// for a pipe), its header, each object, then either the damage or the end.
class ObjectSink {
public:
    virtual ~ObjectSink() = default;
    virtual void opened(const char *path, bool sizeKnown, uint64_t bytes) = 0;
    virtual void fileHeader(uint32_t magic, uint32_t version) = 0;
    virtual void object(const ListedObject &object) = 0;
    virtual void damaged(uint64_t offset, const std::string &what) = 0;
    virtual void ended(uint32_t objects) = 0;
};

// Walks the stream file at `path`: a regular file, or a pipe the user named
// (anything else, a directory or a device such as /dev/zero, is refused with
// the reason in `damage`). Reads nothing past the end of the file, moves
// over payloads without keeping them, and ends on the first damage.
ObjectListing walkObjectFile(const char *path, ObjectSink &sink);

// The same walk, printed to `out`.
ObjectListing listObjectFile(const char *path, FILE *out);

// The reading of the library's stream classes (CSFFileIO: peek at each
// header, skip the object), reported to the same sink: the reference the
// listing must agree with. One index entry per object, so for tests only.
ObjectListing walkWithStreamClasses(const char *path, ObjectSink &sink);

} // namespace tavrix::samples

#endif
