// A buffer placed flush against an unreadable page, for the fuzz harnesses
// of the vector kernels. AddressSanitizer does not see streaming loads and
// stores (nor every access inside a vector instruction), but the processor
// faults on any of them that touches a page mapped PROT_NONE, so a kernel
// that reads or writes one byte past its extent dies on the spot.
#ifndef TAVRIX_FUZZ_GUARDEDBUFFER_H
#define TAVRIX_FUZZ_GUARDEDBUFFER_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace tavrix::fuzz {

// Where an extent sits inside its pages.
enum class Placement : uint8_t {
    kEndFlush,       // its last byte is the last readable one, any alignment
    kStartOffset,    // it starts `offset` bytes after an unreadable page
    kAlignedNearEnd, // 16-byte aligned origin, as close to the end as that allows
};

// An extent [origin + lo, origin + hi) between two PROT_NONE pages. lo may
// be negative (rows at negative strides lie below the origin). The extent
// may be empty; the origin then points at or next to a guard page, so any
// access through it faults.
class GuardedBuffer {
public:
    GuardedBuffer(ptrdiff_t lo, ptrdiff_t hi, Placement placement, size_t offset) {
        const size_t page = size_t(sysconf(_SC_PAGESIZE));
        const size_t bytes = size_t(hi - lo);
        // 15 bytes of slack for the offset or the alignment, then whole pages.
        dataBytes_ = (bytes + 16 + page - 1) / page * page;
        mappedBytes_ = dataBytes_ + 2 * page;
        void *map = mmap(nullptr, mappedBytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) std::abort();
        map_ = static_cast<uint8_t *>(map);
        if (mprotect(map_, page, PROT_NONE) != 0 || mprotect(map_ + page + dataBytes_, page, PROT_NONE) != 0)
            std::abort();
        uint8_t *first = map_ + page, *end = first + dataBytes_;
        uint8_t *extentStart = nullptr;
        switch (placement) {
        case Placement::kEndFlush:
            extentStart = end - bytes;
            break;
        case Placement::kStartOffset:
            extentStart = first + (offset & 15);
            break;
        case Placement::kAlignedNearEnd: {
            const uintptr_t origin = (reinterpret_cast<uintptr_t>(end) - uintptr_t(hi)) & ~uintptr_t(15);
            extentStart = reinterpret_cast<uint8_t *>(origin) + lo;
            break;
        }
        }
        origin_ = extentStart - lo;
        extent_ = extentStart;
        bytes_ = bytes;
    }
    ~GuardedBuffer() { munmap(map_, mappedBytes_); }
    GuardedBuffer(const GuardedBuffer &) = delete;
    GuardedBuffer &operator=(const GuardedBuffer &) = delete;

    uint8_t *origin() const { return origin_; }  // the pointer handed to the kernel
    uint8_t *extent() const { return extent_; }  // first byte of the extent
    size_t bytes() const { return bytes_; }

private:
    uint8_t *map_ = nullptr;
    size_t mappedBytes_ = 0, dataBytes_ = 0;
    uint8_t *origin_ = nullptr, *extent_ = nullptr;
    size_t bytes_ = 0;
};

} // namespace tavrix::fuzz

#endif
