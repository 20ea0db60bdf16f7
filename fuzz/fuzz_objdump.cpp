// libFuzzer harness of tavrix-objdump's listing: the input becomes a file,
// which the listing walks (its own buffered reader) and the library's stream
// classes read (peek at each header, skip the object). Both must report the
// same objects, in the same order, and the same first damage at the same
// offset; and the printed listing must not fail on any bytes.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ObjectListing.h"

namespace samples = tavrix::samples;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

const std::string &scratchPath() {
    static const std::string path = [] {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/fuzz-objdump-XXXXXX";
        const int fd = mkstemp(pattern.data());
        if (fd >= 0) close(fd);
        return pattern;
    }();
    return path;
}

struct Recorder : samples::ObjectSink {
    bool headerSeen = false;
    uint32_t magic = 0, version = 0;
    std::vector<samples::ListedObject> objects;
    std::vector<uint64_t> damages;
    int ends = 0;
    void opened(const char *, bool, uint64_t) override {}
    void fileHeader(uint32_t m, uint32_t v) override {
        headerSeen = true;
        magic = m;
        version = v;
    }
    void object(const samples::ListedObject &o) override { objects.push_back(o); }
    void damaged(uint64_t offset, const std::string &) override { damages.push_back(offset); }
    void ended(uint32_t) override { ++ends; }
};

bool same(const samples::ListedObject &a, const samples::ListedObject &b) {
    return a.ordinal == b.ordinal && a.type == b.type && a.size == b.size && a.offset == b.offset;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (1u << 20)) return 0;
    FILE *out = std::fopen(scratchPath().c_str(), "wb");
    if (out == nullptr) return 0;
    if (size > 0) std::fwrite(data, 1, size, out);
    if (std::fclose(out) != 0) return 0;

    Recorder listed, read;
    const samples::ObjectListing a = samples::walkObjectFile(scratchPath().c_str(), listed);
    const samples::ObjectListing b = samples::walkWithStreamClasses(scratchPath().c_str(), read);
    check(a.opened && b.opened);
    check(a.whole == b.whole && a.objects == b.objects && a.fileBytes == b.fileBytes && a.fileBytes == size);
    check(a.whole || a.damageOffset == b.damageOffset);
    check(a.damage == b.damage);
    check(listed.headerSeen == read.headerSeen && listed.magic == read.magic && listed.version == read.version);
    check(listed.objects.size() == read.objects.size() && listed.objects.size() == a.objects);
    for (size_t i = 0; i < listed.objects.size(); ++i) check(same(listed.objects[i], read.objects[i]));
    check(listed.damages == read.damages && listed.damages.size() == (a.whole ? 0u : 1u));
    check(listed.ends == (a.whole ? 1 : 0) && read.ends == listed.ends);

    // The printed form, into nothing.
    FILE *sink = std::fopen("/dev/null", "w");
    if (sink != nullptr) {
        const samples::ObjectListing printed = samples::listObjectFile(scratchPath().c_str(), sink);
        check(printed.whole == a.whole && printed.objects == a.objects);
        std::fclose(sink);
    }
    return 0;
}
