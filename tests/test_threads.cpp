// Concurrency: every family without process-wide state, run from 16 threads
// at once on shared read-only inputs with an output of each thread's own,
// must give exactly the serial results; and the kernel choice on first use
// may be raced. `make test-thread` runs these suites (names ending in
// Threads) under ThreadSanitizer, where any data race fails the run.
//
// ctest runs every test in a process of its own, so the first-use test
// below finds every kernel table still unchosen.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SyntheticFrame.h"
#include "libTavrix.h"

namespace {

constexpr int kThreads = 16;
using Bytes = std::vector<uint8_t>;

// Holds every thread at the start line until all of them are there, so the
// calls really overlap instead of running one after another as the threads
// come up.
class StartLine {
public:
    explicit StartLine(int parties) : waiting_(parties) {}
    void arriveAndWait() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (--waiting_ == 0) {
            open_.notify_all();
        } else {
            open_.wait(lock, [this] { return waiting_ == 0; });
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable open_;
    int waiting_;
};

// Runs work(thread) on kThreads threads started together; returns each
// thread's result.
std::vector<Bytes> onAllThreads(const std::function<Bytes(int)> &work) {
    std::vector<Bytes> results(kThreads);
    StartLine start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            start.arriveAndWait();
            results[t] = work(t);
        });
    for (std::thread &thread : threads) thread.join();
    return results;
}

void expectAllEqualSerial(const std::function<Bytes(int)> &work) {
    const Bytes serial = work(-1);
    ASSERT_FALSE(serial.empty());
    const std::vector<Bytes> parallel = onAllThreads(work);
    for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(parallel[t] == serial) << "thread " << t;
}

template <typename T>
void append(Bytes &out, const T *values, size_t count) {
    const auto *bytes = reinterpret_cast<const uint8_t *>(values);
    out.insert(out.end(), bytes, bytes + count * sizeof(T));
}
template <typename T>
void appendValue(Bytes &out, T value) {
    append(out, &value, 1);
}

// 16-byte aligned storage for the pixel kernels, which want it.
struct AlignedBuffer {
    explicit AlignedBuffer(size_t bytes) : size(bytes), data(static_cast<uint8_t *>(std::aligned_alloc(64, (bytes + 63) / 64 * 64))) {}
    ~AlignedBuffer() { std::free(data); }
    AlignedBuffer(const AlignedBuffer &) = delete;
    AlignedBuffer &operator=(const AlignedBuffer &) = delete;
    size_t size;
    uint8_t *data;
};

// The shared, read-only inputs: a detector frame (moderate size: every
// access is checked under ThreadSanitizer) and its bytes.
const tavrix::samples::Frame32 &frame() {
    static const tavrix::samples::Frame32 f = tavrix::samples::makeDetectorFrame32(256, 128, 3);
    return f;
}
const tavrix::samples::Frame16 &frame16() {
    static const tavrix::samples::Frame16 f = tavrix::samples::makeDetectorFrame16(256, 128, 3);
    return f;
}
const Bytes &frameBytes() {
    static const Bytes bytes = [] {
        Bytes b;
        append(b, frame().pixels.data(), frame().pixels.size());
        return b;
    }();
    return bytes;
}

// Touches the shared inputs once before any thread starts, so that their
// lazy construction is no part of what is raced.
void prepareInputs() {
    (void)frame();
    (void)frame16();
    (void)frameBytes();
}

Bytes blockCodecs(int) {
    const Bytes &in = frameBytes();
    const int32_t n = int32_t(in.size());
    Bytes out, packed, back(in.size());
    packed.resize(size_t(KV_CmpBufSzLZ4(n)));
    const int32_t lz4 = KV_CompressLZ4(in.data(), n, packed.data(), int32_t(packed.size()));
    append(out, packed.data(), size_t(lz4 > 0 ? lz4 : 0));
    appendValue(out, KV_DecompressLZ4(packed.data(), lz4, back.data(), n));
    append(out, back.data(), back.size());

    packed.assign(size_t(KV_CmpBufSzZLIB(uint32_t(n))), 0);
    const uint32_t zlib = KV_CompressZLIB(in.data(), uint32_t(n), packed.data(), uint32_t(packed.size()), 6);
    append(out, packed.data(), zlib);
    appendValue(out, KV_DecompressZLIB(packed.data(), zlib, back.data(), uint32_t(n)));
    append(out, back.data(), back.size());

    packed.assign(size_t(n) + size_t(n) / 16 + 64, 0);
    const uint32_t lzf = KV_CompressLZF(in.data(), uint32_t(n), packed.data(), uint32_t(packed.size()));
    append(out, packed.data(), lzf);
    appendValue(out, KV_DecompressLZF(packed.data(), lzf, back.data(), uint32_t(n)));
    append(out, back.data(), back.size());
    return out;
}

