// CSFFileIO: the object stream file with this library's file header
// (magic 0x72786673, version 1) and the host's type identifiers. Every
// method forwards to CFileStreamBase.
#include "libTavrix.h"

int32_t CSFFileIO::WriteInitialObjects() {
    // Hosts never look at this result; a failed write shows in GetPos().
    WriteFileHeader(kMagic, kVersion);
    return 0;
}

int32_t CSFFileIO::ReadObject(_FoBase *header, uint64_t type, uint64_t headerLen, bool peek) {
    return CFileStreamBase::ReadObject(header, static_cast<uint32_t>(type), headerLen, peek);
}

int32_t CSFFileIO::SkipObject(const _FoBase &header) { return CFileStreamBase::SkipObject(header); }

int32_t CSFFileIO::SetObjPtr(uint64_t origin, int32_t count, FileObjectID key) {
    return CFileStreamBase::SetObjPtr(static_cast<uint32_t>(origin), count, static_cast<uint32_t>(key));
}

FILE *CSFFileIO::Open(const char *path, char mode) { return CFileStreamBase::Open(path, mode); }
