// Lists an object stream file. The walk reads the file once, front to back,
// through one buffer: each object header is taken from the buffer and the
// payload is passed over inside it, or with one seek when it reaches past
// the buffer (read and dropped on a pipe). Nothing is kept per object.
#include "ObjectListing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <memory>

#include "libTavrix.h"

namespace tavrix::samples {

namespace {

// Walks the chain of objects in a file and reports it to an ObjectSink as events: opened, the file
// header, one event per object, then ended or damaged. walkObjectFile opens the path and lets walk
// step from header to header through a Reader, which buffers the input and hides whether it is a
// file or a pipe. The ObjectListing is passed along by value and returned as the summary.
// listObjectFile plugs in a sink that prints, and walkWithStreamClasses sends the same kinds of
// event while reading through CSFFileIO.
constexpr uint64_t kHeaderBytes = 8;
constexpr size_t kBufferBytes = size_t(1) << 20;

// The pattern must use PRIu64 for its numbers, two at most. Patterns with one number simply leave
// b unused.
std::string format(const char *pattern, uint64_t a, uint64_t b = 0) {
    char text[160];
    std::snprintf(text, sizeof text, pattern, a, b);
    return text;
}

// Put together byte by byte, so the result does not depend on the host's byte order or on
// alignment: 10 00 00 00 gives 16. The casts come before the shifts to keep the top byte out of a
// signed int.
uint32_t littleEndian32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Sequential reading of a regular file or a pipe. `position` is the offset
// of the next byte not yet consumed.
class Reader {
public:
    // A small file gets a buffer of its own size.
    Reader(int fd, bool regular, uint64_t size)
        : fd_(fd), regular_(regular), size_(size),
          capacity_(regular && size < kBufferBytes ? size_t(size) + kHeaderBytes : kBufferBytes),
          buffer_(new uint8_t[capacity_]) {}

    uint64_t position() const { return position_; }
    const std::string &error() const { return error_; }

    // Makes `want` bytes (at most the buffer) available at data(), fewer
    // only at the end of the file or on a read error; returns how many.
    size_t fill(size_t want) {
        // Filling consumes nothing: position_ stays put until skip is called, so a header can be
        // looked at first and then passed over as part of its object.
        if (end_ - begin_ >= want) return want;
        // Moves the unread tail to the front to make room behind it. Pointers taken from data()
        // earlier no longer point at the same bytes.
        if (end_ != begin_) std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
        while (end_ < want && !atEnd_) {
            // Asks for all the free space and not just `want`, so one read can serve many small
            // objects. This puts the descriptor ahead of position_ by the bytes still buffered.
            const ssize_t got = ::read(fd_, buffer_.get() + end_, capacity_ - end_);
            if (got > 0) {
                end_ += size_t(got);
            } else if (got == 0) {
                atEnd_ = true;
            } else if (errno != EINTR) {
                // A read error ends the input like a real end does; only error() tells them apart,
                // so callers must look at it before judging a short count.
                error_ = std::strerror(errno);
                atEnd_ = true;
            }
        }
        return end_ < want ? end_ : want;
    }
    const uint8_t *data() const { return buffer_.get() + begin_; }

