// The object listing of tavrix-objdump on a 100 MB file of 8-byte objects
// (12.5 million objects, in the page cache): the walk alone, the printed
// listing into /dev/null, and the stream classes' reading that the listing
// agrees with; beside memcpy of the same 100 MB. items/s is objects/s.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BenchUtil.h"
#include "ObjectListing.h"

namespace {

constexpr uint64_t kBytes = 100'000'000;
// The 8 bytes taken off are the file header: 8 + 12,499,999 * 8 gives exactly 100,000,000 bytes.
constexpr uint64_t kObjects = (kBytes - 8) / 8;

// The file is written on the first call and shared by the three listing benchmarks. The process id
// in the name keeps two simultaneous runs apart.
const std::string &bigFile() {
    static const std::string path = [] {
        const char *tmp = std::getenv("TMPDIR");
        std::string name = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/bench-objdump-" +
                           std::to_string(getpid()) + ".obj";
        FILE *file = std::fopen(name.c_str(), "wb");
        // These two words are the 8-byte file header that kObjects allows for.
        std::vector<uint32_t> words = {0x72786673u, 1u};
        for (uint64_t k = 0; k < kObjects; ++k) {
            // An object is two words, a type from 0 to 6 and a size of 8. The size covers these
            // two words themselves, so no payload follows.
            words.push_back(uint32_t(k % 7));
            words.push_back(8);
        }
        std::fwrite(words.data(), 4, words.size(), file);
        std::fclose(file);
        std::atexit([] { std::remove(bigFile().c_str()); });
        return name;
    }();
    return path;
}

// Counting is all this sink does, so the timing shows the walk and not the handling of objects.
// Damage is ignored here; the callers only compare the count with kObjects.
struct Counter : tavrix::samples::ObjectSink {
    uint64_t objects = 0;
    void opened(const char *, bool, uint64_t) override {}
    void fileHeader(uint32_t, uint32_t) override {}
    void object(const tavrix::samples::ListedObject &) override { ++objects; }
    void damaged(uint64_t, const std::string &) override {}
    void ended(uint32_t) override {}
};

void setRates(benchmark::State &state) {
    state.SetItemsProcessed(int64_t(state.iterations() * kObjects));
    state.SetBytesProcessed(int64_t(state.iterations() * kBytes));
}

void BM_ListingWalk(benchmark::State &state) {
    const std::string &path = bigFile();
    for (auto _ : state) {
        // A new counter for each pass; a shared one would reach 24,999,998 in the second pass and
        // fail the check.
        Counter counter;
        tavrix::samples::walkObjectFile(path.c_str(), counter);
        if (counter.objects != kObjects) state.SkipWithError("wrong object count");
    }
    setRates(state);
}

void BM_ListingPrinted(benchmark::State &state) {
    const std::string &path = bigFile();
    // Opened once outside the loop, so the passes measure walking and formatting, with no disk
    // writing. No object count is checked here.
    FILE *out = std::fopen("/dev/null", "w");
    for (auto _ : state) tavrix::samples::listObjectFile(path.c_str(), out);
    std::fclose(out);
    setRates(state);
}

void BM_StreamClassesReading(benchmark::State &state) {
    const std::string &path = bigFile();
    for (auto _ : state) {
        Counter counter;
        tavrix::samples::walkWithStreamClasses(path.c_str(), counter);
        if (counter.objects != kObjects) state.SkipWithError("wrong object count");
    }
    setRates(state);
}

} // namespace

using tavrix::bench::memcpyBaseline;
BENCHMARK_CAPTURE(memcpyBaseline, file_100MB, size_t(kBytes))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListingWalk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListingPrinted)->Unit(benchmark::kMillisecond);
// Fixed at one iteration, so this figure comes from a single pass and not from an average over
// many.
BENCHMARK(BM_StreamClassesReading)->Unit(benchmark::kMillisecond)->Iterations(1);
