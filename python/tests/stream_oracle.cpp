// The library's own object stream classes as a test oracle for the Python
// StreamFile: "write PATH" writes a fixed set of objects, "dump PATH" lists
// every object of a file as "type size header-hex payload-hex" lines, with
// the header lengths of the types written here (type 7: 12 bytes, others 8).
#include <cstdio>
#include <cstring>
#include <vector>

#include "libTavrix.h"

namespace {

struct Record7 {
    CFileStreamBase::_FoBase base;
    uint32_t width;
};

uint64_t headerLength(uint32_t type) { return type == 7 ? sizeof(Record7) : sizeof(CFileStreamBase::_FoBase); }

void hex(const unsigned char *bytes, size_t n) {
    if (n == 0) std::printf("-");
    for (size_t i = 0; i < n; ++i) std::printf("%02x", bytes[i]);
}

int write(const char *path) {
    CSFFileIO file;
    if (!file.Open(path, 'w')) return 1;
    file.WriteInitialObjects();
    Record7 record{};
    record.width = 0xA1B2C3D4u;
    const unsigned char payload[5] = {1, 2, 3, 4, 5};
    CFileStreamBase::_FoBase plain{};
    bool ok = file.WriteObject(&record.base, 7, sizeof record, payload, sizeof payload) == 17;
    ok &= file.WriteObject(&plain, 3, sizeof plain, nullptr, 0) == 8;
    std::vector<unsigned char> big(1000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i * 7);
    ok &= file.WriteObject(&plain, 0xFFFFFFFFu, sizeof plain, big.data(), big.size()) == 1008;
    ok &= file.WriteObject(&record.base, 7, sizeof record, nullptr, 0) == 12;
    return file.Close() == 0 && ok ? 0 : 1;
}

int dump(const char *path) {
    CSFFileIO file;
    CFileStreamBase::_FileHeader header{};
    if (!file.Open(path, 'r') || file.ReadFileHeader(&header) != 8) return 1;
    std::printf("file %08x %u\n", header.magic, header.version);
    for (;;) {
        CFileStreamBase::_FoBase peek{};
        if (file.ReadObjectType(peek, true) != 0) break;
        const uint64_t length = headerLength(peek.type);
        std::vector<unsigned char> record(length);
        auto *base = reinterpret_cast<CFileStreamBase::_FoBase *>(record.data());
        if (file.ReadObject(base, peek.type, length, false) != 0) return 1;
        std::vector<unsigned char> payload(peek.size - length);
        if (!payload.empty() && file.ReadData(payload.data(), payload.size(), false) != int32_t(payload.size()))
            return 1;
        std::printf("%u %u ", peek.type, peek.size);
        hex(record.data() + 8, length - 8);
        std::printf(" ");
        hex(payload.data(), payload.size());
        std::printf("\n");
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) return 2;
    if (std::strcmp(argv[1], "write") == 0) return write(argv[2]);
    if (std::strcmp(argv[1], "dump") == 0) return dump(argv[2]);
    return 2;
}