    // Moves on by `bytes`, never past the end of the file; returns how far
    // it moved.
    uint64_t skip(uint64_t bytes) {
        const uint64_t buffered = end_ - begin_;
        if (bytes <= buffered) {
            begin_ += size_t(bytes);
            position_ += bytes;
            return bytes;
        }
        // The target lies beyond the buffer, so its whole content is dropped and counted as the
        // first part of the move.
        begin_ = end_ = 0;
        uint64_t moved = buffered;
        if (regular_) {
            // Stops at the end of the file: at position 90 of 100 bytes, a skip of 20 goes to 100
            // and returns 10. The seek is absolute because the descriptor is already ahead of
            // position_.
            const uint64_t target = position_ + bytes < size_ ? position_ + bytes : size_;
            if (::lseek(fd_, off_t(target), SEEK_SET) < 0) {
                error_ = std::strerror(errno);
                atEnd_ = true;
            } else {
                moved = target - position_;
                // Landing exactly on the end lets the next fill return 0 without another read.
                atEnd_ = target == size_;
            }
        } else {
            // A pipe cannot seek, so the bytes are read and dropped one buffer at a time until
            // enough have gone by or the input ends.
            while (moved < bytes && fill(1) > 0) {
                const uint64_t take = end_ - begin_ < bytes - moved ? end_ - begin_ : bytes - moved;
                begin_ += size_t(take);
                moved += take;
            }
        }
        position_ += moved;
        return moved;
    }

private:
    int fd_;
    bool regular_;
    uint64_t size_;
    // A small file gets 8 bytes more than its size, so that even an empty one has room for fill(8)
    // to ask for. Without free space, read would be asked for 0 bytes and its 0 would look like
    // the end.
    size_t capacity_;
    std::unique_ptr<uint8_t[]> buffer_;
    // The unread bytes are those from begin_ up to end_, and position_ is the file offset of the
    // byte at begin_.
    size_t begin_ = 0, end_ = 0;
    uint64_t position_ = 0;
    bool atEnd_ = false;
    std::string error_;
};

// For inputs that were never opened: the sink gets damaged without a preceding opened, which
// PrintingSink uses to choose its wording.
ObjectListing refused(ObjectListing listing, const std::string &why, ObjectSink &sink) {
    listing.damage = why;
    sink.damaged(0, why);
    return listing;
}

// The listing keeps the number of objects counted so far, so the caller still learns how far the
// walk got.
ObjectListing damagedAt(ObjectListing listing, uint64_t offset, const std::string &what, ObjectSink &sink) {
    listing.whole = false;
    listing.damageOffset = offset;
    listing.damage = what;
    sink.damaged(offset, what);
    return listing;
}

// Opens what the user named: a regular file or a pipe, nothing that never
// ends or is not a file (a directory, /dev/zero, a terminal).
int openListable(const char *path, struct stat &info, std::string &why) {
    if (::stat(path, &info) != 0) {
        why = std::string("cannot open ") + path + ": " + std::strerror(errno);
        return -1;
    }
    if (S_ISDIR(info.st_mode)) {
        why = std::string("cannot list ") + path + ": it is a directory";
        return -1;
    }
    if (!S_ISREG(info.st_mode) && !S_ISFIFO(info.st_mode)) {
        why = std::string("cannot list ") + path + ": not a regular file or a pipe";
        return -1;
    }
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    struct stat opened {};
    // The name may lead to something else by now, so the type of the opened file must match the
    // type seen before, for example regular both times.
    if (fd < 0 || ::fstat(fd, &opened) != 0 || (opened.st_mode & S_IFMT) != (info.st_mode & S_IFMT)) {
        // With an open descriptor the usual cause is a changed type, which sets no errno; EINVAL
        // stands in for it.
        why = std::string("cannot open ") + path + ": " + std::strerror(fd < 0 ? errno : EINVAL);
        if (fd >= 0) ::close(fd);
        return -1;
    }
    // From here on the size is that of the file actually opened, not of what the name led to
    // earlier.
    info = opened;
    return fd;
}

ObjectListing walk(Reader &reader, ObjectListing listing, ObjectSink &sink) {
    const size_t headerGot = reader.fill(kHeaderBytes);
    if (headerGot < kHeaderBytes) {
        // A read error is told apart from a file that is merely short; a file of 5 bytes gives "5
        // of 8 bytes".
        if (!reader.error().empty()) return damagedAt(listing, 0, "cannot be read: " + reader.error(), sink);
        return damagedAt(listing, 0, format("file header cut short (%" PRIu64 " of 8 bytes)", headerGot), sink);
    }
    sink.fileHeader(littleEndian32(reader.data()), littleEndian32(reader.data() + 4));
    reader.skip(kHeaderBytes);

    // Every step moves on by at least the 8-byte object header, so the walk
    // ends after at most fileBytes / 8 objects.
    for (;;) {
        // Taken before the header is read, so a damage report points at the start of the object
        // concerned.
        const uint64_t offset = reader.position();
        const size_t got = reader.fill(kHeaderBytes);
        if (!reader.error().empty())
            return damagedAt(listing, offset, "cannot be read: " + reader.error(), sink);
        // An end exactly between two objects is the only good end. A file of just the 8-byte
        // header is whole, with 0 objects.
        if (got == 0) break;
        if (got < kHeaderBytes)
            return damagedAt(listing, offset, format("object header cut short (%" PRIu64 " of 8 bytes)", got), sink);
        ListedObject object{listing.objects, littleEndian32(reader.data()), littleEndian32(reader.data() + 4),
                            offset};
        // The size includes the header, so 8 means an object without payload. A size of 0 would
        // keep the walk on the same spot for good.
        if (object.size < kHeaderBytes)
            return damagedAt(listing, offset,
                             format("object size %" PRIu64 " is smaller than the 8-byte object header", object.size),
                             sink);
        // Reported and counted before its payload is checked, so an object cut off by the end of
        // the file still appears, followed by the damage.
        sink.object(object);
        ++listing.objects;
        // The header has not been consumed yet, so the full size is skipped from the object's
        // start: offset 8 and size 24 lead to 32.
        const uint64_t moved = reader.skip(object.size);
        if (!reader.error().empty())
            return damagedAt(listing, offset, "cannot be read: " + reader.error(), sink);
        // In a 40-byte file, an object at offset 8 claiming 100 bytes moves only 32, and the
        // message gives both numbers.
        if (moved < object.size)
            return damagedAt(listing, offset,
                             format("object of %" PRIu64 " bytes runs past the end of the file (%" PRIu64
                                    " bytes left)",
                                    object.size, moved),
                             sink);
    }
    listing.whole = true;
    sink.ended(listing.objects);
    return listing;
}

// Right-aligned decimal in a field of `width` characters.
char *putNumber(char *at, uint64_t value, int width) {
    // The largest 64-bit value has 20 digits. They are produced last digit first and copied out in
    // reverse; the do loop makes 0 print as "0". A number wider than its field is written in full
    // and shifts the rest of the line.
    char digits[20];
    int n = 0;
    do {
        digits[n++] = char('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (int pad = width - n; pad > 0; --pad) *at++ = ' ';
    while (n > 0) *at++ = digits[--n];
    return at;
}

// Prints the listing. Object lines are formatted by hand into one buffer
// and written in large pieces: printf per line would cost more than the
// whole walk.
class PrintingSink : public ObjectSink {
public:
    explicit PrintingSink(FILE *out) : out_(out) {}
    ~PrintingSink() override { flush(); }

    void opened(const char *path, bool sizeKnown, uint64_t bytes) override {
        opened_ = true;
        // Copied because a damage message, which may come much later, names the path again.
        path_ = path;
        if (sizeKnown)
            std::fprintf(out_, "file: %s, %" PRIu64 " bytes\n", path, bytes);
        else
            std::fprintf(out_, "file: %s, a pipe\n", path);
    }
    void fileHeader(uint32_t magic, uint32_t version) override {
        std::fprintf(out_, "header: magic 0x%08" PRIx32 ", version %" PRIu32 "\n", magic, version);
        // A foreign magic or version only adds a note; the walk goes on.
        if (magic != CSFFileIO::kMagic || version != CSFFileIO::kVersion)
            std::fprintf(out_, "note: not this library's magic 0x%08" PRIx32 " and version %" PRIu32 "\n",
                         CSFFileIO::kMagic, CSFFileIO::kVersion);
        // The widths 8, 10, 10 and 12 must match those given to putNumber in object(), or the
        // headings drift from the columns.
        std::fprintf(out_, "%8s %10s %10s %12s\n", "ordinal", "type", "size", "offset");
    }
    void object(const ListedObject &object) override {
        // Makes room before formatting, because putNumber does not check any bounds itself.
        if (used_ + kLongestLine > sizeof lines_) flush();
        char *at = lines_ + used_;
        at = putNumber(at, object.ordinal, 8);
        *at++ = ' ';
        at = putNumber(at, object.type, 10);
        *at++ = ' ';
        at = putNumber(at, object.size, 10);
        *at++ = ' ';
        at = putNumber(at, object.offset, 12);
        *at++ = '\n';
        used_ = size_t(at - lines_);
    }
    void damaged(uint64_t offset, const std::string &what) override {
        // The object lines still waiting must reach out_ first, or the damage line would be
        // printed ahead of them.
        flush();
        if (opened_)  // else the file was refused: the reason names it
            std::fprintf(out_, "%s: damage at offset %" PRIu64 ": %s\n", path_.c_str(), offset, what.c_str());
        else
            std::fprintf(out_, "%s\n", what.c_str());
    }
    void ended(uint32_t objects) override {
        flush();
        std::fprintf(out_, "%" PRIu32 " objects, file whole\n", objects);
    }

private:
    static constexpr size_t kLongestLine = 8 + 1 + 10 + 1 + 10 + 1 + 20 + 1;
    void flush() {
        if (used_ != 0) std::fwrite(lines_, 1, used_, out_);
        used_ = 0;
    }
    FILE *out_;
    // Part of the object itself, so the printer in listObjectFile takes 64 KiB of stack.
    char lines_[1 << 16];
    size_t used_ = 0;
    bool opened_ = false;
    std::string path_;
};

} // namespace

ObjectListing walkObjectFile(const char *path, ObjectSink &sink) {
    ObjectListing listing;
    struct stat info {};
    std::string why;
    const int fd = openListable(path, info, why);
    if (fd < 0) return refused(listing, why, sink);
    listing.opened = true;
    const bool regular = S_ISREG(info.st_mode);
    sink.opened(path, regular, regular ? uint64_t(info.st_size) : 0);
    Reader reader(fd, regular, regular ? uint64_t(info.st_size) : 0);
    listing = walk(reader, listing, sink);
    // The length of a pipe is known only by walking it, so it is the number of bytes consumed,
    // which is less than the whole when damage stopped the walk.
    listing.fileBytes = regular ? uint64_t(info.st_size) : reader.position();
    // A failed close spoils only a walk that was good; damage found earlier keeps its own offset
    // and text. The sink has already received ended by then and gets damaged after it.
    if (::close(fd) != 0 && listing.whole) {
        listing.whole = false;
        listing.damageOffset = listing.fileBytes;
        listing.damage = std::string("closing failed: ") + std::strerror(errno);
        sink.damaged(listing.fileBytes, listing.damage);
    }
    return listing;
}

ObjectListing listObjectFile(const char *path, FILE *out) {
    PrintingSink printer(out);
    return walkObjectFile(path, printer);
}

ObjectListing walkWithStreamClasses(const char *path, ObjectSink &sink) {
    ObjectListing listing;
    struct stat info {};
    CSFFileIO file;
    // Pipes are refused here, since the space left for each object is worked out from the file
    // size.
    if (::stat(path, &info) != 0 || !S_ISREG(info.st_mode) || file.Open(path, 'r') == nullptr)
        return refused(listing, std::string("cannot open ") + path + " as a regular file", sink);
    listing.opened = true;
    listing.fileBytes = static_cast<uint64_t>(info.st_size);
    sink.opened(path, true, listing.fileBytes);

    CFileStreamBase::_FileHeader header{};
    if (file.ReadFileHeader(&header) != 8)
        return damagedAt(listing, 0, format("file header cut short (%" PRIu64 " of 8 bytes)", listing.fileBytes),
                         sink);
    sink.fileHeader(header.magic, header.version);
    for (;;) {
        const uint64_t offset = static_cast<uint64_t>(file.GetPos());
        const uint64_t left = listing.fileBytes - offset;
        CFileStreamBase::_FoBase object{};
        if (file.ReadObjectType(object, true) != 0) {
            // A header that could not be read with no bytes left is the normal end; with bytes
            // left, it was cut short.
            if (left == 0) break;
            return damagedAt(listing, offset, format("object header cut short (%" PRIu64 " of 8 bytes)", left),
                             sink);
        }
        if (object.size < kHeaderBytes)
            return damagedAt(listing, offset,
                             format("object size %" PRIu64 " is smaller than the 8-byte object header", object.size),
                             sink);
        sink.object({listing.objects, object.type, object.size, offset});
        // Counted before the size is compared with what is left, as in walk, so a cut-off last
        // object is included in both counts.
        ++listing.objects;
        // Checked against the file size before moving on, because the result of SkipObject is not
        // looked at.
        if (object.size > left)
            return damagedAt(listing, offset,
                             format("object of %" PRIu64 " bytes runs past the end of the file (%" PRIu64
                                    " bytes left)",
                                    object.size, left),
                             sink);
        file.SkipObject(object);
    }
    listing.whole = true;
    sink.ended(listing.objects);
    return listing;
}

} // namespace tavrix::samples
