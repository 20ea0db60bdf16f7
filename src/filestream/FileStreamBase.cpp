// CFileStreamBase: the object stream file on the C standard I/O streams.
// It owns the open stream and the index of visited objects; CSFFileIO
// (SFFileIO.cpp) adds the library's file header on top.
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "libTavrix.h"

namespace {

// A transfer moves the low 32 bits' worth of bytes of a 64-bit length, so a
// length of 2^32 or more fails as a short transfer instead of moving more
// than the 32-bit size fields can describe.
size_t transferBytes(uint64_t length) { return static_cast<size_t>(static_cast<uint32_t>(length)); }

bool isShort(size_t moved, uint64_t wanted) { return moved == 0 || moved < wanted; }

// Moves back over bytes just read, so that peeking leaves the position
// where it was; a failed move is not reported.
void moveBack(FILE *file, size_t bytes) { std::fseek(file, -static_cast<long>(bytes), SEEK_CUR); }

constexpr uint32_t kObjectHeaderBytes = sizeof(CFileStreamBase::_FoBase);

// Removes what a failed write left of its object: the file is cut back to
// `start`, where the object began, and the position goes there. The stream
// is unbuffered when writing, so nothing of the object waits in a buffer to
// reach the file later. The stream's error flag stays set for Close().
void cutBackTo(FILE *file, long start) {
    if (start < 0) return;
    if (ftruncate(fileno(file), static_cast<off_t>(start)) == 0) std::fseek(file, start, SEEK_SET);
}

// Only objects beyond the last indexed one are new: going back and reading
// again adds nothing, and the index stays in file order.
void addToIndex(std::list<CFileStreamBase::StreamObj> &index, uint32_t type, uint32_t start) {
    if (index.empty() || start > index.back().position) index.push_back({type, start});
}

} // namespace

FILE *CFileStreamBase::Open(const char *path, char mode) {
    Close();
    // Binary streams: the same as "r" and "w" on POSIX systems.
    const char *streamMode = mode == 'r' ? "rb" : mode == 'w' ? "wb" : nullptr;
    if (streamMode == nullptr || path == nullptr) return nullptr;
    m_file = std::fopen(path, streamMode);
    if (m_file == nullptr) return nullptr;
    m_mode = mode;
    // Writing goes straight to the file: a WriteObject that returns its size
    // has handed the whole object to the system, and one that fails can take
    // its bytes back out (no buffer holds some of them for later). Objects
    // are frames, written from the caller's buffer without a copy.
    if (mode == 'w') std::setvbuf(m_file, nullptr, _IONBF, 0);
    return m_file;
}

int32_t CFileStreamBase::Close() {
    if (m_file == nullptr) return -1;
    // A write that failed since Open (a full disk) lost an object, whatever
    // came after it, so the close reports it too, as it reports a failed
    // final flush or close. The instance is closed either way: the stream is
    // gone after fclose whatever it returned.
    const bool failedWrite = m_mode == 'w' && std::ferror(m_file) != 0;
    const int closed = std::fclose(m_file);
    m_objList.clear();
    m_file = nullptr;
    m_mode = 0;
    return closed == 0 && !failedWrite ? 0 : -1;
}

int32_t CFileStreamBase::WriteFileHeader(uint32_t magic, uint32_t version) {
    if (m_mode != 'w') return -1;
    const _FileHeader header = {magic, version};
    return std::fwrite(&header, 1, sizeof header, m_file) < sizeof header ? -1 : 8;
}

int32_t CFileStreamBase::ReadFileHeader(_FileHeader *header) {
    if (m_mode != 'r') return -1;
    return std::fread(header, 1, sizeof *header, m_file) < sizeof *header ? -1 : 8;
}

int32_t CFileStreamBase::WriteObject(_FoBase *header, uint32_t type, uint64_t headerLen, const void *data,
                                     uint64_t dataLen) {
    if (m_mode != 'w') return -1;
    // A record shorter than the object header would store a cut type or
    // size, and a total of 2^32 bytes or more would wrap the size field:
    // either way no reader could walk past the object, so nothing is written.
    if (headerLen < kObjectHeaderBytes) return -1;
    if (headerLen > UINT32_MAX || dataLen > UINT32_MAX - headerLen) return -1;
    header->type = type;
    header->size = static_cast<uint32_t>(headerLen + dataLen);
    const long start = std::ftell(m_file);
    if (isShort(std::fwrite(header, 1, transferBytes(headerLen), m_file), headerLen) ||
        (dataLen > 0 && isShort(std::fwrite(data, 1, transferBytes(dataLen), m_file), dataLen))) {
        cutBackTo(m_file, start);
        return -1;
    }
    return static_cast<int32_t>(header->size);
}

