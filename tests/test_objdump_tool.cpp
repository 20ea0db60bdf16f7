// tavrix-objdump on any input: its listing agrees with what the library's
// stream classes read (every file of the fuzz corpora), and bad input of
// every kind (empty, a directory, a device that never ends, garbage, cut
// files, a 100 MB file of small objects, a pipe) ends in time with a
// message naming the file and, where there is one, the offset, and with
// the right exit status; never a crash or a hang.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ObjectListing.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
namespace samples = tavrix::samples;

// ---- the listing against the library's reading ----

struct Recorder : samples::ObjectSink {
    // Both readers fill their own Recorder, and the test then compares the two field by field.
    std::vector<samples::ListedObject> objects;
    // Only the offsets of damage are kept. The message text is dropped, so the two readers may
    // word the same damage differently and still agree.
    std::vector<uint64_t> damages;
    bool headerSeen = false;
    void opened(const char *, bool, uint64_t) override {}
    void fileHeader(uint32_t, uint32_t) override { headerSeen = true; }
    void object(const samples::ListedObject &o) override { objects.push_back(o); }
    void damaged(uint64_t offset, const std::string &) override { damages.push_back(offset); }
    void ended(uint32_t) override {}
};

// Each corpus file is walked twice, by walkObjectFile and by walkWithStreamClasses. The returned
// summaries must match, and so must the calls each walk made on its sink. Damaged corpus files
// count too: both walks must report damage at the same offsets.
TEST(ObjdumpListing, AgreesWithTheStreamClassesOnEveryCorpusFile) {
    const fs::path corpus = fs::path(TAVRIX_SOURCE_DIR) / "fuzz" / "corpus";
    size_t files = 0;
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(corpus)) {
        if (!entry.is_regular_file()) continue;
        ++files;
        const std::string path = entry.path().string();
        Recorder listed, read;
        const samples::ObjectListing a = samples::walkObjectFile(path.c_str(), listed);
        const samples::ObjectListing b = samples::walkWithStreamClasses(path.c_str(), read);
        SCOPED_TRACE(path);
        ASSERT_TRUE(a.opened && b.opened);
        EXPECT_EQ(a.whole, b.whole);
        EXPECT_EQ(a.objects, b.objects);
        EXPECT_EQ(a.damage, b.damage);
        EXPECT_EQ(listed.damages, read.damages);
        EXPECT_EQ(listed.headerSeen, read.headerSeen);
        // This has to be an ASSERT, because the loop below indexes both vectors with one counter
        // and would read past the shorter one.
        ASSERT_EQ(listed.objects.size(), read.objects.size());
        for (size_t i = 0; i < listed.objects.size(); ++i) {
            EXPECT_EQ(listed.objects[i].type, read.objects[i].type);
            EXPECT_EQ(listed.objects[i].size, read.objects[i].size);
            EXPECT_EQ(listed.objects[i].offset, read.objects[i].offset);
        }
    }
    // An empty corpus directory would run the loop zero times and pass, so the count of files is
    // checked as well.
    EXPECT_GT(files, 20u) << "the corpora are missing";
}

// ---- the tool on bad input ----

struct ToolRun {
    int status = -1;      // exit status; -1 when killed or crashed
    bool timedOut = false;
    // Holds less than 8192 bytes: a read adds at most 4096, and only while fewer than 4096 are
    // stored. For short output head and tail hold the same text.
    std::string head;     // the first bytes of the output (both streams)
    std::string tail;     // the last bytes
    long maxRssKiB = 0;
};

