// Whole files read in blocks: the bytes as they were sized at the open, and a clear error,
// never a crash, when another program cuts the file meanwhile.
#include "platform/FileReader.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/Exceptions.h"
#include "platform/Unicode.h"
#include "tests/support/TestTarget.h"

namespace vm {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kBlock = TFileReader::kBlockSize;

// Resizes the file being read once, before the read at `offset`.
struct Change {
    // The path is UTF-8, as the test passes the same string to FromUtf8 for the reader.
    std::string path;
    // -1 equals no read offset, so the file then keeps its size.
    std::int64_t offset = -1;
    std::uintmax_t size = 0;
    int reads = 0;
} change;

void ResizeBeforeRead(const std::u16string&, std::int64_t offset) {
    // Counted ahead of the comparison, so reads that change nothing count too.
    ++change.reads;
    if (offset == change.offset)
        fs::resize_file(change.path, change.size);
}

// `read` is the file's length after the cut and `size` its length at the open, as in "(0 of 100
// bytes)".
std::string Shrank(std::int64_t read, std::int64_t size) {
    return "The file shrank while it was read (" + std::to_string(read) + " of " +
           std::to_string(size) + " bytes)";
}

std::string Pattern(std::size_t size) {
    std::string bytes(size, '\0');
    // i * 7 alone repeats every 256 bytes. The shifted term adds 1 for each 4096 bytes, so byte 0
    // is 0 but byte 4096 is 1, and a block delivered twice or out of place shows up in the
    // comparison.
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(i * 7 + (i >> 12));
    return bytes;
}

TEST(FileReader, ReadsTheSizeOfTheOpenAndReportsAFileThatShrank) {
    test::ScratchDir dir;
    const std::string path = dir / "file.bin";
    // The hook is static and would outlive the test. The destructor takes it out again on every
    // way out of the scope, an exception included.
    struct Hooked {
        Hooked() { TFileReader::SetReadHook(&ResizeBeforeRead); }
        ~Hooked() { TFileReader::SetReadHook(nullptr); }
    } hooked;
    // An offset of -1 marks the cases without a resize. With kBlock, the first block is read from
    // the untouched file and the second meets the new size: cut to kBlock + 5, the error must
    // count those 5 bytes as read.
    const struct {
        const char* what;
        std::size_t size;
        std::int64_t offset;
        std::uintmax_t newSize;
        int reads;
        std::string error; // empty: the whole file as it was at the open
    } cases[] = {
        {"small file", 10, -1, 0, 1, ""},
        {"one block exactly", kBlock, -1, 0, 1, ""},
        {"two and a half blocks", 2 * kBlock + kBlock / 2, -1, 0, 3, ""},
        {"grows before the second block", 2 * kBlock, kBlock, 3 * kBlock, 2, ""},
        {"shrinks inside the second block", 2 * kBlock, kBlock, kBlock + 5, 2,
         Shrank(kBlock + 5, 2 * kBlock)},
        {"shrinks to the first block's end", 2 * kBlock, kBlock, kBlock, 2,
         Shrank(kBlock, 2 * kBlock)},
        {"emptied before the first read", 100, 0, 0, 1, Shrank(0, 100)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string bytes = Pattern(c.size);
        test::WriteFile(path, bytes);
        // Opened before the change is armed, so Size() is the length that the later resize must
        // not alter.
        TFileReader reader(FromUtf8(path));
        EXPECT_EQ(reader.Size(), static_cast<std::int64_t>(c.size));
        // Also sets the read count back to 0, so it covers this pass alone.
        change = {path, c.offset, c.newSize, 0};
        try {
            const std::vector<std::uint8_t> got = reader.ReadAllBytes();
            // Reached when nothing was thrown, so a case that expects an error fails here.
            EXPECT_EQ(c.error, "");
            EXPECT_TRUE(std::string(got.begin(), got.end()) == bytes);
        } catch (const WideException& e) {
            EXPECT_EQ(U8(e.Message()), c.error);
        }
        // Holds after errors as well: a file cut before its second block must end after 2 reads.
        EXPECT_EQ(change.reads, c.reads);

        // Block by block, the same bytes or the same error.
        test::WriteFile(path, bytes);
        // The first pass may have resized the file, hence the fresh content and a new reader.
        TFileReader blocks(FromUtf8(path));
        change = {path, c.offset, c.newSize, 0};
        std::string seen;
        try {
            blocks.ReadAll([&](std::span<const std::uint8_t> block) {
                EXPECT_LE(block.size(), TFileReader::kBlockSize);
                seen.append(block.begin(), block.end());
            });
            EXPECT_EQ(c.error, "");
            EXPECT_TRUE(seen == bytes);
        } catch (const WideException& e) {
            EXPECT_EQ(U8(e.Message()), c.error);
            // Blocks before the cut may have been passed on, but never part of one: cut to kBlock
            // + 5, the 5 extra bytes must not reach the callback.
            EXPECT_EQ(seen.size() % TFileReader::kBlockSize, 0u);
        }
    }
}

TEST(FileReader, RefusesEmptyAndMissingFilesAndRangesPastTheSize) {
    test::ScratchDir dir;
    test::WriteFile(dir / "empty.bin", "");
    // 1006: the file has nothing to read; 2: there is no such file.
    for (const auto& [name, code] : {std::pair{"empty.bin", 1006u}, {"missing.bin", 2u}}) {
        SCOPED_TRACE(name);
        try {
            TFileReader reader(FromUtf8(dir / name));
            ADD_FAILURE() << "opened";
        } catch (const EWideOSError& e) {
            EXPECT_EQ(e.ErrorCode(), code);
        }
    }
    test::WriteFile(dir / "ten.bin", "0123456789");
    TFileReader reader(FromUtf8(dir / "ten.bin"));
    // Zeroed, so the six bytes read are followed by a NUL and the buffer can be compared as a
    // string.
    char buffer[11] = {};
    reader.ReadAt(4, buffer, 6);
    EXPECT_EQ(std::string(buffer), "456789");
    // 5 + 6 is 11, one past the ten bytes, while the read above ended exactly at 10.
    EXPECT_THROW(reader.ReadAt(5, buffer, 6), WideException);
    EXPECT_THROW(reader.ReadAt(-1, buffer, 1), WideException);
}

} // namespace
} // namespace vm
