// Reading curve text: lines split at '\n', fields at blanks, numbers by
// the C library's rules (a fast exact parse first, strtod for what it does
// not take, such as a leading '+' or hexadecimal).
#include "CurveReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tavrix::tools {

namespace {

// Turns text into a checked curve, line by line, however the bytes are cut up. CurveParser::feed
// splits its input at '\n' and keeps an unfinished line in pending_; parseLine checks each line
// and appends one point; finish handles a last line without a line end. An error is latched by
// failed_, after which feed and finish return false at once. The two read functions feed a parser,
// call finish at the end of the input, and hand over the points read so far even when a line was
// refused.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == '\n'; }

// Both attempts must use up the whole field, so "1.5x" is refused by each. "nan" and "inf" do
// parse here; parseLine turns them away with its isfinite test.
bool parseNumber(const char *text, size_t length, double &value) {
    const std::from_chars_result fast = std::from_chars(text, text + length, value);
    if (fast.ec == std::errc() && fast.ptr == text + length) return true;
    // strtod needs a terminating zero, which a field inside a line lacks. A zero byte within the
    // field stops strtod before copy.size(), and the field is refused.
    const std::string copy(text, length);
    char *end = nullptr;
    // strtod does not reset errno on success, so an old ERANGE would otherwise refuse a good
    // number. A new one refuses values such as 1e999.
    errno = 0;
    value = std::strtod(copy.c_str(), &end);
    return end != copy.c_str() && end == copy.c_str() + copy.size() && errno != ERANGE;
}

// A field as the message shows it: at most 40 bytes, anything unprintable
// as an escape.
std::string shown(const char *text, size_t length) {
    std::string out;
    for (size_t i = 0; i < length && i < 40; ++i) {
        // Unsigned, so that a byte such as 0xff prints as \xff and is not widened as a negative
        // number.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        }
    }
    if (length > 40) out += "...";
    return out;
}

// %g keeps six significant digits, so the q in a message may be shorter than the one in the file.
std::string formatFloat(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

} // namespace

// Returns false so that callers can write `return fail(...)`. line_ still names the line being
// read, because feed raises it only after a line has passed.
bool CurveParser::fail(const std::string &problem) {
    error_ = name_ + ":" + std::to_string(line_) + ": " + problem;
    failed_ = true;
    return false;
}

// Nothing is appended until every check has passed, which keeps q, intensity and error the same
// length. Blank and comment lines return true without adding a point.
bool CurveParser::parseLine(const char *line, size_t length) {
    static const char *const kColumns[3] = {"q", "I", "error"};
    size_t at = 0;
    while (at < length && isBlank(line[at])) ++at;
    if (at == length || line[at] == '#') return true;
    const char *field[3];
    size_t fieldLength[3];
    int fields = 0;
    while (at < length) {
        const size_t start = at;
        while (at < length && !isBlank(line[at])) ++at;
        // Further fields are counted but not stored, so "1 2 3 4" is reported as four columns
        // without writing past field[2].
        if (fields < 3) {
            field[fields] = line + start;
            fieldLength[fields] = at - start;
        }
        ++fields;
        while (at < length && isBlank(line[at])) ++at;
    }
    if (fields != 3) return fail("expected three columns (q, I, error), found " + std::to_string(fields));
    double value[3];
    for (int c = 0; c < 3; ++c) {
        if (!parseNumber(field[c], fieldLength[c], value[c]) || !std::isfinite(value[c]))
            return fail(std::string(kColumns[c]) + " '" + shown(field[c], fieldLength[c]) +
                        "' is not a finite number");
    }
    if (!(value[0] > 0.0)) return fail("q must be greater than 0, found " + shown(field[0], fieldLength[0]));
    const float q = static_cast<float>(value[0]);
    // Compared after rounding to float, as that is what the curve stores: 0.1 followed by
    // 0.1000000001 gives the same float twice and is refused.
    if (!curve_.q.empty() && !(q > curve_.q.back()))
        return fail("q must increase from point to point, " + shown(field[0], fieldLength[0]) + " follows " +
                    formatFloat(curve_.q.back()));
    if (!(value[2] > 0.0)) return fail("the error must be greater than 0, found " + shown(field[2], fieldLength[2]));
    // The analysis works in single precision: a value that does not survive
    // the conversion (overflow to infinity, q or error underflowing to 0) is
    // refused here rather than left to the fits.
    if (!std::isfinite(q) || !(q > 0.0f) || !std::isfinite(static_cast<float>(value[1])) ||
        !std::isfinite(static_cast<float>(value[2])) || !(static_cast<float>(value[2]) > 0.0f))
        return fail("a value is out of the range of single precision");
    if (curve_.size() >= kMaxCurvePoints)
        return fail("more than " + std::to_string(kMaxCurvePoints) + " points, more than any curve has");
    curve_.q.push_back(q);
    curve_.intensity.push_back(static_cast<float>(value[1]));
    curve_.error.push_back(static_cast<float>(value[2]));
    return true;
}

bool CurveParser::feed(const char *data, size_t size) {
    if (failed_) return false;
    while (size > 0) {
        const char *end = static_cast<const char *>(std::memchr(data, '\n', size));
        const size_t piece = end != nullptr ? static_cast<size_t>(end - data) : size;
        // Tested before anything is appended, so pending_ never grows beyond 1 MiB. The '\n' is
        // not counted in the length.
        if (pending_.size() + piece > kMaxLineBytes) return fail("line longer than 1 MiB");
        // The '\n' does count towards the total: "ab\n" adds 3, while an unfinished "ab" adds 2.
        bytes_ += piece + (end != nullptr);
        if (bytes_ > kMaxCurveBytes) return fail("more than 1 GiB, more than any curve takes");
        if (end == nullptr) {
            pending_.append(data, piece);
            return true;
        }
        bool good;
        // A line lying wholly in this piece is parsed in place. Otherwise it is joined first: "0.1
        // 5" and then " 1\n" become "0.1 5 1".
        if (pending_.empty()) {
            good = parseLine(data, piece);
        } else {
            pending_.append(data, piece);
            good = parseLine(pending_.data(), pending_.size());
            // Cleared only after parsing, since parseLine reads straight from this storage.
            pending_.clear();
        }
        if (!good) return false;
        ++line_;
        data += piece + 1;
        size -= piece + 1;
    }
    return true;
}

bool CurveParser::finish() {
    if (failed_) return false;
    // Input that ends in '\n' leaves nothing pending. The clear below keeps a second finish from
    // adding the last point again.
    if (!pending_.empty()) {
        if (!parseLine(pending_.data(), pending_.size())) return false;
        pending_.clear();
    }
    if (curve_.size() == 0) {
        // No single line is to blame, so the message is built here without the line number that
        // fail would add.
        error_ = name_ + ": no data points";
        failed_ = true;
        return false;
    }
    return true;
}

bool readCurve(const char *data, size_t size, const std::string &name, Curve &curve, std::string &error) {
    CurveParser parser(name);
    const bool good = parser.feed(data, size) && parser.finish();
    curve = std::move(parser.curve());
    error = good ? std::string() : parser.error();
    return good;
}

bool readCurveFile(const std::string &path, Curve &curve, std::string &error) {
    const bool standardInput = path == "-";
    const std::string name = standardInput ? "standard input" : path;
    int fd = STDIN_FILENO;
    if (!standardInput) {
        // Looked at before opening, so that opening cannot block or act on a
        // device; checked again on the open descriptor.
        struct stat before;
        if (stat(path.c_str(), &before) != 0) {
            error = "cannot open " + path + ": " + std::strerror(errno);
            return false;
        }
        if (S_ISDIR(before.st_mode)) {
            error = path + ": is a directory, not a curve file";
            return false;
        }
        if (!S_ISREG(before.st_mode) && !S_ISFIFO(before.st_mode)) {
            error = path + ": not a regular file or a pipe";
            return false;
        }
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            error = "cannot open " + path + ": " + std::strerror(errno);
            return false;
        }
        struct stat opened;
        if (fstat(fd, &opened) != 0 || (!S_ISREG(opened.st_mode) && !S_ISFIFO(opened.st_mode))) {
            close(fd);
            error = path + ": not a regular file or a pipe";
            return false;
        }
    }
    CurveParser parser(name);
    static constexpr size_t kChunk = 1 << 16;
    // One buffer serves every read; the parser copies an unfinished line into pending_ before the
    // next read overwrites it.
    std::string buffer(kChunk, '\0');
    bool good = true;
    for (;;) {
        const ssize_t got = read(fd, &buffer[0], kChunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error = name + ": cannot read: " + std::strerror(errno);
            good = false;
            break;
        }
        if (got == 0) {
            // Called only at a real end of input. After a read error the last line may be
            // incomplete, so it is not parsed.
            good = parser.finish();
            break;
        }
        if (!parser.feed(buffer.data(), static_cast<size_t>(got))) {
            good = false;
            break;
        }
    }
    if (!standardInput) close(fd);
    if (!good && error.empty()) error = parser.error();
    // Points read before a failure are handed over too, whereas a file that could not be opened
    // leaves the caller's curve as it was.
    curve = std::move(parser.curve());
    return good;
}

} // namespace tavrix::tools