Bytes cbfBothWidths(int) {
    Bytes out;
    const Bytes &in32 = frameBytes();
    Bytes packed(in32.size() * 2), back(in32.size());
    const uint32_t n32 = KV_CompressCBF(in32.data(), uint32_t(in32.size()), packed.data(), uint32_t(packed.size()), 4);
    append(out, packed.data(), n32);
    appendValue(out, KV_DecompressCBF(packed.data(), int32_t(n32), back.data(), uint32_t(back.size()), 4));
    append(out, back.data(), back.size());

    const std::vector<uint16_t> &in16 = frame16().pixels;
    const uint32_t bytes16 = uint32_t(in16.size() * 2);
    packed.assign(bytes16 * 2, 0);
    back.assign(bytes16, 0);
    const uint32_t n16 = KV_CompressCBF(in16.data(), bytes16, packed.data(), uint32_t(packed.size()), 2);
    append(out, packed.data(), n16);
    appendValue(out, KV_DecompressCBF(packed.data(), int32_t(n16), back.data(), bytes16, 2));
    append(out, back.data(), back.size());
    return out;
}

Bytes byteShuffle(int) {
    const Bytes &in = frameBytes();
    Bytes out;
    for (uint32_t element : {2u, 4u, 8u}) {
        Bytes shuffled(in.size());
        appendValue(out, KV_ByteShuffle(in.data(), shuffled.data(), uint32_t(in.size()) - 3, element));
        append(out, shuffled.data(), shuffled.size() - 3);
    }
    return out;
}

Bytes zeroRuns(int) {
    // A sparse copy of the frame: only the hot pixels survive, so there are
    // long runs of zeros.
    Bytes in = frameBytes();
    for (size_t i = 0; i < in.size(); ++i)
        if (in[i] < 9) in[i] = 0;
    Bytes packed(in.size() + in.size() / 2 + 1), back(in.size()), out;
    const uint32_t left = KV_CompressZRLE(in.data(), uint32_t(in.size()), packed.data(), uint32_t(packed.size()));
    const uint32_t length = uint32_t(packed.size()) - left;
    append(out, packed.data(), length);
    appendValue(out, KV_DecompressZRLE(packed.data(), length, back.data(), uint32_t(back.size())));
    append(out, back.data(), back.size());
    return out;
}

Bytes pixels(int) {
    const Bytes &frameIn = frameBytes();  // read as packed 12- and 4-bit pixels
    const int32_t width = 240, rows = 16;  // a multiple of 24, 3840 pixels
    const size_t packedBytes = size_t(width) * rows * 3 / 2;
    AlignedBuffer src(packedBytes);
    std::memcpy(src.data, frameIn.data(), packedBytes);
    Bytes out;
    {
        AlignedBuffer dst(size_t(width) * rows * 2);
        appendValue(out, Convert12b16b(src.data, dst.data, width * rows));
        append(out, dst.data, dst.size);
    }
    for (int32_t stride : {width * 2, width * 2 + 32, -width * 2 - 16}) {
        const size_t rowBytes = size_t(std::abs(stride));
        AlignedBuffer dst(rowBytes * rows + 64);
        std::memset(dst.data, 0xEE, dst.size);
        uint8_t *origin = stride < 0 ? dst.data + rowBytes * (rows - 1) : dst.data;
        appendValue(out, Convert12b16bOfs(src.data, origin, width, rows, stride));
        append(out, dst.data, dst.size);
        std::memset(dst.data, 0xEE, dst.size);
        appendValue(out, Convert12b16bOfs2(src.data, origin, width, rows, stride));
        append(out, dst.data, dst.size);
    }
    {
        AlignedBuffer dst(packedBytes * 2);
        appendValue(out, Convert4b8b(src.data, dst.data, int32_t(packedBytes * 2)));
        append(out, dst.data, dst.size);
        appendValue(out, Shuffle32Bit(src.data, dst.data, int32_t(packedBytes)));
        append(out, dst.data, packedBytes / 64 * 64);
    }
    return out;
}

