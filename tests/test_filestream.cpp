// The object stream file: the stored bytes, reading back, the index of
// visited objects, navigation with SetObjPtr, the mode rules, damaged files
// (cut short, bad sizes), and the tavrix-objdump tool.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "AbiCheck.h"
#include "FullDisk.h"
#include "libTavrix.h"

// Found by argument lookup beside the index entry type, for the comparisons
// and messages of the tests.
static bool operator==(const CFileStreamBase::StreamObj &a, const CFileStreamBase::StreamObj &b) {
    return a.type == b.type && a.position == b.position;
}
// Lets a failed index comparison print entries such as {5, 8} instead of raw bytes.
static std::ostream &operator<<(std::ostream &out, const CFileStreamBase::StreamObj &entry) {
    return out << "{" << entry.type << ", " << entry.position << "}";
}

namespace {

using Bytes = std::vector<uint8_t>;
using StreamObj = CFileStreamBase::StreamObj;
using FoBase = CFileStreamBase::_FoBase;

// A reader that shows its index and mode to the tests.
class InspectedFile : public CSFFileIO {
public:
    // Copies the index into a vector, so a test can compare it as a whole and later calls on the
    // reader do not change what was taken.
    std::vector<StreamObj> index() const { return {m_objList.begin(), m_objList.end()}; }
    // The letter given to Open, or 0 while no file is open.
    char mode() const { return m_mode; }
};

// SetObjPtr takes its key as this type; the cast lets tests pass plain numbers, among them 0,
// which matches objects of any type.
CSFFileIO::FileObjectID id(uint32_t type) { return static_cast<CSFFileIO::FileObjectID>(type); }

// Writes the lowest byte first whatever the machine's own order is: 108 becomes 6C 00 00 00.
void putU32(Bytes &out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// Fills a payload that can be rebuilt from its length and seed: seed 1 gives 1, 38, 75 and so on,
// cut to 8 bits. The i >> 3 term adds one more every 8 bytes, so a payload read from a shifted
// position does not match by chance of a short pattern.
Bytes payloadBytes(size_t length, uint8_t seed) {
    Bytes data(length);
    for (size_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(seed + 37 * i + (i >> 3));
    return data;
}

// One object as a test describes it: the fields after the 8-byte object
// header that the host's record for this type carries, and the payload.
struct TestObject {
    uint32_t type;
    std::vector<uint32_t> extraFields;
    Bytes payload;
    // The type and size words take 8 bytes and each further field 4, so an object with one field
    // has a 12-byte header.
    uint64_t headerLen() const { return 8 + 4 * extraFields.size(); }
    // The stored size covers header and payload together. That is why adding it to an object's
    // start gives the start of the next one.
    uint32_t size() const { return static_cast<uint32_t>(headerLen() + payload.size()); }
};

// The stored bytes of a file, built independently of the library from the
// layout: file header, then each object's type, size, fields and payload.
Bytes expectedFile(const std::vector<TestObject> &objects, uint32_t magic = 0x72786673, uint32_t version = 1) {
    Bytes out;
    putU32(out, magic);
    putU32(out, version);
    for (const TestObject &object : objects) {
        putU32(out, object.type);
        putU32(out, object.size());
        for (uint32_t field : object.extraFields) putU32(out, field);
        out.insert(out.end(), object.payload.begin(), object.payload.end());
    }
    return out;
}

// The first object follows the 8-byte file header, and each later one starts where the previous
// ends. For mixedObjects this gives 8, 36, 51, 75, 84 and 129, with the end of the file at 137.
std::vector<uint32_t> startsOf(const std::vector<TestObject> &objects) {
    std::vector<uint32_t> starts;
    uint32_t position = 8;
    for (const TestObject &object : objects) {
        starts.push_back(position);
        position += object.size();
    }
    return starts;
}

// A host's record: the object header and up to four fields, the record
// length telling how many of them belong to the type.
struct HostRecord {
    // The base must stay the first member: the library gets its address and the record length, and
    // takes the fields from the bytes right behind it.
    FoBase base;
    uint32_t fields[4];
};

// Three types with records of 8, 12 and 24 bytes.
std::vector<TestObject> mixedObjects() {
    // The sizes are 28, 15, 24, 9, 45 and 8 bytes. Two objects have no payload, and one of these
    // is last, so the file ends directly after an object header.
    return {
        {1, {}, payloadBytes(20, 1)},
        {2, {640}, payloadBytes(3, 2)},
        {7, {4, 3, 2, 1}, payloadBytes(0, 3)},
        {1, {}, payloadBytes(1, 4)},
        {2, {480}, payloadBytes(33, 5)},
        {3, {}, payloadBytes(0, 6)},
    };
}

// Every test works in its own directory, removed afterwards; the alarm turns
// a hang into a failed test.
class FileStream : public testing::Test {
protected:
    void SetUp() override {
        alarm(60);
        std::string pattern = testing::TempDir() + "tavrix-filestream-XXXXXX";
        // mkdtemp replaces the X characters in place, so it needs the string's own writable
        // buffer, and the name is stored after the call.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        directory_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        // The error_code form reports a failed removal without throwing, so cleaning up cannot
        // fail a test that passed.
        std::filesystem::remove_all(directory_, ignored);
        // Cancels the pending alarm, which would otherwise end the process during a later test.
        alarm(0);
    }

    std::string path(const char *name) const { return directory_ + "/" + name; }

    // A file that cannot be opened gives an empty result, the same as an empty file.
    static Bytes readBytes(const std::string &file) {
        std::ifstream in(file, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The stream closes when the function returns, so the bytes are written out before the library
    // opens the file.
    static void writeBytes(const std::string &file, const Bytes &bytes) {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    // Writes `objects` through the library, checking each result.
    void writeThroughLibrary(const std::string &file, const std::vector<TestObject> &objects) {
        CSFFileIO writer;
        ASSERT_NE(writer.Open(file.c_str(), 'w'), nullptr);
        ASSERT_EQ(writer.WriteInitialObjects(), 0);
        for (const TestObject &object : objects) {
            // The record starts zeroed, so the type and size checked after the call can only have
            // come from WriteObject.
            HostRecord record{};
            std::copy(object.extraFields.begin(), object.extraFields.end(), record.fields);
            ASSERT_EQ(writer.WriteObject(&record.base, object.type, object.headerLen(), object.payload.data(),
                                         object.payload.size()),
                      static_cast<int32_t>(object.size()));
            EXPECT_EQ(record.base.type, object.type);
            EXPECT_EQ(record.base.size, object.size());
            // Writing does not add to the index, so the count stays 0 however many objects have
            // gone out.
            EXPECT_EQ(writer.GetNumObj(0), 0u);
        }
        EXPECT_EQ(writer.Close(), 0);
    }

    std::string directory_;
};

// ---- the documented single-object file ----

TEST_F(FileStream, NewInstanceIsClosedAndRefusesEverything) {
    InspectedFile file;
    EXPECT_EQ(file.Close(), -1);
    EXPECT_EQ(file.GetNumObj(0), 0u);
    EXPECT_EQ(file.mode(), 0);
    EXPECT_EQ(file.GetPos(), -1);
    EXPECT_EQ(file.SetPos(0), -1);
    // SetObjPtr returns the number of objects it passed, so without a file the answer is 0 where
    // the other calls give -1.
    EXPECT_EQ(file.SetObjPtr(0, 0, id(0)), 0);
    CFileStreamBase::_FileHeader fileHeader{};
    FoBase header{};
    uint8_t buffer[16] = {};
    EXPECT_EQ(file.ReadFileHeader(&fileHeader), -1);
    EXPECT_EQ(file.ReadObjectType(header, true), -1);
    EXPECT_EQ(file.ReadObject(&header, 1, 8, false), -1);
    EXPECT_EQ(file.ReadData(buffer, 4, false), -1);
    EXPECT_EQ(file.SkipObject(header), -1);
    EXPECT_EQ(file.WriteFileHeader(1, 2), -1);
    EXPECT_EQ(file.WriteObject(&header, 1, 8, buffer, 4), -1);
    EXPECT_EQ(file.WriteData(buffer, 4), -1);
    // This call returns 0 even though no file is open. Its result therefore does not show whether
    // the header was written; GetPos or the next write does.
    EXPECT_EQ(file.WriteInitialObjects(), 0);
}

TEST_F(FileStream, WritesTheDocumentedBytes) {
    const Bytes data = payloadBytes(100, 9);
    CSFFileIO writer;
    ASSERT_NE(writer.Open(path("one.obj").c_str(), 'w'), nullptr);
    EXPECT_EQ(writer.WriteInitialObjects(), 0);
    // The file header is two 32-bit words, so the first object starts at 8.
    EXPECT_EQ(writer.GetPos(), 8);
    FoBase header{};
    // The result is the whole object, 8 header bytes and 100 of payload, and the same number goes
    // into the size field.
    EXPECT_EQ(writer.WriteObject(&header, 5, 8, data.data(), data.size()), 108);
    EXPECT_EQ(header.type, 5u);
    EXPECT_EQ(header.size, 108u);
    EXPECT_EQ(writer.GetNumObj(0), 0u);
    EXPECT_EQ(writer.Close(), 0);

    // The bytes are spelled out instead of built with putU32, so this test also guards the
    // helper's byte order. The last word is 108, or 0x6C.
    Bytes expected = {0x73, 0x66, 0x78, 0x72, 0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x6C, 0x00, 0x00, 0x00};
    expected.insert(expected.end(), data.begin(), data.end());
    EXPECT_EQ(readBytes(path("one.obj")), expected);
}

TEST_F(FileStream, ReadsTheDocumentedFileBackWithItsIndex) {
    const Bytes data = payloadBytes(100, 9);
    writeThroughLibrary(path("one.obj"), {{5, {}, data}});
    InspectedFile reader;
    ASSERT_NE(reader.Open(path("one.obj").c_str(), 'r'), nullptr);
    EXPECT_EQ(reader.mode(), 'r');
    CFileStreamBase::_FileHeader fileHeader{};
    EXPECT_EQ(reader.ReadFileHeader(&fileHeader), 8);
    EXPECT_EQ(fileHeader.magic, 0x72786673u);
    EXPECT_EQ(fileHeader.version, 1u);
    EXPECT_TRUE(reader.index().empty());

    FoBase header{};
    // Peeking reads the 8-byte object header and goes back, so the next call finds the same
    // object.
    EXPECT_EQ(reader.ReadObjectType(header, true), 0);
    EXPECT_EQ(reader.GetPos(), 8);
    EXPECT_TRUE(reader.index().empty()) << "peeking never indexes";
    // The same read without peek moves past the object header and enters the object in the index
    // by its start, 8, not by the position reached.
    EXPECT_EQ(reader.ReadObjectType(header, false), 0);
    EXPECT_EQ(header.type, 5u);
    EXPECT_EQ(header.size, 108u);
    EXPECT_EQ(reader.GetPos(), 16);
    EXPECT_EQ(reader.index(), (std::vector<StreamObj>{{5, 8}}));
    // Type 0 counts objects of any type; another number counts that type alone.
    EXPECT_EQ(reader.GetNumObj(0), 1u);
    EXPECT_EQ(reader.GetNumObj(5), 1u);
    EXPECT_EQ(reader.GetNumObj(6), 0u);

    Bytes payload(100);
    // A peek at the payload returns to its start, so the full read below still finds all 100
    // bytes.
    EXPECT_EQ(reader.ReadData(payload.data(), 40, true), 40);
    EXPECT_EQ(reader.GetPos(), 16);
    EXPECT_EQ(reader.ReadData(payload.data(), payload.size(), false), 100);
    EXPECT_EQ(payload, data);
    // At the end of the file no header is left, which is how a loop over objects learns that it is
    // done.
    EXPECT_EQ(reader.ReadObjectType(header, true), -1) << "end of file";

    // Reading the object a second time adds nothing.
    EXPECT_EQ(reader.SetPos(8), 0);
    EXPECT_EQ(reader.ReadObjectType(header, false), 0);
    EXPECT_EQ(reader.SetPos(8), 0);
    EXPECT_EQ(reader.ReadObject(&header, 5, 8, false), 0);
    EXPECT_EQ(reader.SetPos(8), 0);
    // SkipObject goes on from the current position by the size in the header it is given, so the
    // reader must stand at the object's start: 8 + 108 = 116.
    EXPECT_EQ(reader.SkipObject(header), 0);
    EXPECT_EQ(reader.GetPos(), 116);
    // Index entries are tied to the start position, so the three further visits to offset 8 leave
    // a single entry.
    EXPECT_EQ(reader.index(), (std::vector<StreamObj>{{5, 8}}));
}

TEST_F(FileStream, ReadObjectOfAnotherTypeStaysAtTheObjectStart) {
    writeThroughLibrary(path("one.obj"), {{5, {}, payloadBytes(100, 9)}});
    for (bool peek : {false, true}) {
        SCOPED_TRACE(peek ? "peek" : "no peek");
        InspectedFile reader;
        ASSERT_NE(reader.Open(path("one.obj").c_str(), 'r'), nullptr);
        ASSERT_EQ(reader.SetPos(8), 0);
        FoBase header{};
        // The type in the file is 5, so asking for 6 fails. The position returns to the object's
        // start even without peek, which lets a caller look at the filled record and try again
        // with the right type.
        EXPECT_EQ(reader.ReadObject(&header, 6, 8, peek), -1);
        EXPECT_EQ(header.type, 5u) << "the record is filled all the same";
        EXPECT_EQ(reader.GetPos(), 8);
        EXPECT_TRUE(reader.index().empty());

        EXPECT_EQ(reader.ReadObject(&header, 5, 8, peek), 0);
        EXPECT_EQ(reader.GetPos(), peek ? 8 : 16);
        EXPECT_EQ(reader.index(), (std::vector<StreamObj>{{5, 8}})) << "a matching ReadObject indexes, peek or not";
        // The low 32 bits are 5, so the peeking reader, still at 8, finds a match. The other
        // reader has moved to 16, where the payload's first bytes are taken as a header whose type
        // is not 5.
        EXPECT_EQ(reader.ReadObject(&header, uint64_t{5} | (uint64_t{1} << 32), 8, true), peek ? 0 : -1)
            << "CSFFileIO compares the low 32 bits of the type";
    }
}

TEST_F(FileStream, ShortOrEmptyReadDataClosesTheInstance) {
    writeThroughLibrary(path("one.obj"), {{5, {}, payloadBytes(100, 9)}});
    // Three ways to get no full read: nothing asked for, one byte more than the 100 stored, and a
    // length whose low 32 bits are 0.
    for (uint64_t length : {uint64_t{0}, uint64_t{101}, uint64_t{1} << 32}) {
        SCOPED_TRACE(length);
        InspectedFile reader;
        ASSERT_NE(reader.Open(path("one.obj").c_str(), 'r'), nullptr);
        FoBase header{};
        ASSERT_EQ(reader.SetPos(8), 0);
        ASSERT_EQ(reader.ReadObjectType(header, false), 0);
        ASSERT_EQ(reader.GetNumObj(0), 1u);
        // The extra byte past the payload keeps its 0xEE, which shows that the long read stored no
        // more than the file held.
        Bytes buffer(101, 0xEE);
        // 2^32 moves its low 32 bits' worth: nothing, a short read.
        EXPECT_EQ(reader.ReadData(buffer.data(), length, false), -1);
        // Closing also drops the index and the position, so a caller cannot go on from where the
        // read failed and must open the file again.
        EXPECT_EQ(reader.mode(), 0);
        EXPECT_EQ(reader.GetNumObj(0), 0u);
        EXPECT_EQ(reader.GetPos(), -1);
        EXPECT_EQ(reader.Close(), -1) << "already closed";
        EXPECT_EQ(reader.ReadObjectType(header, true), -1);
        EXPECT_EQ(buffer[100], 0xEE) << "nothing written past the bytes that were there";
    }
}

TEST_F(FileStream, WrongModeCallsReturnMinusOneAndChangeNothing) {
    writeThroughLibrary(path("one.obj"), {{5, {}, payloadBytes(100, 9)}});
    const Bytes before = readBytes(path("one.obj"));
    {
        InspectedFile reader;
        ASSERT_NE(reader.Open(path("one.obj").c_str(), 'r'), nullptr);
        // The values 77 and 99 differ from anything the call would fill in, so a refused
        // WriteObject that still touched the record would be seen.
        FoBase header{77, 99};
        uint8_t data[8] = {};
        EXPECT_EQ(reader.WriteFileHeader(1, 1), -1);
        EXPECT_EQ(reader.WriteObject(&header, 5, 8, data, sizeof data), -1);
        EXPECT_EQ(header.type, 77u);
        EXPECT_EQ(header.size, 99u);
        EXPECT_EQ(reader.WriteData(data, sizeof data), -1);
        // Opening reads nothing: the position is 0, before the file header, until the host reads
        // or skips it.
        EXPECT_EQ(reader.GetPos(), 0);
    }
    // The reader's block has ended, so its file is closed before the bytes are compared.
    EXPECT_EQ(readBytes(path("one.obj")), before);

    InspectedFile writer;
    ASSERT_NE(writer.Open(path("new.obj").c_str(), 'w'), nullptr);
    ASSERT_EQ(writer.WriteInitialObjects(), 0);
    CFileStreamBase::_FileHeader fileHeader{3, 4};
    FoBase header{5, 200};
    uint8_t buffer[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(writer.ReadFileHeader(&fileHeader), -1);
    EXPECT_EQ(writer.ReadObjectType(header, false), -1);
    EXPECT_EQ(writer.ReadObject(&header, 5, 8, false), -1);
    EXPECT_EQ(writer.ReadData(buffer, sizeof buffer, false), -1);
    EXPECT_EQ(writer.SkipObject(header), -1);
    EXPECT_EQ(writer.SetObjPtr(0, 0, id(0)), 0) << "nothing to walk or scan while writing";
    // Only a read that was tried and came up short closes the file; one refused for the mode
    // leaves the writer usable.
    EXPECT_EQ(writer.mode(), 'w') << "a refused ReadData does not close";
    EXPECT_EQ(writer.GetPos(), 8);
    EXPECT_EQ(fileHeader.magic, 3u);
    EXPECT_EQ(header.size, 200u);
    EXPECT_EQ(buffer[0], 1);
}

TEST_F(FileStream, OpenWithAnUnknownModeClosesTheOpenFile) {
    writeThroughLibrary(path("one.obj"), {{5, {}, payloadBytes(100, 9)}});
    InspectedFile file;
    ASSERT_NE(file.Open(path("one.obj").c_str(), 'r'), nullptr);
    FoBase header{};
    ASSERT_EQ(file.SetPos(8), 0);
    // The file has one object, so asking for the one after it scans to the end and returns 1. This
    // fills the index, whose clearing is checked below.
    ASSERT_EQ(file.SetObjPtr(0, 1, id(0)), 1);
    ASSERT_EQ(file.GetNumObj(0), 1u);
    // The open file is closed before the new mode is judged, so a failed Open does not leave the
    // old file in use.
    EXPECT_EQ(file.Open(path("one.obj").c_str(), 'x'), nullptr);
    EXPECT_EQ(file.mode(), 0);
    EXPECT_EQ(file.GetNumObj(0), 0u);
    EXPECT_EQ(file.Close(), -1);

    EXPECT_EQ(file.Open(path("missing/none.obj").c_str(), 'r'), nullptr);
    // A null path is answered with a null stream, like a path whose folder is missing.
    EXPECT_EQ(file.Open(nullptr, 'r'), nullptr);
    EXPECT_EQ(file.mode(), 0);
    EXPECT_EQ(file.ReadObjectType(header, true), -1);

    // Opening again for writing empties the file.
    ASSERT_NE(file.Open(path("one.obj").c_str(), 'w'), nullptr);
    EXPECT_EQ(file.Close(), 0);
    // Opening for writing cuts the file to 0 bytes at once. The file header comes from
    // WriteInitialObjects, which is not called here.
    EXPECT_TRUE(readBytes(path("one.obj")).empty());
}

TEST_F(FileStream, DestroyingAnOpenInstanceClosesIt) {
    auto writer = std::make_unique<CSFFileIO>();
    ASSERT_NE(writer->Open(path("left-open.obj").c_str(), 'w'), nullptr);
    writer->WriteInitialObjects();
    FoBase header{};
    const Bytes data = payloadBytes(12, 1);
    ASSERT_EQ(writer->WriteObject(&header, 3, 8, data.data(), data.size()), 20);
    // The destructor does the work of Close. On disk are then 8 bytes of file header and the
    // 20-byte object, 28 in all.
    writer.reset();  // flushes and closes: the bytes are on disk
    EXPECT_EQ(readBytes(path("left-open.obj")).size(), 28u);

    // A reader with a filled index: the leak checker of the sanitizer build
    // reports the stream or the index if they stay behind.
    auto reader = std::make_unique<CSFFileIO>();
    ASSERT_NE(reader->Open(path("left-open.obj").c_str(), 'r'), nullptr);
    ASSERT_EQ(reader->SetPos(8), 0);
    ASSERT_EQ(reader->SetObjPtr(0, 5, id(0)), 1);
    ASSERT_EQ(reader->GetNumObj(3), 1u);
    reader.reset();
}

TEST_F(FileStream, MovingHandsTheOpenFileOver) {
    writeThroughLibrary(path("one.obj"), {{5, {}, payloadBytes(100, 9)}});
    InspectedFile first;
    ASSERT_NE(first.Open(path("one.obj").c_str(), 'r'), nullptr);
    ASSERT_EQ(first.SetPos(8), 0);
    ASSERT_EQ(first.SetObjPtr(0, 3, id(0)), 1);
    // The stream, its position and the index go over together, so the new owner can go on reading
    // without opening or scanning again.
    InspectedFile second(std::move(first));
    // The instance moved from behaves like a closed one: its calls stay valid, Close gives -1 and
    // its index is empty.
    EXPECT_EQ(first.Close(), -1);
    EXPECT_EQ(first.GetNumObj(0), 0u);
    EXPECT_EQ(second.index(), (std::vector<StreamObj>{{5, 8}}));
    // The object is found in the index taken over, and the position goes to its start at 8. The
    // ReadObject further down relies on that.
    EXPECT_EQ(second.SetObjPtr(0, 0, id(5)), 0);

    InspectedFile third;
    ASSERT_NE(third.Open(path("other.obj").c_str(), 'w'), nullptr);
    // The target gives up its own file before taking the new one. Nothing had been written to
    // other.obj, so it is left with 0 bytes.
    third = std::move(second);  // closes other.obj first
    EXPECT_EQ(second.mode(), 0);
    FoBase header{};
    EXPECT_EQ(third.ReadObject(&header, 5, 8, false), 0);
    EXPECT_EQ(header.size, 108u);
    EXPECT_TRUE(readBytes(path("other.obj")).empty());
}

// ---- several objects ----

TEST_F(FileStream, SeveralTypesWithLongerHeaderRecordsRoundTrip) {
    const std::vector<TestObject> objects = mixedObjects();
    writeThroughLibrary(path("mixed.obj"), objects);
    EXPECT_EQ(readBytes(path("mixed.obj")), expectedFile(objects));

    InspectedFile reader;
    ASSERT_NE(reader.Open(path("mixed.obj").c_str(), 'r'), nullptr);
    CFileStreamBase::_FileHeader fileHeader{};
    ASSERT_EQ(reader.ReadFileHeader(&fileHeader), 8);
    const std::vector<uint32_t> starts = startsOf(objects);
    for (size_t i = 0; i < objects.size(); ++i) {
        const TestObject &object = objects[i];
        SCOPED_TRACE(i);
        FoBase peeked{};
        ASSERT_EQ(reader.ReadObjectType(peeked, true), 0);
        EXPECT_EQ(peeked.type, object.type);
        EXPECT_EQ(peeked.size, object.size());
        // The record is exactly as long as the type's header: the sanitizer
        // build catches a read that fills more.
        std::vector<uint32_t> record(object.headerLen() / 4);
        auto *header = reinterpret_cast<FoBase *>(record.data());
        ASSERT_EQ(reader.ReadObject(header, object.type, object.headerLen(), false), 0);
        // The first two words are the type and size, so the type's own fields start at the third.
        EXPECT_EQ(std::vector<uint32_t>(record.begin() + 2, record.end()), object.extraFields);
        EXPECT_EQ(reader.GetPos(), starts[i] + static_cast<int64_t>(object.headerLen()));
        // ReadData with a length of 0 closes the instance, so an object without payload must be
        // passed over without calling it.
        if (!object.payload.empty()) {
            Bytes payload(object.payload.size());
            ASSERT_EQ(reader.ReadData(payload.data(), payload.size(), false), static_cast<int32_t>(payload.size()));
            EXPECT_EQ(payload, object.payload);
        }
        // One entry is added per object although each was looked at twice: the peek adds nothing
        // and the matching ReadObject adds one.
        EXPECT_EQ(reader.GetNumObj(0), i + 1);
    }
    EXPECT_EQ(reader.GetNumObj(1), 2u);
    EXPECT_EQ(reader.GetNumObj(2), 2u);
    EXPECT_EQ(reader.GetNumObj(7), 1u);
    EXPECT_EQ(reader.GetNumObj(3), 1u);
    std::vector<StreamObj> expectedIndex;
    // Entries appear in the order of the visits, which here is the order in the file.
    for (size_t i = 0; i < objects.size(); ++i) expectedIndex.push_back({objects[i].type, starts[i]});
    EXPECT_EQ(reader.index(), expectedIndex);
}

// /dev/full takes the open but fails every write that reaches it. Writing
// is unbuffered, so the object that did not fit fails at its own
// WriteObject, small or large, and Close() reports the loss again.
TEST_F(FileStream, FullDeviceFailsTheWriteAndTheClose) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    const Bytes large = payloadBytes(size_t(1) << 20, 9);
    for (const size_t length : {size_t(100), large.size()}) {
        InspectedFile writer;
        FILE *device = writer.Open("/dev/full", 'w');
        ASSERT_NE(device, nullptr);
        // Only the device itself fails every write (a machine may have
        // something else under its name for a moment).
        struct stat status {};
        // The check is made on the stream that was opened, not on the path, so it judges the file
        // the writes really go to.
        if (fstat(fileno(device), &status) != 0 || !S_ISCHR(status.st_mode)) GTEST_SKIP() << "/dev/full is no device";
        // The header write cannot reach the device either, yet this call answers 0; the failure
        // shows at WriteObject and at Close.
        EXPECT_EQ(writer.WriteInitialObjects(), 0);
        FoBase header{};
        EXPECT_EQ(writer.WriteObject(&header, 5, sizeof header, large.data(), length), -1) << length;
        EXPECT_EQ(writer.Close(), -1) << "an object was lost";
        // The -1 from Close stands for a loss here and for no open file two lines further down.
        // The mode and position show that the first call did release the file.
        EXPECT_EQ(writer.mode(), 0) << "closed all the same";
        EXPECT_EQ(writer.GetPos(), -1);
        EXPECT_EQ(writer.Close(), -1) << "nothing left to close";
    }
}

// A file system that fills up while objects of uneven sizes are written:
// the write that does not fit fails, the file ends after the last whole
// object and reads back without damage, and Close() returns -1.
TEST_F(FileStream, FullDiskKeepsEveryWholeObjectAndReportsTheLoss) {
    const size_t diskBytes = size_t(4) << 20;
    tavrix::test::FullDisk disk(diskBytes);
    if (!disk.usable()) GTEST_SKIP() << "no scratch folder";
    const std::string path = disk.dir() + "/filling.obj";
    // Each object is 7919 bytes longer than the one before, so the disk's end falls at no regular
    // place. By these lengths the first 19 payloads add up to 4204149 bytes, more than 4 MiB, so
    // the bound of 60 leaves ample room.
    auto objectLength = [](int k) { return size_t(150000) + size_t(k) * 7919; };
    // Exit status: the objects written whole, or 200 and above for a write
    // that was not reported as failed.
    const int whole = disk.writeInChild([&] {
        CSFFileIO writer;
        if (writer.Open(path.c_str(), 'w') == nullptr) return 250;
        writer.WriteInitialObjects();
        int written = 0;
        for (;; ++written) {
            if (written == 60) return 251;  // the disk never filled
            const Bytes payload = payloadBytes(objectLength(written), uint8_t(written));
            FoBase header{};
            const int32_t size = writer.WriteObject(&header, 1 + written % 3, sizeof header, payload.data(),
                                                    payload.size());
            // The first failed write ends the loop without being counted, so the result is the
            // number of whole objects.
            if (size == -1) break;
            if (size != int32_t(sizeof header + payload.size())) return 252;
        }
        // After the failed write the position and the file's length must agree: whatever part of
        // the object had gone out is taken back.
        if (uint64_t(writer.GetPos()) != std::filesystem::file_size(path)) return 253;
        return writer.Close() == -1 ? written : 254;
    });
    ASSERT_GT(whole, 0) << "mounted: " << disk.mounted();
    // Also catches the codes 250 to 254, each of which names the step that went wrong.
    ASSERT_LT(whole, 60) << "status " << whole;
    uint64_t end = 8;
    for (int k = 0; k < whole; ++k) end += sizeof(FoBase) + objectLength(k);
    EXPECT_EQ(std::filesystem::file_size(path), end) << "the file ends after the last whole object";
    InspectedFile reader;
    ASSERT_NE(reader.Open(path.c_str(), 'r'), nullptr);
    CFileStreamBase::_FileHeader fileHeader{};
    ASSERT_EQ(reader.ReadFileHeader(&fileHeader), 8);
    for (int k = 0; k < whole; ++k) {
        FoBase header{};
        // Type, length and seed follow from k by the same formulas the writer used, so the objects
        // can be checked without keeping them.
        ASSERT_EQ(reader.ReadObject(&header, 1 + k % 3, sizeof header, false), 0) << "object " << k;
        // The stored size includes the object header, which is taken off to get the payload's
        // length.
        Bytes back(header.size - sizeof header);
        ASSERT_EQ(reader.ReadData(back.data(), back.size(), false), int32_t(back.size()));
        EXPECT_EQ(back, payloadBytes(objectLength(k), uint8_t(k))) << "object " << k;
    }
    FoBase after{};
    EXPECT_EQ(reader.ReadObjectType(after, true), -1) << "nothing behind the last whole object";
}

TEST_F(FileStream, WriteObjectRefusesRecordsThatCannotBeWalked) {
    struct Case {
        uint64_t headerLen;
        uint64_t dataLen;
    };
    // Records shorter than the object header, and totals the 32-bit size
    // field cannot hold (nothing is read from the 8-byte payload).
    const Case cases[] = {{0, 4}, {4, 4}, {7, 0}, {8, 0xFFFFFFF8u}, {16, 0xFFFFFFFFu}, {uint64_t{1} << 32, 0}};
    CSFFileIO writer;
    ASSERT_NE(writer.Open(path("refused.obj").c_str(), 'w'), nullptr);
    ASSERT_EQ(writer.WriteInitialObjects(), 0);
    const uint8_t payload[8] = {};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.headerLen << " + " << c.dataLen);
        // 11 and 22 stand in the record before the call and must still be there after the refusal,
        // so the sizes are checked before the record is filled.
        HostRecord record{{11, 22}, {}};
        EXPECT_EQ(writer.WriteObject(&record.base, 5, c.headerLen, payload, c.dataLen), -1);
        EXPECT_EQ(record.base.type, 11u);
        EXPECT_EQ(record.base.size, 22u);
        // Nothing has reached the file, so the next case and the good object below start right
        // behind the file header.
        EXPECT_EQ(writer.GetPos(), 8);
    }
    FoBase header{};
    // A null payload is accepted when its length is 0.
    EXPECT_EQ(writer.WriteObject(&header, 5, 8, nullptr, 0), 8) << "a header-only object";
    // WriteData appends bare bytes with no object header, and the size field of the object before
    // them does not grow: 8 + 8 + 8 bytes in all.
    EXPECT_EQ(writer.WriteData(payload, sizeof payload), 8);
    EXPECT_EQ(writer.Close(), 0);
    EXPECT_EQ(readBytes(path("refused.obj")).size(), 24u);
}

// ---- SetObjPtr ----

class FiveObjects : public FileStream {
protected:
    void SetUp() override {
        // The base fixture must run first because it makes the directory that path() builds on.
        FileStream::SetUp();
        objects_ = {{1, {}, payloadBytes(10, 1)},
                    {2, {9}, payloadBytes(0, 2)},
                    {1, {}, payloadBytes(30, 3)},
                    {3, {7, 7}, payloadBytes(5, 4)},
                    {1, {}, payloadBytes(1, 5)}};
        // The sizes are 18, 12, 38, 21 and 9 bytes, so the objects start at 8, 26, 38, 76 and 97
        // and the file ends at 106.
        starts_ = startsOf(objects_);
        writeThroughLibrary(path("five.obj"), objects_);
        fileBytes_ = static_cast<int64_t>(expectedFile(objects_).size());
    }
    // SetObjPtr scans from the current position, so the 8 bytes of the file header must be read
    // first or they would be taken for an object.
    void openAfterFileHeader(InspectedFile &reader) {
        ASSERT_NE(reader.Open(path("five.obj").c_str(), 'r'), nullptr);
        CFileStreamBase::_FileHeader fileHeader{};
        ASSERT_EQ(reader.ReadFileHeader(&fileHeader), 8);
    }
    std::vector<StreamObj> firstEntries(size_t n) const {
        std::vector<StreamObj> entries;
        for (size_t i = 0; i < n; ++i) entries.push_back({objects_[i].type, starts_[i]});
        return entries;
    }
    std::vector<TestObject> objects_;
    std::vector<uint32_t> starts_;
    int64_t fileBytes_ = 0;
};

TEST_F(FiveObjects, ScanFindsTheObjectThenTheIndexServesEarlierOnes) {
    InspectedFile reader;
    openAfterFileHeader(reader);
    // Count 2 means to pass two objects and stop at the third, at offset 38. The index holds the
    // two that were passed and not the one stopped at.
    EXPECT_EQ(reader.SetObjPtr(0, 2, id(0)), 2);
    EXPECT_EQ(reader.GetPos(), starts_[2]);
    EXPECT_EQ(reader.index(), firstEntries(2));

    EXPECT_EQ(reader.SetObjPtr(0, 1, id(0)), 1);
    EXPECT_EQ(reader.GetPos(), starts_[1]);
    EXPECT_EQ(reader.index(), firstEntries(2)) << "served from the index alone";

    // Back at the third object, the scan counts on from the index.
    ASSERT_EQ(reader.SetPos(starts_[2]), 0);
    EXPECT_EQ(reader.SetObjPtr(0, 3, id(0)), 3);
    EXPECT_EQ(reader.GetPos(), starts_[3]);
    EXPECT_EQ(reader.index(), firstEntries(3));
}

TEST_F(FiveObjects, ScanPastTheLastObjectCountsAndIndexesAll) {
    InspectedFile reader;
    openAfterFileHeader(reader);
    // There are fewer than nine objects, so the call returns how many it found and stands at the
    // end, 106. A result below the count asked for is how a caller notices this.
    EXPECT_EQ(reader.SetObjPtr(0, 9, id(0)), 5);
    EXPECT_EQ(reader.GetPos(), fileBytes_);
    EXPECT_EQ(reader.index(), firstEntries(5));
    EXPECT_EQ(reader.SetObjPtr(0, 5, id(0)), 5) << "walk, then a scan at the end of the file";
    EXPECT_EQ(reader.SetObjPtr(0, 4, id(0)), 4);
    EXPECT_EQ(reader.GetPos(), starts_[4]);
}

TEST_F(FiveObjects, KeysSelectOneType) {
    // The count is the number of matching objects to pass. The types in order are 1, 2, 1, 3, 1,
    // so key 1 with count 1 stops at the object with index 2. Key 9 with count 0 returns 0 like a
    // hit on the first match; the position at the end of the file tells the two apart.
    struct Case {
        uint32_t key;
        int32_t count;
        int32_t result;
        int object;  // expected position: that object's start, -1 the end of the file
    };
    const Case cases[] = {
        {1, 0, 0, 0}, {1, 1, 1, 2}, {1, 2, 2, 4}, {1, 3, 3, -1}, {2, 0, 0, 1},
        {3, 0, 0, 3}, {3, 1, 1, -1}, {9, 0, 0, -1}, {0, 3, 3, 3},
        {0, -1, 0, 0},  // a negative count stops at the first object: it matches
        {2, -1, -1, 0}, // ... and here it does not
    };
    for (bool fromIndex : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << (fromIndex ? "index " : "scan ") << "key " << c.key << " count "
                                            << c.count);
            InspectedFile reader;
            openAfterFileHeader(reader);
            if (fromIndex) {
                // Asking for far more than there is fills the index and leaves the reader at the
                // end, so the call under test must find its object through the index. Both ways
                // must give the same result and position.
                ASSERT_EQ(reader.SetObjPtr(0, 99, id(0)), 5);
            }
            EXPECT_EQ(reader.SetObjPtr(0, c.count, id(c.key)), c.result);
            EXPECT_EQ(reader.GetPos(), c.object < 0 ? fileBytes_ : starts_[c.object]);
        }
    }
}

TEST_F(FiveObjects, OriginOtherThanZeroMovesNothing) {
    InspectedFile reader;
    openAfterFileHeader(reader);
    EXPECT_EQ(reader.SetObjPtr(1, 0, id(0)), -1);
    // The qualified name calls the base class directly, so both the override and the function
    // behind it are shown to refuse the origin.
    EXPECT_EQ(reader.CFileStreamBase::SetObjPtr(1, 0, 0), -1);
    EXPECT_EQ(reader.GetPos(), 8);
    EXPECT_TRUE(reader.index().empty());
    // CSFFileIO passes the low 32 bits of the origin on.
    EXPECT_EQ(reader.SetObjPtr(uint64_t{1} << 32, 1, id(0)), 1);
    EXPECT_EQ(reader.GetPos(), starts_[1]);
}

TEST_F(FiveObjects, SkippingInOrderBuildsTheSameIndex) {
    InspectedFile reader;
    openAfterFileHeader(reader);
    FoBase header{};
    // Counts the successful peeks. The limit of ten ends the loop if a skip should fail to move
    // forward.
    int steps = 0;
    while (reader.ReadObjectType(header, true) == 0 && steps++ < 10) ASSERT_EQ(reader.SkipObject(header), 0);
    EXPECT_EQ(steps, 5);
    // SkipObject enters each object it passes, so walking by hand gives the same index as a scan
    // with SetObjPtr.
    EXPECT_EQ(reader.index(), firstEntries(5));
}

// ---- damaged files ----

TEST_F(FileStream, FileCutAtEveryByteIsReadAsFarAsItGoes) {
    const std::vector<TestObject> objects = mixedObjects();
    const Bytes whole = expectedFile(objects);
    const std::vector<uint32_t> starts = startsOf(objects);
    const std::string cut = path("cut.obj");
    for (size_t length = 0; length < whole.size(); ++length) {
        SCOPED_TRACE(testing::Message() << "cut at " << length);
        writeBytes(cut, Bytes(whole.begin(), whole.begin() + static_cast<long>(length)));
        // The two counts differ while an object is cut inside its body. The second object runs
        // from 36 to 51: cut at 40 it counts in neither, cut at 50 its header is inside but the
        // object is not whole.
        uint32_t headersInside = 0;  // objects whose 8-byte header lies inside
        uint32_t wholeInside = 0;    // objects lying whole inside
        for (size_t i = 0; i < objects.size(); ++i) {
            headersInside += starts[i] + 8 <= length;
            wholeInside += starts[i] + objects[i].size() <= length;
        }

        InspectedFile scanner;
        ASSERT_NE(scanner.Open(cut.c_str(), 'r'), nullptr);
        CFileStreamBase::_FileHeader fileHeader{};
        EXPECT_EQ(scanner.ReadFileHeader(&fileHeader), length >= 8 ? 8 : -1);
        // The scan reads headers and jumps over payloads, so an object with a cut payload still
        // counts. Reading it in full is what finds the loss, as the second reader shows.
        EXPECT_EQ(scanner.SetObjPtr(0, 100, id(0)), static_cast<int32_t>(headersInside));
        EXPECT_EQ(scanner.GetNumObj(0), headersInside);

        // Reading in order with buffers of exactly the stated sizes.
        InspectedFile reader;
        ASSERT_NE(reader.Open(cut.c_str(), 'r'), nullptr);
        reader.ReadFileHeader(&fileHeader);
        uint32_t read = 0;
        for (const TestObject &object : objects) {
            FoBase peeked{};
            if (reader.ReadObjectType(peeked, true) != 0) break;
            std::vector<uint32_t> record(object.headerLen() / 4);
            if (reader.ReadObject(reinterpret_cast<FoBase *>(record.data()), object.type, object.headerLen(), false) !=
                0)
                break;
            Bytes payload(object.payload.size());
            // The empty payload is passed over because a ReadData of length 0 would close the
            // reader. A cut payload ends the loop here, before the object is counted.
            if (!payload.empty() && reader.ReadData(payload.data(), payload.size(), false) < 0) break;
            EXPECT_EQ(payload, object.payload);
            ++read;
        }
        // Counting comes after the payload check, so the number is that of objects read back in
        // full.
        EXPECT_EQ(read, wholeInside);
    }
}

// One value for the size field of the middle object and what navigation makes of it. The name also
// becomes part of the test's name, so it must consist of letters and digits.
struct SizeFieldCase {
    const char *name;
    uint32_t size;         // the size field of the second object
    size_t payloadBytes;   // the bytes really stored after its header
    int32_t scanned;       // objects SetObjPtr counts before the file ends
    int32_t skipResult;    // SkipObject on the second object
};

// Makes a failure show the case's name where the test framework would otherwise print the bytes of
// the struct.
void PrintTo(const SizeFieldCase &c, std::ostream *out) { *out << c.name; }

class DamagedSize : public FileStream, public testing::WithParamInterface<SizeFieldCase> {};

// Objects: type 1 of 16 bytes, type 2 with the size field under test, type 3
// of 12 bytes.
TEST_P(DamagedSize, NavigationEndsAtTheDamage) {
    const SizeFieldCase &c = GetParam();
    Bytes bytes = expectedFile({{1, {}, payloadBytes(8, 1)}});
    putU32(bytes, 2);
    putU32(bytes, c.size);
    const Bytes stored = payloadBytes(c.payloadBytes, 2);
    bytes.insert(bytes.end(), stored.begin(), stored.end());
    putU32(bytes, 3);
    putU32(bytes, 12);
    putU32(bytes, 0xABCDEF01u);
    writeBytes(path("damaged.obj"), bytes);
    // 8 bytes of file header and 16 of the first object.
    const uint32_t secondStart = 24;

    InspectedFile reader;
    ASSERT_NE(reader.Open(path("damaged.obj").c_str(), 'r'), nullptr);
    CFileStreamBase::_FileHeader fileHeader{};
    ASSERT_EQ(reader.ReadFileHeader(&fileHeader), 8);
    EXPECT_EQ(reader.SetObjPtr(0, 9, id(0)), c.scanned);
    EXPECT_EQ(reader.GetNumObj(0), static_cast<uint32_t>(c.scanned));
    // A size below 8 does not even cover the object header. The scan stops in front of that
    // object, since following a size of 0 would return to the same place without end.
    if (c.skipResult < 0) {
        EXPECT_EQ(reader.GetPos(), secondStart) << "left at the damaged object";
    }
    // The first call has filled the index and moved the position, so this one starts from another
    // state and must still come to the same count.
    EXPECT_EQ(reader.SetObjPtr(0, 9, id(0)), c.scanned) << "asking again gives the same";

    ASSERT_EQ(reader.SetPos(secondStart), 0);
    FoBase header{};
    // The header is peeked so that the reader still stands at the object's start, from which
    // SkipObject counts.
    ASSERT_EQ(reader.ReadObjectType(header, true), 0);
    EXPECT_EQ(header.size, c.size);
    // A size that leads past the end of the file is accepted: the jump succeeds and the next
    // header read finds nothing. That is why those cases have a skip result of 0 and count two
    // objects, not three.
    EXPECT_EQ(reader.SkipObject(header), c.skipResult);
    if (c.skipResult < 0) {
        EXPECT_EQ(reader.GetPos(), secondStart);
    }
}

// With 8 payload bytes the file ends 28 bytes after the second object's start, so 29 is the
// smallest size that leaves it. A size of 8 with no payload is valid, and all three objects are
// found.
const SizeFieldCase kSizeFieldCases[] = {
    {"Zero", 0, 8, 1, -1},
    {"Seven", 7, 8, 1, -1},
    {"EightHeaderOnly", 8, 0, 3, 0},
    {"OneBytePastTheEnd", 16 + 12 + 1, 8, 2, 0},
    {"FarPastTheEnd", 0xFFFFFFFFu, 8, 2, 0},
};

INSTANTIATE_TEST_SUITE_P(SizeFields, DamagedSize, testing::ValuesIn(kSizeFieldCases),
                         [](const testing::TestParamInfo<SizeFieldCase> &info) { return info.param.name; });

TEST_F(FileStream, HeaderRecordLongerThanTheFileIsAShortRead) {
    writeBytes(path("small.obj"), expectedFile({{4, {}, payloadBytes(4, 1)}}));  // 20 bytes
    InspectedFile reader;
    ASSERT_NE(reader.Open(path("small.obj").c_str(), 'r'), nullptr);
    ASSERT_EQ(reader.SetPos(8), 0);
    std::array<uint32_t, 16> record{};  // a 64-byte record
    record.fill(0x5A5A5A5Au);
    for (bool peek : {true, false}) {
        // A short read leaves the position at the end even when peeking, so each round has to go
        // back to the object by itself.
        ASSERT_EQ(reader.SetPos(8), 0);
        // -2 means that the record could not be read in full, as opposed to -1 for an object of
        // another type. The 12 bytes from offset 8 to 20 are fewer than the 64 asked for.
        EXPECT_EQ(reader.ReadObject(reinterpret_cast<FoBase *>(record.data()), 4, sizeof record, peek), -2);
        EXPECT_EQ(reader.GetPos(), 20) << "left where the read ended";
        EXPECT_TRUE(reader.index().empty());
    }
    // Twelve bytes fill the words 0 to 2, so word 3 is the first that must keep the pattern.
    EXPECT_EQ(record[3], 0x5A5A5A5Au) << "only the 12 bytes present were stored";
    EXPECT_EQ(reader.mode(), 'r') << "a short header read does not close";
    FoBase header{};
    EXPECT_EQ(reader.ReadObject(&header, 4, 0, false), -2) << "a record length of 0 reads nothing";
}

// ---- exported names and the listing tool ----

TEST(FileStreamAbi, ClassMembersAreExported) {
    // The helper returns the names it did not find, so an empty list means that the library
    // exports every one of them.
    EXPECT_EQ(tavrix::test::missingExports({
                  "CFileStreamBase::Open", "CFileStreamBase::Close", "CFileStreamBase::WriteFileHeader",
                  "CFileStreamBase::ReadFileHeader", "CFileStreamBase::WriteObject", "CFileStreamBase::WriteData",
                  "CFileStreamBase::ReadObjectType", "CFileStreamBase::ReadObject", "CFileStreamBase::ReadData",
                  "CFileStreamBase::SkipObject", "CFileStreamBase::SetObjPtr", "CFileStreamBase::GetNumObj",
                  "CFileStreamBase::SetPos", "CFileStreamBase::GetPos", "CSFFileIO::WriteInitialObjects",
                  "CSFFileIO::ReadObject", "CSFFileIO::SkipObject", "CSFFileIO::SetObjPtr", "CSFFileIO::Open",
              }),
              std::vector<std::string>{});
    // Construction and destruction live in the host's code.
    EXPECT_EQ(tavrix::test::missingExports({"CFileStreamBase::CFileStreamBase", "CFileStreamBase::~CFileStreamBase",
                                            "CSFFileIO::CSFFileIO", "CSFFileIO::~CSFFileIO"})
                  .size(),
              4u);
}

struct ToolRun {
    int status;
    std::string output;
};

// The arguments go through a shell, so callers put quotes around paths. Error output is joined to
// normal output, which lets the tests look for usage and damage messages in one string. The status
// stays -1 if the tool could not be started or did not end by itself.
ToolRun runObjdump(const std::string &arguments) {
    const std::string command = std::string("'") + TAVRIX_TOOLS_DIR "/tavrix-objdump' " + arguments + " 2>&1";
    ToolRun run{-1, {}};
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char chunk[512];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) run.output.append(chunk, got);
    const int status = pclose(pipe);
    // pclose returns a wait status, not the exit code, so the code has to be taken out of it
    // first.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST_F(FileStream, ObjdumpListsAWholeFileAndReportsDamage) {
    const std::vector<TestObject> objects = mixedObjects();
    writeThroughLibrary(path("mixed.obj"), objects);
    ToolRun good = runObjdump("'" + path("mixed.obj") + "'");
    // The exit status is 0 for a whole file, 1 for a damaged or missing one and 2 for a call
    // without a file, so scripts can tell them apart without reading the text.
    EXPECT_EQ(good.status, 0) << good.output;
    EXPECT_NE(good.output.find("header: magic 0x72786673, version 1"), std::string::npos) << good.output;
    // ordinal, type, size, offset
    EXPECT_NE(good.output.find("       4          2         45           84\n"), std::string::npos) << good.output;
    EXPECT_NE(good.output.find("6 objects, file whole"), std::string::npos) << good.output;

    Bytes bytes = expectedFile(objects);
    // The last object starts at 129 in a file of 137 bytes. With four bytes gone, half of its
    // header is left, and the tool names the object's start rather than the place of the cut.
    bytes.resize(bytes.size() - 4);  // the last object (header only) cut to 4 bytes
    writeBytes(path("cut.obj"), bytes);
    ToolRun cut = runObjdump("'" + path("cut.obj") + "'");
    EXPECT_EQ(cut.status, 1) << cut.output;
    EXPECT_NE(cut.output.find("damage at offset 129: object header cut short (4 of 8 bytes)"), std::string::npos)
        << cut.output;

    // The good object ends at 24, so the header with size 0 that follows is reported at that
    // offset.
    Bytes zeroSize = expectedFile({{1, {}, payloadBytes(8, 1)}});
    putU32(zeroSize, 2);
    putU32(zeroSize, 0);
    writeBytes(path("zero.obj"), zeroSize);
    ToolRun zero = runObjdump("'" + path("zero.obj") + "'");
    EXPECT_EQ(zero.status, 1) << zero.output;
    EXPECT_NE(zero.output.find("damage at offset 24: object size 0 is smaller"), std::string::npos) << zero.output;

    ToolRun usage = runObjdump("");
    EXPECT_EQ(usage.status, 2);
    EXPECT_NE(usage.output.find("usage: tavrix-objdump FILE"), std::string::npos) << usage.output;
    EXPECT_EQ(runObjdump("'" + path("none.obj") + "'").status, 1);
}

} // namespace
