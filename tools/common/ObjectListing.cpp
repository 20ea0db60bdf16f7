// Lists an object stream file through CSFFileIO: peek at each object header,
// check the size against the bytes left, print, move over the payload.
#include "ObjectListing.h"

#include <sys/stat.h>

#include <cinttypes>

#include "libTavrix.h"

namespace tavrix::samples {

namespace {

constexpr uint64_t kHeaderBytes = 8;

ObjectListing damaged(ObjectListing listing, uint64_t offset, const std::string &what, FILE *out) {
    listing.whole = false;
    listing.damageOffset = offset;
    listing.damage = what;
    std::fprintf(out, "damage at offset %" PRIu64 ": %s\n", offset, what.c_str());
    return listing;
}

std::string format(const char *pattern, uint64_t a, uint64_t b = 0) {
    char text[160];
    std::snprintf(text, sizeof text, pattern, a, b);
    return text;
}

} // namespace

ObjectListing listObjectFile(const char *path, FILE *out) {
    ObjectListing listing;
    struct stat info {};
    CSFFileIO file;
    if (::stat(path, &info) != 0 || !S_ISREG(info.st_mode) || file.Open(path, 'r') == nullptr) {
        std::fprintf(out, "cannot open %s as a regular file\n", path);
        return listing;
    }
    listing.opened = true;
    listing.fileBytes = static_cast<uint64_t>(info.st_size);
    std::fprintf(out, "file: %s, %" PRIu64 " bytes\n", path, listing.fileBytes);

    CFileStreamBase::_FileHeader header{};
    if (file.ReadFileHeader(&header) != 8)
        return damaged(listing, 0, format("file header cut short (%" PRIu64 " of 8 bytes)", listing.fileBytes), out);
    std::fprintf(out, "header: magic 0x%08" PRIx32 ", version %" PRIu32 "\n", header.magic, header.version);
    if (header.magic != CSFFileIO::kMagic || header.version != CSFFileIO::kVersion)
        std::fprintf(out, "note: not this library's magic 0x%08" PRIx32 " and version %" PRIu32 "\n",
                     CSFFileIO::kMagic, CSFFileIO::kVersion);

    std::fprintf(out, "%8s %10s %10s %12s\n", "ordinal", "type", "size", "offset");
    // Every step moves on by at least the 8-byte object header, so the walk
    // ends after at most fileBytes / 8 objects.
    for (;;) {
        const uint64_t offset = static_cast<uint64_t>(file.GetPos());
        const uint64_t left = listing.fileBytes - offset;
        if (left == 0) break;
        if (left < kHeaderBytes)
            return damaged(listing, offset, format("object header cut short (%" PRIu64 " of 8 bytes)", left), out);
        CFileStreamBase::_FoBase object{};
        if (file.ReadObjectType(object, true) != 0)
            return damaged(listing, offset, "object header cannot be read", out);
        if (object.size < kHeaderBytes)
            return damaged(listing, offset,
                           format("object size %" PRIu64 " is smaller than the 8-byte object header", object.size),
                           out);
        std::fprintf(out, "%8" PRIu32 " %10" PRIu32 " %10" PRIu32 " %12" PRIu64 "\n", listing.objects, object.type,
                     object.size, offset);
        ++listing.objects;
        if (object.size > left)
            return damaged(listing, offset,
                           format("object of %" PRIu64 " bytes runs past the end of the file (%" PRIu64 " bytes left)",
                                  object.size, left),
                           out);
        file.SkipObject(object);
    }
    listing.whole = true;
    std::fprintf(out, "%" PRIu32 " objects, file whole\n", listing.objects);
    return listing;
}

} // namespace tavrix::samples