// Runs tavrix-objdump with `argument`, kills it after `limit`, and keeps the
// head and tail of what it prints (a listing can be hundreds of megabytes).
ToolRun runObjdump(const std::string &argument, std::chrono::seconds limit) {
    // The child's two output streams go into one pipe, which the parent drains until end of file
    // or the deadline. The child is then reaped with wait4, which gives the exit status and the
    // peak memory together.
    ToolRun run;
    int out[2];
    // The default status -1 goes back to the caller. The tests here expect 0 or 1, so a failed
    // setup cannot pass as a good run.
    if (pipe(out) != 0) return run;
    const std::string tool = TAVRIX_TOOLS_DIR "/tavrix-objdump";
    const pid_t child = fork();
    if (child == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        // After the dup2 calls the child needs only descriptors 1 and 2, so the original pipe ends
        // are closed before the tool starts.
        close(out[0]);
        close(out[1]);
        execl(tool.c_str(), tool.c_str(), argument.c_str(), static_cast<char *>(nullptr));
        // Reached only if execl fails. _exit skips the exit handlers and stdio buffers copied from
        // the test process, and 127 matches no status the tests expect.
        _exit(127);
    }
    // The parent must give up its own write end. While that stays open, read would never report
    // end of file, even after the tool has exited.
    close(out[1]);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char chunk[1 << 16];
    for (;;) {
        // The time left is worked out anew on each pass, so a tool that keeps printing cannot
        // extend its limit. The cast drops fractions, so less than a millisecond left counts as
        // expired.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            run.timedOut = true;
            // The killed child is still reaped by wait4 below. WIFEXITED is then false and status
            // becomes -1.
            kill(child, SIGKILL);
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        // A timeout and an interrupted poll both go back to the top, where the deadline decides
        // whether to go on.
        if (poll(&p, 1, int(left.count())) <= 0) continue;
        const ssize_t got = read(out[0], chunk, sizeof chunk);
        if (got <= 0) break;
        if (run.head.size() < 4096) run.head.append(chunk, size_t(got) < 4096 ? size_t(got) : 4096);
        run.tail.append(chunk, size_t(got));
        // Trimming starts only above 8192 bytes and leaves the last 4096. For example, 4000 stored
        // bytes plus a read of 65536 make 69536, of which the first 65440 go. The end of the
        // output therefore survives however long the listing is.
        if (run.tail.size() > 8192) run.tail.erase(0, run.tail.size() - 4096);
    }
    close(out[0]);
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    run.maxRssKiB = usage.ru_maxrss;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

void putU32(Bytes &out, uint32_t value) {
    // Writes the lowest byte first whatever the byte order of the host: 108 becomes 6C 00 00 00.
    for (int shift = 0; shift < 32; shift += 8) out.push_back(uint8_t(value >> shift));
}

// Builds 124 bytes: an 8-byte file header, an object of 108 bytes at offset 8 and an object of 8
// bytes at offset 116. The cases in badInputs rely on these offsets, so a change here changes
// their expected messages.
Bytes validFile() {
    Bytes b;
    putU32(b, 0x72786673);
    putU32(b, 1);
    putU32(b, 5);
    // The size field counts the object's own 8-byte header as well as its 100 payload bytes.
    putU32(b, 8 + 100);
    b.resize(b.size() + 100, 0xAB);
    putU32(b, 6);
    putU32(b, 8);
    return b;
}

void writeBytes(const std::string &path, const Bytes &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

// Takes the bytes by value, so the caller's copy stays whole. A size above the current one would
// append zeros instead of cutting.
Bytes cut(Bytes bytes, size_t size) {
    bytes.resize(size);
    return bytes;
}

// 100 MB: the file header, then 8-byte objects (type k % 7, size 8).
constexpr uint64_t kBigBytes = 100'000'000;
// (100,000,000 - 8) / 8 gives 12,499,999 objects with no remainder, so the file comes out at
// exactly kBigBytes.
constexpr uint64_t kBigObjects = (kBigBytes - 8) / 8;

void writeBigFile(const std::string &path) {
    FILE *file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    Bytes chunk;
    putU32(chunk, 0x72786673);
    putU32(chunk, 1);
    uint64_t written = 0;
    for (uint64_t k = 0; k < kBigObjects; ++k) {
        putU32(chunk, uint32_t(k % 7));
        putU32(chunk, 8);
        // The chunk grows by 8 bytes per object and 2^20 is a multiple of 8, so each write inside
        // the loop is exactly 1 MiB. What is left is written after the loop.
        if (chunk.size() >= (1u << 20)) {
            written += std::fwrite(chunk.data(), 1, chunk.size(), file);
            chunk.clear();
        }
    }
    written += std::fwrite(chunk.data(), 1, chunk.size(), file);
    // fclose flushes the stdio buffer, so a full disk may show only here.
    ASSERT_EQ(std::fclose(file), 0);
    ASSERT_EQ(written, kBigBytes);
}

// One line of the listing: ordinal, type, size, offset.
std::string row(uint64_t ordinal, uint64_t type, uint64_t size, uint64_t offset) {
    // The columns take 8, 10, 10 and 12 places, right aligned, with single spaces between. The
    // newline is part of the row, so a search for it also demands that the line ends after the
    // offset.
    char line[80];
    std::snprintf(line, sizeof line, "%8llu %10llu %10llu %12llu\n", (unsigned long long)ordinal,
                  (unsigned long long)type, (unsigned long long)size, (unsigned long long)offset);
    return line;
}

struct BadInput {
    const char *name;
    // Makes the input in `directory`; returns the argument to pass.
    std::function<std::string(const std::string &directory)> make;
    int status;
    std::vector<std::string> messages;  // each must appear; "{}" is the argument
    bool namesTheFile;
};

// The makers only run when the test calls them, each with the directory of the running test. The
// expected offsets follow from the layout of validFile.
std::vector<BadInput> badInputs() {
    return {
        {"empty file",
         [](const std::string &d) {
             writeBytes(d + "/empty.obj", {});
             return d + "/empty.obj";
         },
         1, {"{}: damage at offset 0: file header cut short (0 of 8 bytes)"}, true},
        {"directory", [](const std::string &d) { return d; }, 1, {"cannot list {}: it is a directory"}, true},
        {"missing file", [](const std::string &d) { return d + "/none.obj"; }, 1,
         {"cannot open {}: No such file or directory"}, true},
        {"device that never ends", [](const std::string &) { return std::string("/dev/zero"); }, 1,
         {"cannot list /dev/zero: not a regular file or a pipe"}, true},
        {"binary garbage",
         [](const std::string &d) {
             // The fixed seed gives the same garbage on each run. The size in the message depends
             // on those bytes, so the expected text is split around it.
             std::mt19937 random(11);
             Bytes b(4096);
             for (uint8_t &v : b) v = uint8_t(random());
             writeBytes(d + "/garbage.bin", b);
             return d + "/garbage.bin";
         },
         1, {"{}: damage at offset 8: object of ", "runs past the end of the file"}, true},
        {"cut in the file header",
         [](const std::string &d) {
             writeBytes(d + "/cut4.obj", cut(validFile(), 4));
             return d + "/cut4.obj";
         },
         1, {"{}: damage at offset 0: file header cut short (4 of 8 bytes)"}, true},
        {"cut in an object header",
         [](const std::string &d) {
             // 12 bytes hold the file header and the type field of the first object, so 4 of that
             // object's 8 header bytes are there.
             writeBytes(d + "/cut12.obj", cut(validFile(), 12));
             return d + "/cut12.obj";
         },
         1, {"{}: damage at offset 8: object header cut short (4 of 8 bytes)"}, true},
        {"cut in a payload",
         [](const std::string &d) {
             // The object starts at offset 8 and claims 108 bytes, but 60 - 8 leaves 52.
             writeBytes(d + "/cut60.obj", cut(validFile(), 60));
             return d + "/cut60.obj";
         },
         1, {"{}: damage at offset 8: object of 108 bytes runs past the end of the file (52 bytes left)"}, true},
        {"size below the object header",
         [](const std::string &d) {
             Bytes b = validFile();
             // Changes the low byte of the last object's size field, at offset 120, from 8 to 3.
             // The damage is reported at 116, where the object begins.
             b[b.size() - 4] = 3;
             writeBytes(d + "/size3.obj", b);
             return d + "/size3.obj";
         },
         1, {"{}: damage at offset 116: object size 3 is smaller than the 8-byte object header"}, true},
        {"whole file", [](const std::string &d) {
             // Ordinals count from 0, so the second object is row 1: type 6, size 8, offset 116.
             writeBytes(d + "/whole.obj", validFile());
             return d + "/whole.obj";
         },
         0, {"file: {}, 124 bytes", row(1, 6, 8, 116), "2 objects, file whole"}, true},
        {"pipe the user named",
         [](const std::string &d) {
             const std::string fifo = d + "/pipe";
             // On failure a path that should not exist is returned, so the case fails on its
             // status instead of waiting on a pipe.
             if (mkfifo(fifo.c_str(), 0600) != 0) return std::string("/no/fifo");
             // The writer blocks in open until the tool opens the pipe.
             std::thread([fifo] {
                 const Bytes b = validFile();
                 const int fd = open(fifo.c_str(), O_WRONLY);
                 if (fd < 0) return;
                 // The tool may get a header in pieces, so it has to put headers together from
                 // short reads.
                 for (uint8_t byte : b) (void)!write(fd, &byte, 1);  // one byte at a time
                 close(fd);
             }).detach();
             // The thread is detached because this maker must return before the tool can open the
             // pipe; a join here would wait forever. The thread holds its own copy of the path for
             // the same reason.
             return fifo;
         },
         0, {"file: {}, a pipe", "2 objects, file whole"}, true},
        {"--help, which names no file", [](const std::string &) { return std::string("--help"); },
         0, {"usage: tavrix-objdump FILE", "Exit status: 0 a whole file"}, false},
    };
}

class ObjdumpTool : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the pattern must be a writable string and
        // afterwards holds the real name.
        std::string pattern = testing::TempDir() + "tavrix-objdump-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        directory_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(directory_, ignored);
    }
    std::string directory_;
};

