// The exported symbol table of the shared library: its own names only.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

#include "AbiCheck.h"

// Inspects the built shared library from outside: two tests read its ELF data through readelf and
// nm, and the third loads it and calls a function. The tests do not depend on each other's order.
TEST(Abi, SharedLibraryCarriesItsSoname) {
    std::string command = std::string("readelf -d '") + TAVRIX_SHARED_LIBRARY + "' | grep SONAME";
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[512] = {0};
    ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
    pclose(pipe);
    EXPECT_NE(std::string(line).find("[libTavrix.so.0]"), std::string::npos) << line;
}

TEST(Abi, NoDependencySymbolIsReexported) {
    const auto &symbols = tavrix::test::exportedSymbols();
    // An empty list, as when nm could not run, would let the loops below pass without checking
    // anything.
    ASSERT_FALSE(symbols.empty());
    const char *foreignPrefixes[] = {"LZ4", "lz4", "lzf_", "deflate", "inflate", "compress", "uncompress",
                                     "crc32", "adler32", "zlib", "gsl_", "cblas_", "z_"};
    for (const std::string &symbol : symbols) {
        for (const char *prefix : foreignPrefixes) {
            // rfind with position 0 matches only at the start, so a prefix inside a longer name is
            // accepted.
            EXPECT_NE(symbol.rfind(prefix, 0), 0u) << "dependency symbol exported: " << symbol;
        }
    }
}

TEST(Abi, LibraryLoadsAndResolvesEntryPoints) {
    // RTLD_NOW binds every undefined function at load, so an unresolvable one fails here.
    void *handle = dlopen(TAVRIX_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    using GetVersion = int32_t (*)(uint16_t *);
    auto getVersion = reinterpret_cast<GetVersion>(dlsym(handle, "KV_GetVersion"));
    ASSERT_NE(getVersion, nullptr);
    uint16_t parts[4] = {};
    EXPECT_EQ(getVersion(parts), 0);
    EXPECT_EQ(parts[0], 78);
    dlclose(handle);
}
