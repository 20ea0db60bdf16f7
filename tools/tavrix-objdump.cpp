// tavrix-objdump FILE: lists an object stream file's header and objects
// (ordinal, type, size, offset) and reports damage with the offset where it
// starts. Exit status 0 for a whole file, 1 for a damaged or unreadable one,
// 2 for wrong arguments.
#include <cstdio>

#include "ObjectListing.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: tavrix-objdump FILE\n");
        return 2;
    }
    const tavrix::samples::ObjectListing listing = tavrix::samples::listObjectFile(argv[1], stdout);
    return listing.opened && listing.whole ? 0 : 1;
}
