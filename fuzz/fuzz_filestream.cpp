// libFuzzer harness for the object stream file reader: the input becomes a
// file, which is then walked with every navigation call. Any crash, hang,
// sanitizer report or read past a buffer is a fault; results are not judged.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "libTavrix.h"

namespace {

const std::string &scratchPath() {
    static const std::string path = [] {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/fuzz-filestream-XXXXXX";
        const int fd = mkstemp(pattern.data());
        if (fd >= 0) close(fd);
        return pattern;
    }();
    return path;
}

// Reads the file in order as a host does: peek, read the record, read or
// skip the payload. Buffers are exactly as long as the lengths asked for;
// payloads longer than the whole input are skipped (no host would hold a
// buffer for a size the file cannot have).
void readInOrder(size_t inputBytes, uint64_t recordLength) {
    CSFFileIO file;
    if (file.Open(scratchPath().c_str(), 'r') == nullptr) return;
    CFileStreamBase::_FileHeader header{};
    file.ReadFileHeader(&header);
    for (size_t step = 0; step <= inputBytes / 8 + 1; ++step) {
        CFileStreamBase::_FoBase object{};
        if (file.ReadObjectType(object, true) != 0) return;
        std::vector<uint8_t> record(recordLength);
        auto *base = reinterpret_cast<CFileStreamBase::_FoBase *>(record.data());
        const int32_t got = file.ReadObject(base, object.type, recordLength, step % 2 == 1);
        if (got == -2) return;
        if (step % 2 == 1 || object.size < recordLength || object.size - recordLength > inputBytes) {
            if (file.SkipObject(object) != 0) return;
            continue;
        }
        std::vector<uint8_t> payload(object.size - recordLength);
        if (file.ReadData(payload.data(), payload.size(), step % 3 == 0) < 0) return;
        if (step % 3 == 0 && file.SkipObject(object) != 0) return;
    }
}

void navigate(const uint8_t *data, size_t size) {
    CSFFileIO file;
    if (file.Open(scratchPath().c_str(), 'r') == nullptr) return;
    CFileStreamBase::_FileHeader header{};
    file.ReadFileHeader(&header);
    // Ordinals and keys taken from the input's first bytes.
    for (size_t i = 0; i < 6; ++i) {
        const int32_t count = size > i ? int32_t(data[i] % 12) - 1 : int32_t(i);
        const uint32_t key = size > i + 6 ? data[i + 6] % 4 : 0;
        file.SetObjPtr(0, count, static_cast<CSFFileIO::FileObjectID>(key));
        file.GetNumObj(key);
        if (i == 3) file.SetPos(8);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FILE *out = std::fopen(scratchPath().c_str(), "wb");
    if (out == nullptr) return 0;
    if (size > 0) std::fwrite(data, 1, size, out);
    std::fclose(out);
    readInOrder(size, 8);
    readInOrder(size, 8 + 4 * (size % 5));
    navigate(data, size);
    return 0;
}
