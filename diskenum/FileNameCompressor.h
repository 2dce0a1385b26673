// The file-name compressor: a static Huffman coder over the bytes of lower-cased file
// names. Its symbol statistics are learned across runs: each run counts the bytes it
// codes, and at the end of a run that coded enough of them the counts replace the table
// in the target registry (HKLM\Software\Velmora\Kestrelix\FNC, binary "Distribution").
//
// Format of a compressed name (bits from the most significant end of each byte, the last
// byte padded with zero bits):
//   bit 0        mode: 0 byte mode, 1 wide mode
//   byte mode    the name in the system ANSI code page, ASCII letters lower-cased, one
//                symbol per byte, then the symbol 0
//   wide mode    the name lower-cased; symbol L = length in UTF-16 units (1..255), then
//                2 * L symbols, the units low byte first. Used for names with a character
//                above U+00FF, and for those with a character the ANSI code page cannot
//                hold (they would come back with '?').
//   long names   names longer than 255 units (or whose ANSI form is) use wide mode with
//                L = 0 as an escape, then the length as two symbols (low byte first, at
//                most 65535 units), then the units as above. A genuine wide name never
//                has L = 0, so the escape is unambiguous and every name round-trips.
//                Longer names are refused with an exception.
//
// Thread-safety: the tree and the codes are read-only after construction; Compress only
// adds to Counts (relaxed, a lost increment only changes the statistics). Compress and
// Decompress may therefore run on different threads at once.
#pragma once

#include <array>
#include <atomic>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vm {

class TFileNameCompressor {
public:
    // 256 counts, one per byte value; stored little-endian as 1024 bytes.
    using TDistribution = std::array<std::uint32_t, 256>;

    // The registry value and the amount of coded bytes above which a run stores its counts.
    static constexpr const char16_t* kDistributionKey = u"\\Software\\Velmora\\Kestrelix\\FNC";
    static constexpr const char16_t* kDistributionValue = u"Distribution";
    static constexpr std::uint64_t kSaveThreshold = 149999;
    static constexpr std::size_t kMaxNameLength = 0xFFFF;

    struct TNode {
        int Left = -1;
        int Right = -1;
        std::bitset<256> Symbols;
        std::uint8_t Value = 0;
        std::uint32_t Weight = 0;
        bool Used = false;
    };

    // A code of up to 256 bits, the first bit in the most significant bit of Bits[0].
    struct TCode {
        std::array<std::uint8_t, 32> Bits{};
        std::uint16_t Length = 0;
        bool Bit(std::size_t index) const { return (Bits[index / 8] >> (7 - index % 8)) & 1; }
        std::string Text() const; // "0101..." for messages and tests
    };

    // Codes with the target registry's table, or the built-in one when the registry has
    // none (or a value that is not exactly 1024 bytes, or anything fails).
    TFileNameCompressor();
    // Codes with the given table.
    explicit TFileNameCompressor(const TDistribution& distribution);
    TFileNameCompressor(const TFileNameCompressor&) = delete;
    TFileNameCompressor& operator=(const TFileNameCompressor&) = delete;

    // Raises WideException for a name longer than kMaxNameLength.
    std::string Compress(std::u16string_view name);
    // A name stored in the name arena; decoding never reads past what the arena handed
    // out. Raises WideException for a pointer outside the arena or damaged bytes.
    std::u16string Decompress(const std::uint8_t* data) const;
    // A name in size bytes at data. Raises WideException for damaged bytes.
    std::u16string Decompress(const std::uint8_t* data, std::size_t size) const;
    std::u16string Decompress(std::string_view bytes) const;

    const TCode& Code(std::uint8_t symbol) const { return codes_[symbol]; }
    const TNode& Node(int index) const { return nodes_[index]; }
    int Root() const { return root_; }
    // The first eight bits of a code looked up at once: the symbol and its code length
    // when the code is that short, else the tree node those eight bits lead to.
    struct TDecodeStep {
        std::uint16_t Target = 0; // symbol, or node index
        std::uint8_t Length = 0;  // bits used: the code length, or 8 for a node
        bool Leaf = false;
    };
    const TDecodeStep& DecodeStep(std::uint8_t bits) const { return decodeSteps_[bits]; }
    // The table the codes were built from.
    const TDistribution& Distribution() const { return distribution_; }
    // The bytes coded in this run, per value.
    TDistribution Counts() const;
    std::uint64_t CountsTotal() const;

    // When more than kSaveThreshold bytes were coded, writes Counts as the registry's
    // table (creating the key) and has the registry save that hive's file at once. Never
    // raises; a refused or failed write is skipped. True when the value was written (a
    // refused save of the file is reported by the registry).
    bool SaveDistribution() noexcept;

    // The table of the target registry; the built-in one on any failure.
    static TDistribution LoadDistribution();
    // The built-in table, made from a corpus of real lower-cased file names.
    static const TDistribution& BuiltInDistribution();

private:
    void BuildTree();
    void BuildCodes();
    void Count(std::uint8_t byte);

    TDistribution distribution_{};
    std::array<TNode, 512> nodes_{};
    int root_ = 0;
    std::array<TCode, 256> codes_{};
    std::array<TDecodeStep, 256> decodeSteps_{};
    std::array<std::atomic<std::uint32_t>, 256> counts_{};
};

// The one compressor of the process, created on first use with the target registry's
// table.
TFileNameCompressor& FileNameCompressor();

// Stores the process compressor's counts when it was used enough (see SaveDistribution).
// Programs call it once at their end, while the target is still selected; it never
// raises and does nothing when no name was compressed.
void SaveFileNameDistribution() noexcept;

} // namespace vm
