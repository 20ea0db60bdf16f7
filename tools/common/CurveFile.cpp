// Reading a curve file's bytes and handing them to the library's reader.
#include "CurveFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavrix::tools {

namespace {

// Reads an input whole into one string and turns it into a curve through the library's reader.
// readCurveFile runs the steps in order: readFileBytes collects the bytes, KV_ReadCurve parses
// them, takeCurve copies the result into vectors, and refusal words the message when the reader
// says no. While bytes arrive, readFileBytes decides once whether they are text, and if so a
// LineWatch follows the line lengths from chunk to chunk.
constexpr size_t kMaxLineBytes = size_t(1) << 20;

// Follows line lengths over the pieces of a text as they arrive.
class LineWatch {
public:
    // false once a line passes 1 MiB; line() is then its number
    bool feed(const char *data, size_t size) {
        // The counters live in the object, so a line or a "\r\n" pair may be split between two
        // calls and is still measured as one.
        for (size_t i = 0; i < size; ++i) {
            const char c = data[i];
            if (c == '\n' || c == '\r') {
                // "\r\n" is one line end: in "a\r\nb" the '\r' raises line_ to 1, the '\n' after
                // it is passed over, and line() gives 2 for "b".
                if (!(c == '\n' && lastWasCr_)) ++line_;
                lastWasCr_ = c == '\r';
                length_ = 0;
                continue;
            }
            lastWasCr_ = false;
            // Line ends are not part of the length, so a line of exactly 1048576 bytes passes and
            // the next byte is refused.
            if (++length_ > kMaxLineBytes) return false;
        }
        return true;
    }
    uint64_t line() const { return line_ + 1; }

private:
    uint64_t line_ = 0;  // line ends seen
    size_t length_ = 0;
    bool lastWasCr_ = false;
};

bool startsLikeMarkup(const std::string &bytes) {
    size_t i = 0;
    while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\r' || bytes[i] == '\n')) ++i;
    return (i < bytes.size() && bytes[i] == '<') || (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0);
}

} // namespace

std::string inputName(const std::string &path) { return path == "-" ? "standard input" : path; }

// The signature holds no zero byte, so comparing with a C string covers all eight bytes. The \x89
// escape ends at 'H', which is not a hexadecimal digit.
bool isHdf5(const std::string &bytes) { return bytes.size() >= 8 && bytes.compare(0, 8, "\x89HDF\r\n\x1a\n") == 0; }

bool readFileBytes(const std::string &path, std::string &bytes, std::string &error) {
    const bool standardInput = path == "-";
    const std::string name = inputName(path);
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
    static constexpr size_t kChunk = 1 << 16;
    bytes.clear();
    LineWatch watch;
    bool good = true, text = false, decided = false;
    for (;;) {
        const size_t at = bytes.size();
        bytes.resize(at + kChunk);
        const ssize_t got = read(fd, &bytes[at], kChunk);
        // Cuts the string back to what arrived. A failed read adds nothing, so a retry after EINTR
        // starts again from the same `at`.
        bytes.resize(at + (got > 0 ? static_cast<size_t>(got) : 0));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error = name + ": cannot read: " + std::strerror(errno);
            good = false;
            break;
        }
        if (got == 0) break;
        // Tested after each chunk, so exactly 1 GiB is accepted and the string exceeds the limit
        // by at most one 64 KiB chunk.
        if (bytes.size() > kMaxCurveFileBytes) {
            error = name + ": more than 1 GiB, more than any curve takes";
            good = false;
            break;
        }
        // Lines matter to text only: XML may stand on one line, HDF5 has none.
        if (!decided && (bytes.size() >= 8 || !startsLikeMarkup(bytes))) {
            decided = true;
            text = !isHdf5(bytes) && !startsLikeMarkup(bytes);
            if (text && !watch.feed(bytes.data(), at)) {
                error = name + ":" + std::to_string(watch.line()) + ": " + KV_CurveReadStatusText(KV_CURVE_LINE_TOO_LONG);
                good = false;
                break;
            }
        }
        // Only the new chunk is fed, as the watch remembers the earlier ones. With full 64 KiB
        // reads, 16 chunks of zeros reach the limit exactly and the 17th is refused.
        if (decided && text && !watch.feed(bytes.data() + at, static_cast<size_t>(got))) {
            error = name + ":" + std::to_string(watch.line()) + ": " + KV_CurveReadStatusText(KV_CURVE_LINE_TOO_LONG);
            good = false;
            break;
        }
    }
    // Every way out of the loop is a break, so a file opened here is closed once; standard input
    // stays open for the process.
    if (!standardInput) close(fd);
    return good;
}

void takeCurve(KV_Curve &from, Curve &curve) {
    // A negative count would become a huge size_t in the conversion, so it is taken as 0 points.
    const size_t n = from.points > 0 ? static_cast<size_t>(from.points) : 0;
    curve.q.assign(from.q, from.q + n);
    curve.intensity.assign(from.intensity, from.intensity + n);
    curve.error.assign(from.sigma, from.sigma + n);
    // The release comes last because the three copies above read from the arrays of `from`.
    KV_FreeCurve(&from);
}

std::string refusal(const std::string &name, const KV_CurveReadReport &report) {
    const std::string where = report.line > 0 ? name + ":" + std::to_string(report.line) : name;
    return where + ": " + KV_CurveReadStatusText(report.status);
}

bool readCurveFile(const std::string &path, const KV_CurveReadOptions &options, Curve &curve,
                   KV_CurveReadReport &report, std::string &error) {
    std::string bytes;
    // Cleared first, so that a file that cannot be read leaves a report of zeros rather than the
    // values of an earlier call.
    std::memset(&report, 0, sizeof report);
    if (!readFileBytes(path, bytes, error)) return false;
    KV_Curve read;
    if (KV_ReadCurve(bytes.data(), bytes.size(), &options, &read, &report) != KV_CURVE_OK) {
        error = refusal(inputName(path), report);
        return false;
    }
    // Reached only after KV_CURVE_OK; on a failure the caller's curve keeps what it held.
    takeCurve(read, curve);
    return true;
}

} // namespace tavrix::tools