int32_t CFileStreamBase::WriteData(const void *data, uint64_t length) {
    if (m_mode != 'w') return -1;
    return static_cast<int32_t>(std::fwrite(data, 1, transferBytes(length), m_file));
}

int32_t CFileStreamBase::ReadObjectType(_FoBase &header, bool peek) {
    if (m_mode != 'r') return -1;
    if (std::fread(&header, 1, kObjectHeaderBytes, m_file) < kObjectHeaderBytes) return -1;
    if (peek) {
        moveBack(m_file, kObjectHeaderBytes);
        return 0;
    }
    const long start = std::ftell(m_file) - static_cast<long>(kObjectHeaderBytes);
    addToIndex(m_objList, header.type, static_cast<uint32_t>(start));
    return 0;
}

int32_t CFileStreamBase::ReadObject(_FoBase *header, uint32_t type, uint64_t headerLen, bool peek) {
    if (m_mode != 'r') return -1;
    const long start = std::ftell(m_file);
    const size_t got = std::fread(header, 1, transferBytes(headerLen), m_file);
    if (isShort(got, headerLen)) return -2;
    if (peek || header->type != type) moveBack(m_file, got);
    if (header->type != type) return -1;
    addToIndex(m_objList, type, static_cast<uint32_t>(start));
    return 0;
}

int32_t CFileStreamBase::ReadData(void *buffer, uint64_t length, bool peek) {
    if (m_mode != 'r') return -1;
    const size_t got = std::fread(buffer, 1, transferBytes(length), m_file);
    if (isShort(got, length)) {
        Close();
        return -1;
    }
    if (peek) moveBack(m_file, got);
    return static_cast<int32_t>(got);
}

int32_t CFileStreamBase::SkipObject(const _FoBase &header) {
    if (m_mode != 'r') return -1;
    // A size below the object header would leave the position where it is
    // (or move it back), and a scan over such an object would never end.
    if (header.size < kObjectHeaderBytes) return -1;
    const long start = std::ftell(m_file);
    std::fseek(m_file, static_cast<long>(header.size), SEEK_CUR);
    addToIndex(m_objList, header.type, static_cast<uint32_t>(start));
    return 0;
}

int32_t CFileStreamBase::SetObjPtr(uint32_t origin, int32_t count, uint32_t key) {
    if (origin != 0) return -1;
    int32_t found = 0;
    for (const StreamObj &entry : m_objList) {
        if (key == 0 || entry.type == key) ++found;
        if (found > count) {
            std::fseek(m_file, static_cast<long>(entry.position), SEEK_SET);
            return found - 1;
        }
    }
    // Beyond the index: peek at each header and move over the payload
    // without reading it. Every step moves forward by at least the 8-byte
    // object header, so the scan ends at the end of the file.
    _FoBase header;
    for (;;) {
        if (ReadObjectType(header, true) != 0) return found;
        if (header.size < kObjectHeaderBytes) return found; // damaged: the end of what can be read
        if (key == 0 || header.type == key) ++found;
        if (found > count) return found - 1;
        SkipObject(header);
    }
}

uint32_t CFileStreamBase::GetNumObj(uint32_t key) const {
    uint32_t number = 0;
    for (const StreamObj &entry : m_objList)
        if (key == 0 || entry.type == key) ++number;
    return number;
}

int32_t CFileStreamBase::SetPos(uint64_t position) {
    if (m_file == nullptr || position > static_cast<uint64_t>(INT64_MAX)) return -1;
    return std::fseek(m_file, static_cast<long>(position), SEEK_SET) == 0 ? 0 : -1;
}

int64_t CFileStreamBase::GetPos() const {
    if (m_file == nullptr) return -1;
    return std::ftell(m_file);
}
