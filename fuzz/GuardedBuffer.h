// A buffer placed flush against an unreadable page, for the fuzz harnesses
// of the vector kernels. AddressSanitizer does not see streaming loads and
// stores (nor every access inside a vector instruction), but the processor
// faults on any of them that touches a page mapped PROT_NONE, so a kernel
// that reads or writes one byte past its extent dies on the spot.
//
// Each slot is one mapping made once, [PROT_NONE page][data][PROT_NONE
// page], so a run of the harness costs no system call: an extent is placed
// against the guard behind the data or the one before it.
#ifndef TAVRIX_FUZZ_GUARDEDBUFFER_H
#define TAVRIX_FUZZ_GUARDEDBUFFER_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace tavrix::fuzz {

// The largest extent a slot holds.
constexpr size_t kGuardedMostBytes = size_t(1) << 18;

// Where an extent sits between the guards.
enum class Placement : uint8_t {
    kEndFlush,       // its last byte is the last readable one, any alignment
    kStartOffset,    // it starts `offset` (0..63) bytes after the front guard
    kAlignedNearEnd, // 16-byte aligned origin near the end: the nearest, or
                     // 16, 32 or 48 bytes before it (offset bits 4, 5)
};

// The placement chosen by two bits of a fuzz input.
inline Placement placementOf(uint8_t bits) {
    switch (bits & 3) {
    case 0:
        return Placement::kEndFlush;
    case 1:
        return Placement::kStartOffset;
    default:
        return Placement::kAlignedNearEnd;
    }
}

// An extent [origin + lo, origin + hi) in slot `slot` (0..3). lo may be
// negative (rows at negative strides lie below the origin). The extent may
// be empty; the origin then points at or next to a guard page, so any
// access through it faults. The extent is left as the last user left it.
class GuardedBuffer {
public:
    GuardedBuffer(unsigned slot, ptrdiff_t lo, ptrdiff_t hi, Placement placement, size_t offset) {
        const size_t bytes = size_t(hi - lo);
        if (hi < lo || bytes > kGuardedMostBytes || slot >= kSlots) std::abort();
        uint8_t *first = data(slot), *end = first + dataBytes();
        uint8_t *extentStart = nullptr;
        switch (placement) {
        case Placement::kEndFlush:
            extentStart = end - bytes;
            break;
        case Placement::kStartOffset:
            extentStart = first + (offset & 63);
            break;
        default: {
            // Both 16-byte alignments of 32-byte kernels: on and off a 32-byte line.
            const uintptr_t origin =
                ((reinterpret_cast<uintptr_t>(end) - uintptr_t(hi)) & ~uintptr_t(15)) - (offset & 0x30);
            extentStart = reinterpret_cast<uint8_t *>(origin) + lo;
            break;
        }
        }
        origin_ = extentStart - lo;
        extent_ = extentStart;
        bytes_ = bytes;
    }

    uint8_t *origin() const { return origin_; }  // the pointer handed to the kernel
    uint8_t *extent() const { return extent_; }  // first byte of the extent
    size_t bytes() const { return bytes_; }

private:
    static constexpr unsigned kSlots = 4;
    static size_t page() { return size_t(sysconf(_SC_PAGESIZE)); }
    // The most bytes, 63 of slack for an offset or the alignment, whole pages.
    static size_t dataBytes() { return (kGuardedMostBytes + 64 + page() - 1) / page() * page(); }

    static uint8_t *data(unsigned slot) {
        static uint8_t *slots[kSlots] = {};
        if (slots[slot] == nullptr) {
            const size_t mapped = dataBytes() + 2 * page();
            void *map = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (map == MAP_FAILED) std::abort();
            auto *bytes = static_cast<uint8_t *>(map);
            if (mprotect(bytes, page(), PROT_NONE) != 0 || mprotect(bytes + page() + dataBytes(), page(), PROT_NONE) != 0)
                std::abort();
            slots[slot] = bytes + page();
        }
        return slots[slot];
    }

    uint8_t *origin_ = nullptr, *extent_ = nullptr;
    size_t bytes_ = 0;
};

} // namespace tavrix::fuzz

#endif
