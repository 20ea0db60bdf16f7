// Demo section: the object stream file. Writes a run record and two frames
// (the sample frame and a crop of it, each behind its own frame record) into
// a file in a temporary directory, lists it as tavrix-objdump does, finds the
// frames again by type with SetObjPtr, checks every pixel and removes the
// file.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Demo.h"
#include "ObjectListing.h"
#include "libTavrix.h"

namespace tavrix::demo {

namespace {

// The object types of this demo's files.
constexpr uint32_t kRunRecord = 1;
constexpr uint32_t kFrame = 2;
constexpr uint32_t kEndOfRun = 3;

// Header records: the 8-byte object header, then the fixed fields of the type.
struct RunRecord {
    CFileStreamBase::_FoBase base;
    uint32_t frames;
    uint32_t bytesPerPixel;
};
struct FrameRecord {
    CFileStreamBase::_FoBase base;
    uint32_t index;
    uint32_t width;
    uint32_t height;
    uint32_t bytesPerPixel;
};

struct Frame {
    uint32_t width;
    uint32_t height;
    std::vector<uint32_t> pixels;
};

Frame cropOf(const samples::Frame32 &frame, uint32_t width, uint32_t height) {
    Frame crop{width, height, std::vector<uint32_t>(size_t(width) * height)};
    for (uint32_t row = 0; row < height; ++row)
        std::memcpy(&crop.pixels[size_t(row) * width], &frame.pixels[size_t(row) * frame.width], width * 4u);
    return crop;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool writeRun(const std::string &path, const std::vector<Frame> &frames) {
    CSFFileIO file;
    if (file.Open(path.c_str(), 'w') == nullptr) return false;
    file.WriteInitialObjects();
    const char note[] = "sample run: Poisson-like counts, hot pixels, a dead column";
    RunRecord run{};
    run.frames = static_cast<uint32_t>(frames.size());
    run.bytesPerPixel = 4;
    bool ok = file.WriteObject(&run.base, kRunRecord, sizeof run, note, sizeof note) > 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        FrameRecord record{};
        record.index = static_cast<uint32_t>(i);
        record.width = frames[i].width;
        record.height = frames[i].height;
        record.bytesPerPixel = 4;
        ok &= file.WriteObject(&record.base, kFrame, sizeof record, frames[i].pixels.data(),
                               frames[i].pixels.size() * 4) > 0;
    }
    CFileStreamBase::_FoBase end{};
    ok &= file.WriteObject(&end, kEndOfRun, sizeof end, nullptr, 0) == 8;
    if (!ok) std::printf("  writing %s failed\n", path.c_str());
    // The last objects reach the disk only when Close() flushes them.
    if (file.Close() != 0) {
        std::printf("  closing %s failed: the objects still buffered were lost (disk full?)\n", path.c_str());
        return false;
    }
    return ok;
}

// Finds frame `ordinal` by its type, reads its record and pixels, compares.
bool readFrameBack(CSFFileIO &file, int32_t ordinal, const Frame &expected) {
    if (file.SetObjPtr(0, ordinal, static_cast<CSFFileIO::FileObjectID>(kFrame)) != ordinal) return false;
    FrameRecord record{};
    if (file.ReadObject(&record.base, kFrame, sizeof record, false) != 0) return false;
    if (record.width != expected.width || record.height != expected.height || record.index != uint32_t(ordinal))
        return false;
    std::vector<uint32_t> pixels(size_t(record.width) * record.height);
    const uint64_t bytes = record.base.size - sizeof record;
    if (bytes != pixels.size() * 4 || file.ReadData(pixels.data(), bytes, false) != int32_t(bytes)) return false;
    return pixels == expected.pixels;
}

} // namespace

bool demoObjectFile(const samples::Frame32 &frame32) {
    std::printf("Object stream file\n");
    const char *tmp = std::getenv("TMPDIR");
    std::string directory = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/tavrix-demo-XXXXXX";
    if (mkdtemp(directory.data()) == nullptr) {
        std::printf("  cannot make a temporary directory\n");
        return false;
    }
    const std::string path = directory + "/run.obj";
    const std::vector<Frame> frames = {{frame32.width, frame32.height, frame32.pixels}, cropOf(frame32, 256, 128)};

    const auto writeStart = std::chrono::steady_clock::now();
    const bool written = writeRun(path, frames);
    const double writeSeconds = secondsSince(writeStart);

    const samples::ObjectListing listing = samples::listObjectFile(path.c_str(), stdout);

    const auto readStart = std::chrono::steady_clock::now();
    CSFFileIO file;
    CFileStreamBase::_FileHeader header{};
    bool read = file.Open(path.c_str(), 'r') != nullptr && file.ReadFileHeader(&header) == 8 &&
                header.magic == CSFFileIO::kMagic && header.version == CSFFileIO::kVersion;
    // The second frame first: the scan indexes everything before it, and the
    // first frame then comes from the index without touching the file.
    read = read && readFrameBack(file, 1, frames[1]) && readFrameBack(file, 0, frames[0]);
    const double readSeconds = secondsSince(readStart);
    read = read && file.GetNumObj(kFrame) == 2 && file.GetNumObj(0) == 3;
    file.Close();

    const double megabytes = double(listing.fileBytes) * 1e-6;
    std::printf("  wrote %.1f MB in %.1f ms, read the frames back in %.1f ms (through the page cache)\n", megabytes,
                writeSeconds * 1e3, readSeconds * 1e3);
    const bool ok = written && listing.whole && listing.objects == 4 && read;
    std::printf("  frames back: %s\n", ok ? "every pixel came back" : "MISMATCH");
    std::remove(path.c_str());
    rmdir(directory.c_str());
    return ok;
}

} // namespace tavrix::demo