Bytes roiStatistics(int) {
    const tavrix::samples::Frame32 &f = frame();
    // Three regions: a row, a block and every seventh pixel, with weights.
    std::vector<uint32_t> indices, sizes;
    for (uint32_t x = 0; x < f.width; ++x) indices.push_back(5 * f.width + x);
    sizes.push_back(f.width);
    for (uint32_t y = 10; y < 40; ++y)
        for (uint32_t x = 20; x < 60; ++x) indices.push_back(y * f.width + x);
    sizes.push_back(30 * 40);
    const uint32_t before = uint32_t(indices.size());
    for (uint32_t i = 0; i < f.pixels.size(); i += 7) indices.push_back(i);
    sizes.push_back(uint32_t(indices.size()) - before);
    std::vector<float> weights(indices.size());
    for (size_t i = 0; i < weights.size(); ++i) weights[i] = 0.5f + float(i % 5) * 0.25f;
    Bytes out;
    for (int32_t selector = 0; selector < 3; ++selector) {
        std::vector<float> results(2 * sizes.size(), -1.0f);
        appendValue(out, KV_ProcessRoiStatistics(f.pixels.data(), indices.data(), weights.data(),
                                                 uint32_t(indices.size()), sizes.data(), uint32_t(sizes.size()),
                                                 results.data(), selector));
        append(out, results.data(), results.size());
    }
    return out;
}

// The reentrant moments of the frame and of sub-frames of it (rows skipped
// behind each), once in the caller's column sums and once in the call's own.
Bytes moments(int) {
    const tavrix::samples::Frame32 &f = frame();
    Bytes out;
    const uint32_t widths[] = {f.width, f.width - 3, 17, 1};
    for (uint32_t width : widths) {
        const uint32_t height = f.height - width % 5;
        float values[6];
        std::vector<uint32_t> sums(width);
        appendValue(out, KV_ComputeMoments(f.pixels.data(), width, height, f.width - width, sums.data(), values));
        append(out, values, 6);
        append(out, sums.data(), sums.size());
        appendValue(out, KV_ComputeMoments(f.pixels.data(), width, height, f.width - width, nullptr, values));
        append(out, values, 6);
    }
    return out;
}