// Replaces the first "{}" only; a text without one comes back unchanged, as for /dev/zero.
std::string withArgument(std::string text, const std::string &argument) {
    const size_t at = text.find("{}");
    return at == std::string::npos ? text : text.replace(at, 2, argument);
}

TEST_F(ObjdumpTool, BadInputEndsWithAMessageAndAnExitStatus) {
    for (const BadInput &input : badInputs()) {
        SCOPED_TRACE(input.name);
        const std::string argument = input.make(directory_);
        const ToolRun run = runObjdump(argument, std::chrono::seconds(30));
        ASSERT_FALSE(run.timedOut) << "hangs";
        // Short output appears twice here, which does not matter for the searches below.
        const std::string output = run.head + run.tail;
        EXPECT_EQ(run.status, input.status) << output;
        for (const std::string &message : input.messages)
            EXPECT_NE(output.find(withArgument(message, argument)), std::string::npos)
                << "wanted: " << withArgument(message, argument) << "\ngot: " << output;
        if (input.namesTheFile) {
            EXPECT_NE(output.find(argument), std::string::npos) << output;
        }
    }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr long kMostRssKiB = 400 * 1024;  // the sanitizer's shadow and quarantine
#else
// About a third of the 100 MB file. Even 3 bytes kept for each of the 12,499,999 objects would
// come to 37.5 million bytes and exceed it.
constexpr long kMostRssKiB = 32 * 1024;
#endif

// The listing keeps nothing per object: 12.5 million of them fit in the
// memory of an empty run.
TEST_F(ObjdumpTool, HundredMegabytesOfSmallObjectsInConstantMemory) {
    const std::string path = directory_ + "/big.obj";
    writeBigFile(path);
    const ToolRun run = runObjdump(path, std::chrono::seconds(240));
    fs::remove(path);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0) << run.tail;
    // The summary and the last row are at the end of the output, so they are looked for in the
    // tail. The last row is ordinal 12,499,998, type 0 and offset 99,999,992.
    EXPECT_NE(run.tail.find(std::to_string(kBigObjects) + " objects, file whole"), std::string::npos) << run.tail;
    EXPECT_NE(run.tail.find(row(kBigObjects - 1, (kBigObjects - 1) % 7, 8, kBigBytes - 8)), std::string::npos)
        << run.tail;
    EXPECT_LT(run.maxRssKiB, kMostRssKiB);
}

} // namespace
