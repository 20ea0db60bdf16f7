// libFuzzer harness for the writing side of the object stream file: objects
// of any type, header record length and payload length (refused ones
// included) are written, then the file is read back. Checks: every object
// WriteObject accepted comes back with its type, size, record and payload,
// in order and nothing else; a refused object wrote nothing; the file is
// exactly the file header and the accepted objects; Close() returns 0.
//
// Input: per object a type byte, a record-length byte, a payload-length
// byte pair and the payload bytes (taken from the input, cycled).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libTavrix.h"

namespace {

using Bytes = std::vector<uint8_t>;

const std::string &scratchPath() {
    static const std::string path = [] {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/fuzz-filestream-write-XXXXXX";
        const int fd = mkstemp(pattern.data());
        if (fd >= 0) close(fd);
        return pattern;
    }();
    return path;
}

struct Written {
    uint32_t type;
    Bytes record;   // the whole header record, the 8-byte object header first
    Bytes payload;
};

struct Input {
    const uint8_t *data;
    size_t size, at = 0;
    bool done() const { return at >= size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
};

Bytes fileBytes() {
    Bytes out;
    FILE *file = std::fopen(scratchPath().c_str(), "rb");
    if (file == nullptr) std::abort();
    uint8_t chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) out.insert(out.end(), chunk, chunk + got);
    std::fclose(file);
    return out;
}

void putU32(Bytes &out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in{data, size};
    std::vector<Written> accepted;
    {
        CSFFileIO writer;
        if (writer.Open(scratchPath().c_str(), 'w') == nullptr) std::abort();
        if (writer.WriteInitialObjects() != 0) std::abort();
        for (int k = 0; k < 64 && !in.done(); ++k) {
            const uint32_t type = in.byte() * 0x01010101u;
            const uint64_t recordLength = in.byte() % 24;  // below 8 is refused
            const size_t payloadLength = in.byte() | size_t(in.byte() & 0x0F) << 8;
            Bytes record(recordLength < 8 ? 8 : recordLength);
            for (size_t i = 8; i < record.size(); ++i) record[i] = in.byte();
            Bytes payload(payloadLength);
            for (size_t i = 0; i < payloadLength; ++i) payload[i] = size ? data[(in.at + i) % size] : 0;
            const Bytes before = record;
            auto *header = reinterpret_cast<CFileStreamBase::_FoBase *>(record.data());
            const int32_t result =
                writer.WriteObject(header, type, recordLength, payload.empty() ? nullptr : payload.data(), payloadLength);
            if (recordLength < 8) {
                // Refused: nothing written, the record untouched.
                if (result != -1 || record != before) std::abort();
                continue;
            }
            if (result != int32_t(recordLength + payloadLength)) std::abort();
            if (header->type != type || header->size != uint32_t(result)) std::abort();
            accepted.push_back({type, record, payload});
        }
        if (writer.Close() != 0) std::abort();
    }
    // The stored bytes, built from the layout independently of the writer.
    Bytes expected;
    putU32(expected, CSFFileIO::kMagic);
    putU32(expected, CSFFileIO::kVersion);
    for (const Written &w : accepted) {
        expected.insert(expected.end(), w.record.begin(), w.record.end());
        expected.insert(expected.end(), w.payload.begin(), w.payload.end());
    }
    if (fileBytes() != expected) std::abort();
    // Read back as a host does, object by object.
    CSFFileIO reader;
    if (reader.Open(scratchPath().c_str(), 'r') == nullptr) std::abort();
    CFileStreamBase::_FileHeader fileHeader{};
    if (reader.ReadFileHeader(&fileHeader) != 8 || fileHeader.magic != CSFFileIO::kMagic) std::abort();
    for (const Written &w : accepted) {
        CFileStreamBase::_FoBase peeked{};
        if (reader.ReadObjectType(peeked, true) != 0 || peeked.type != w.type) std::abort();
        Bytes record(w.record.size());
        auto *header = reinterpret_cast<CFileStreamBase::_FoBase *>(record.data());
        if (reader.ReadObject(header, w.type, record.size(), false) != 0 || record != w.record) std::abort();
        if (!w.payload.empty()) {
            Bytes payload(w.payload.size());
            if (reader.ReadData(payload.data(), payload.size(), false) != int32_t(payload.size())) std::abort();
            if (payload != w.payload) std::abort();
        }
    }
    CFileStreamBase::_FoBase after{};
    if (reader.ReadObjectType(after, true) != -1) std::abort();
    if (reader.GetNumObj(0) != accepted.size()) std::abort();
    reader.Close();
    return 0;
}