// Writes a file of its own (the thread number in its name), reads it back
// by navigation, and returns its bytes and what was read.
Bytes streamFile(int thread) {
    const std::string path = testing::TempDir() + "tavrix-threads-" + std::to_string(getpid()) + "-" +
                             std::to_string(thread + 1) + ".obj";
    const Bytes &payload = frameBytes();
    Bytes out;
    {
        CSFFileIO writer;
        if (writer.Open(path.c_str(), 'w') == nullptr) return {};
        writer.WriteInitialObjects();
        for (uint32_t k = 0; k < 6; ++k) {
            CFileStreamBase::_FoBase header{};
            appendValue(out, writer.WriteObject(&header, 1 + k % 3, sizeof header, payload.data() + 1000 * k,
                                                4096 + 100 * k));
        }
        appendValue(out, writer.Close());
    }
    {
        CSFFileIO reader;
        if (reader.Open(path.c_str(), 'r') == nullptr) return {};
        CFileStreamBase::_FileHeader header{};
        appendValue(out, reader.ReadFileHeader(&header));
        appendValue(out, reader.SetObjPtr(0, 1, static_cast<CSFFileIO::FileObjectID>(2)));
        CFileStreamBase::_FoBase object{};
        appendValue(out, reader.ReadObject(&object, 2, sizeof object, false));
        Bytes data(object.size - sizeof object);
        appendValue(out, reader.ReadData(data.data(), data.size(), false));
        out.insert(out.end(), data.begin(), data.end());
        appendValue(out, reader.GetNumObj(0));
        appendValue(out, reader.Close());
    }
    std::ifstream in(path, std::ios::binary);
    out.insert(out.end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::filesystem::remove(path);
    return out;
}

struct Family {
    const char *name;
    Bytes (*run)(int thread);
};

void PrintTo(const Family &family, std::ostream *out) { *out << family.name; }

class StatelessThreads : public testing::TestWithParam<Family> {};

TEST_P(StatelessThreads, SixteenThreadsGiveTheSerialResult) {
    prepareInputs();
    expectAllEqualSerial(GetParam().run);
}

INSTANTIATE_TEST_SUITE_P(Families, StatelessThreads,
                         testing::Values(Family{"BlockCodecs", blockCodecs}, Family{"Cbf", cbfBothWidths},
                                         Family{"ByteShuffle", byteShuffle}, Family{"ZeroRun", zeroRuns},
                                         Family{"Pixels", pixels}, Family{"RoiStatistics", roiStatistics},
                                         Family{"Moments", moments}, Family{"StreamFiles", streamFile}),
                         [](const testing::TestParamInfo<Family> &info) { return std::string(info.param.name); });

// Every family mixed: each thread runs all of them, in an order of its own.
TEST(MixedThreads, AllFamiliesAtOnce) {
    prepareInputs();
    const Family families[] = {{"BlockCodecs", blockCodecs}, {"Cbf", cbfBothWidths}, {"ByteShuffle", byteShuffle},
                               {"ZeroRun", zeroRuns},       {"Pixels", pixels},     {"RoiStatistics", roiStatistics},
                               {"Moments", moments}};
    const size_t count = std::size(families);
    std::vector<Bytes> serial;
    for (const Family &family : families) serial.push_back(family.run(-1));
    const std::vector<Bytes> parallel = onAllThreads([&](int t) {
        Bytes mismatches;
        for (size_t i = 0; i < count; ++i) {
            const size_t k = (i + size_t(t)) % count;
            if (families[k].run(t) != serial[k]) mismatches.push_back(uint8_t(k));
        }
        mismatches.push_back(0xFF);  // a thread that ran at all
        return mismatches;
    });
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(parallel[t], Bytes{0xFF}) << "thread " << t;
}

// The first call of a family chooses its kernels (an atomic pointer, set on
// first use); here 16 threads make that first call together, in every
// family with a kernel table, and still get the serial bytes.
TEST(KernelChoiceThreads, FirstUseRacedFromSixteenThreads) {
    prepareInputs();
    auto firstUse = [](int) {
        Bytes out = pixels(0);
        Bytes more = cbfBothWidths(0);
        out.insert(out.end(), more.begin(), more.end());
        more = byteShuffle(0);
        out.insert(out.end(), more.begin(), more.end());
        more = zeroRuns(0);
        out.insert(out.end(), more.begin(), more.end());
        more = roiStatistics(0);
        out.insert(out.end(), more.begin(), more.end());
        more = moments(0);
        out.insert(out.end(), more.begin(), more.end());
        return out;
    };
    // The threads first, then the serial reference: the race is the very
    // first use in this process.
    const std::vector<Bytes> parallel = onAllThreads(firstUse);
    const Bytes serial = firstUse(-1);
    for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(parallel[t] == serial) << "thread " << t;
}

// The process-wide work buffer from 16 threads at once, all on one
// geometry (as the host that shares it would): a call that overlaps
// another is refused with -2 and writes nothing; every call that runs gives
// the serial result. Without the claim the column sums of overlapping
// computes mix, and the results come out wrong with status 0.
TEST(MomentsThreads, OverlappingWorkBufferCallsAreRefusedNotCorrupted) {
    prepareInputs();
    const tavrix::samples::Frame32 &f = frame();
    ASSERT_EQ(AllocMomentsUI32(f.width, f.height), 0);
    float serial[6];
    ASSERT_EQ(ProcMomentsUI32F32(f.pixels.data(), 0, serial), 0);
    const std::vector<Bytes> verdicts = onAllThreads([&](int t) {
        unsigned wrong = 0, refused = 0;
        for (int round = 0; round < 60; ++round) {
            float values[6] = {-1, -1, -1, -1, -1, -1};
            const int32_t status = (round + t) % 4 == 0 ? KV_ProcessMoments(1, nullptr, f.width, f.height, 0, nullptr)
                                                        : KV_ProcessMoments(0, f.pixels.data(), 0, 0, 0, values);
            if (status == -2) {
                ++refused;
                for (float v : values) wrong += v != -1.0f;
            } else if (status != 0) {
                ++wrong;
            } else if ((round + t) % 4 != 0) {
                wrong += std::memcmp(values, serial, sizeof serial) != 0;
            }
        }
        (void)refused;  // how many overlapped depends on the scheduler; none may be wrong
        Bytes out;
        appendValue(out, wrong);
        return out;
    });
    EXPECT_EQ(FreeMoments(), 0);
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(verdicts[t], Bytes(4, 0)) << "thread " << t;
}

} // namespace
