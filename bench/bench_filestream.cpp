// Object stream file: writing and reading back a 16 MiB frame object through
// the standard I/O streams (the page cache, not the disk), beside memcpy of
// the same bytes, and navigation with SetObjPtr over a full index.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BenchUtil.h"
#include "SyntheticFrame.h"
#include "libTavrix.h"

namespace {

constexpr uint32_t kFrameType = 2;

// A scratch file removed when the benchmark ends.
struct ScratchFile {
    // mkstemp fills in the name inside this string and creates an empty file, which reserves the
    // name. The descriptor is closed at once because the benchmarks open the file again by its
    // path.
    std::string path;
    ScratchFile() {
        const char *tmp = std::getenv("TMPDIR");
        // A TMPDIR that is set but empty counts as unset and falls back to /tmp.
        path = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/bench-filestream-XXXXXX";
        const int fd = mkstemp(path.data());
        if (fd >= 0) close(fd);
    }
    ~ScratchFile() { std::remove(path.c_str()); }
};

const std::vector<uint32_t> &framePixels() {
    // Made once and shared by the write and read benchmarks. Both fetch it before their timed
    // loops, so making the frame is not measured.
    static const std::vector<uint32_t> pixels = tavrix::samples::makeDetectorFrame32().pixels;
    return pixels;
}

bool writeFrameFile(const std::string &path, const std::vector<uint32_t> &pixels) {
    CSFFileIO file;
    if (file.Open(path.c_str(), 'w') == nullptr) return false;
    file.WriteInitialObjects();
    CFileStreamBase::_FoBase header{};
    const bool ok = file.WriteObject(&header, kFrameType, sizeof header, pixels.data(), pixels.size() * 4) > 0;
    // Close stands first so that it also runs after a failed write; with the operands swapped, &&
    // would skip it. Success needs both a positive result from WriteObject and a zero from Close.
    return file.Close() == 0 && ok;
}

void writeFrame(benchmark::State &state) {
    const std::vector<uint32_t> &pixels = framePixels();
    ScratchFile scratch;
    for (auto _ : state) {
        // Each pass covers the whole cycle of opening, initial objects, frame and closing, on the
        // same path.
        if (!writeFrameFile(scratch.path, pixels)) state.SkipWithError("write failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(pixels.size() * 4));
}

void readFrame(benchmark::State &state) {
    const std::vector<uint32_t> &pixels = framePixels();
    ScratchFile scratch;
    // The file is written once, outside the timed loop, so that the loop measures reading alone.
    if (!writeFrameFile(scratch.path, pixels)) state.SkipWithError("write failed");
    std::vector<uint32_t> back(pixels.size());
    for (auto _ : state) {
        CSFFileIO file;
        CFileStreamBase::_FileHeader fileHeader{};
        CFileStreamBase::_FoBase header{};
        // The && chain fixes the order of calls and stops at the first failure: open, the 8-byte
        // file header, a move to the frame object, its header, then the pixels. The pixel bytes go
        // into a buffer allocated once, and their count, 16,777,216 for 16 MiB, fits in int32_t.
        const bool ok = file.Open(scratch.path.c_str(), 'r') != nullptr && file.ReadFileHeader(&fileHeader) == 8 &&
                        file.SetObjPtr(0, 0, static_cast<CSFFileIO::FileObjectID>(kFrameType)) == 0 &&
                        file.ReadObject(&header, kFrameType, sizeof header, false) == 0 &&
                        file.ReadData(back.data(), back.size() * 4, false) == int32_t(back.size() * 4);
        if (!ok) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(back.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(pixels.size() * 4));
}

// The last of 4096 small objects, found from the index (filled once).
void setObjPtrFromIndex(benchmark::State &state) {
    constexpr int32_t kObjects = 4096;
    ScratchFile scratch;
    {
        // The writer lives in its own block, so it is destroyed before the reader opens the same
        // file.
        CSFFileIO file;
        file.Open(scratch.path.c_str(), 'w');
        file.WriteInitialObjects();
        const uint32_t payload[4] = {1, 2, 3, 4};
        for (int32_t i = 0; i < kObjects; ++i) {
            CFileStreamBase::_FoBase header{};
            // The types cycle through 1, 2 and 3, so the type 0 passed to SetObjPtr below is none
            // of those written here.
            file.WriteObject(&header, 1 + uint32_t(i % 3), sizeof header, payload, sizeof payload);
        }
    }
    CSFFileIO file;
    CFileStreamBase::_FileHeader fileHeader{};
    file.Open(scratch.path.c_str(), 'r');
    file.ReadFileHeader(&fileHeader);
    // This untimed call goes to position 4096, one beyond the 4095 asked for in the loop, so the
    // first pass through the file stays out of the measurement.
    if (file.SetObjPtr(0, kObjects, static_cast<CSFFileIO::FileObjectID>(0)) != kObjects)
        state.SkipWithError("scan failed");
    for (auto _ : state) {
        benchmark::DoNotOptimize(file.SetObjPtr(0, kObjects - 1, static_cast<CSFFileIO::FileObjectID>(0)));
    }
    // Each call counts as 4096 items, so divide items/s by 4096 to get calls per second.
    state.SetItemsProcessed(int64_t(state.iterations()) * kObjects);
}

} // namespace

using tavrix::bench::memcpyBaseline;

BENCHMARK_CAPTURE(memcpyBaseline, frame_16MiB, size_t(16) << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(writeFrame)->Name("objectfile_write_frame_16MiB")->Unit(benchmark::kMillisecond);
BENCHMARK(readFrame)->Name("objectfile_read_frame_16MiB")->Unit(benchmark::kMillisecond);
BENCHMARK(setObjPtrFromIndex)->Name("objectfile_SetObjPtr_index_4096");
