// Reads the dynamic symbol table of the built shared library, so that each
// family's tests can check that its names are exported and the ABI test can
// check that nothing of a dependency is.
#ifndef TAVRIX_TESTS_ABICHECK_H
#define TAVRIX_TESTS_ABICHECK_H

#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace tavrix::test {

// Demangled names of the defined dynamic symbols of libTavrix.so, parameter
// lists included for C++ functions ("LibKorvex::DefaultCallback(CNiraSys*, ...)").
inline const std::vector<std::string> &exportedSymbols() {
    static const std::vector<std::string> symbols = [] {
        std::vector<std::string> out;
        std::string command = std::string("nm -D --defined-only -C '") + TAVRIX_SHARED_LIBRARY + "'";
        FILE *pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) return out;
        char line[4096];
        while (std::fgets(line, sizeof line, pipe) != nullptr) {
            std::string text(line);
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
            // "<address> <type> <name>"
            size_t first = text.find(' ');
            if (first == std::string::npos) continue;
            size_t second = text.find(' ', first + 1);
            if (second == std::string::npos) continue;
            out.push_back(text.substr(second + 1));
        }
        pclose(pipe);
        return out;
    }();
    return symbols;
}

// True when `name` is exported: a C name exactly, a C++ function by its
// qualified name whatever its parameters, or a class member
// ("CSFFileIO::Open").
inline bool isExported(const std::string &name) {
    for (const std::string &symbol : exportedSymbols()) {
        if (symbol == name) return true;
        if (symbol.compare(0, name.size(), name) == 0 && symbol.size() > name.size() &&
            symbol[name.size()] == '(')
            return true;
    }
    return false;
}

// The names among `names` that are not exported (empty when all are).
inline std::vector<std::string> missingExports(const std::vector<std::string> &names) {
    std::vector<std::string> missing;
    for (const std::string &name : names)
        if (!isExported(name)) missing.push_back(name);
    return missing;
}

} // namespace tavrix::test

#endif
