// tavrix-objdump FILE: lists an object stream file's header and objects
// (ordinal, type, size, offset) and reports damage with the offset where it
// starts. FILE is a regular file or a pipe; anything else (a directory, a
// device) is refused. Exit status 0 for a whole file, 1 for a damaged,
// refused or unreadable one, 2 for wrong arguments.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ObjectListing.h"

namespace {
constexpr const char *kUsage = "usage: tavrix-objdump FILE\n";
constexpr const char *kHelp =
    "\n"
    "Lists an object stream file: its header, then one line per object (ordinal,\n"
    "type, size, offset); damage is reported with the offset where it starts.\n"
    "FILE is a regular file or a named pipe; anything else is refused.\n"
    "Exit status: 0 a whole file, 1 a damaged, refused or unreadable one, 2 wrong\n"
    "arguments.\n";
}  // namespace

int main(int argc, char **argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        std::fputs(kHelp, stdout);
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
    }
    if (argc != 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    // A large buffer: a listing of small objects is millions of lines.
    static char outBuffer[1 << 16];
    std::setvbuf(stdout, outBuffer, _IOFBF, sizeof outBuffer);
    const tavrix::samples::ObjectListing listing = tavrix::samples::listObjectFile(argv[1], stdout);
    // The listing is only complete once it reached its reader: the final
    // flush and the close of standard output are where a full disk shows.
    const bool written = std::fflush(stdout) == 0 && !std::ferror(stdout);
    const int error = errno;
    if (std::fclose(stdout) != 0 || !written) {
        std::fprintf(stderr, "tavrix-objdump: writing the listing of %s failed: %s\n", argv[1],
                     std::strerror(written ? errno : error));
        return 1;
    }
    return listing.opened && listing.whole ? 0 : 1;
}
