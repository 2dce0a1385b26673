#include "diskenum/FileNameCompressor.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "diskenum/NameArena.h"
#include "platform/BaseRegistry.h"
#include "platform/Exceptions.h"
#include "platform/Unicode.h"
#include "platform/WideSysUtils.h"

namespace vm {

namespace {

// Byte counts of about 180,000 real file names (program, library, documentation and
// configuration trees), lower-cased, each name with its terminating 0. Bytes that never
// occurred count 1, which keeps the longest code near 30 bits.
constexpr TFileNameCompressor::TDistribution kBuiltInDistribution = {
    180203, 1,      1,      1,      1,      1,      1,      1,      // 00
    1,      1,      1,      1,      1,      1,      1,      1,      // 08
    1,      1,      1,      1,      1,      1,      1,      1,      // 10
    1,      1,      1,      1,      1,      1,      1,      1,      // 18
    70,     1,      1,      1,      1,      1,      1,      1,      // 20
    4,      4,      1,      713,    2,      80730,  207418, 1,      // 28
    10435,  57425,  30003,  29012,  7475,   6441,   9277,   3841,   // 30
    5806,   3687,   2229,   1,      1,      1,      1,      1,      // 38
    96,     1,      1,      1,      1,      1,      1,      1,      // 40
    1,      1,      1,      1,      1,      1,      1,      1,      // 48
    1,      1,      1,      1,      1,      1,      1,      1,      // 50
    1,      1,      1,      2,      1,      1,      1,      171775, // 58
    1,      171881, 58068,  187245, 93537,  238150, 33489,  100714, // 60
    81324,  173194, 10124,  23021,  140278, 89202,  149094, 175001, // 68
    198066, 4389,   131224, 174896, 199292, 74157,  28129,  16217,  // 70
    20751,  99388,  30648,  1,      1,      1,      1,      1,      // 78
    1,      1,      1,      1,      1,      1,      1,      1,      // 80
    1,      1,      1,      1,      1,      1,      1,      1,      // 88
    1,      1,      1,      1,      1,      1,      1,      1,      // 90
    1,      1,      1,      1,      1,      1,      1,      1,      // 98
    1,      1,      1,      1,      1,      1,      1,      1,      // A0
    1,      1,      1,      1,      1,      1,      1,      1,      // A8
    1,      1,      1,      1,      1,      1,      1,      1,      // B0
    1,      1,      1,      1,      1,      1,      1,      1,      // B8
    1,      1,      1,      1,      1,      1,      1,      1,      // C0
    1,      1,      1,      1,      1,      1,      1,      1,      // C8
    1,      1,      1,      1,      1,      1,      1,      1,      // D0
    1,      1,      1,      1,      1,      1,      1,      1,      // D8
    1,      1,      1,      1,      1,      1,      1,      1,      // E0
    1,      1,      1,      1,      1,      1,      1,      1,      // E8
    1,      1,      1,      1,      1,      1,      1,      1,      // F0
    1,      1,      1,      1,      1,      1,      1,      1,      // F8
};

// Decoding gives up on a byte-mode name longer than this: no stored name comes near it.
constexpr std::size_t kMaxAnsiBytes = 512;

bool IsAscii(std::u16string_view text) {
    return std::all_of(text.begin(), text.end(), [](char16_t c) { return c < 0x80; });
}

// The bytes of a byte-mode name: the name in the ANSI code page with ASCII letters
// lowered (before the conversion, so that the trail bytes of a double-byte code page stay
// as they are). Nothing when the name must go the wide way: a character above U+00FF, a
// character the code page cannot hold (it would come back as '?' and no longer name the
// file), or more than 255 bytes.
std::optional<std::string> ByteModeForm(std::u16string_view name) {
    if (std::any_of(name.begin(), name.end(), [](char16_t c) { return c > 0xFF; }))
        return std::nullopt;
    std::string ansi;
    if (IsAscii(name)) {
        ansi.assign(name.begin(), name.end());
        for (char& c : ansi)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c + ('a' - 'A'));
    } else {
        const std::u16string lower = LowerAscii(name);
        const UINT codePage = WideAnsiCodePage();
        ansi = ToCodePage(lower, codePage);
        if (FromCodePage(ansi, codePage) != lower)
            return std::nullopt;
    }
    if (ansi.size() > 255)
        return std::nullopt;
    return ansi;
}

// Bits appended from the most significant end of each byte.
class TBitWriter {
public:
    explicit TBitWriter(std::size_t reserve) { out_.reserve(reserve); }

    void Put(bool bit) {
        acc_ = static_cast<std::uint8_t>(acc_ | (bit ? 0x80u >> filled_ : 0u));
        if (++filled_ == 8) {
            out_.push_back(static_cast<char>(acc_));
            acc_ = 0;
            filled_ = 0;
        }
    }
    // A byte of the code at a time; the bits of Bits past Length are zero.
    void Put(const TFileNameCompressor::TCode& code) {
        for (std::size_t done = 0; done < code.Length; done += 8) {
            const std::uint8_t value = code.Bits[done / 8];
            const int count = static_cast<int>(std::min<std::size_t>(8, code.Length - done));
            acc_ = static_cast<std::uint8_t>(acc_ | (value >> filled_));
            if (filled_ + count >= 8) {
                out_.push_back(static_cast<char>(acc_));
                acc_ = static_cast<std::uint8_t>(filled_ == 0 ? 0 : value << (8 - filled_));
                filled_ = filled_ + count - 8;
            } else {
                filled_ += count;
            }
        }
    }
    std::string Finish() {
        if (filled_ != 0)
            out_.push_back(static_cast<char>(acc_));
        return std::move(out_);
    }

private:
    std::string out_;
    std::uint8_t acc_ = 0;
    int filled_ = 0;
};

// Bits read from the most significant end of each byte, never past size bytes.
class TBitReader {
public:
    TBitReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    // The next eight bits without using them; only when Available() >= 8.
    std::uint8_t Peek8() const {
        const unsigned high = static_cast<unsigned>(data_[byte_]) << bit_;
        const unsigned low = bit_ == 0 ? 0u : static_cast<unsigned>(data_[byte_ + 1]) >> (8 - bit_);
        return static_cast<std::uint8_t>(high | low);
    }
    std::size_t Available() const { return (size_ - byte_) * 8 - static_cast<std::size_t>(bit_); }
    void Skip(int count) {
        bit_ += count;
        byte_ += static_cast<std::size_t>(bit_ / 8);
        bit_ %= 8;
    }

    bool Get() {
        if (byte_ >= size_)
            throw WideException("Damaged compressed file name: it ends too early");
        const bool bit = (data_[byte_] >> (7 - bit_)) & 1;
        if (++bit_ == 8) {
            bit_ = 0;
            ++byte_;
        }
        return bit;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t byte_ = 0;
    int bit_ = 0;
};

std::uint8_t DecodeSymbol(const TFileNameCompressor& coder, TBitReader& bits) {
    int node = coder.Root();
    // Eight bits at once through the table while that many are left; bit by bit near
    // the end, so that a cut name fails exactly as before.
    if (coder.Node(node).Left >= 0 && bits.Available() >= 8) {
        const TFileNameCompressor::TDecodeStep& step = coder.DecodeStep(bits.Peek8());
        bits.Skip(step.Length);
        if (step.Leaf)
            return static_cast<std::uint8_t>(step.Target);
        node = step.Target;
    }
    while (coder.Node(node).Left >= 0)
        node = bits.Get() ? coder.Node(node).Right : coder.Node(node).Left;
    return coder.Node(node).Value;
}

} // namespace

std::string TFileNameCompressor::TCode::Text() const {
    std::string text;
    for (std::size_t i = 0; i < Length; ++i)
        text += Bit(i) ? '1' : '0';
    return text;
}

TFileNameCompressor::TFileNameCompressor() : TFileNameCompressor(LoadDistribution()) {}

TFileNameCompressor::TFileNameCompressor(const TDistribution& distribution)
    : distribution_(distribution) {
    BuildTree();
    BuildCodes();
}

const TFileNameCompressor::TDistribution& TFileNameCompressor::BuiltInDistribution() {
    return kBuiltInDistribution;
}

TFileNameCompressor::TDistribution TFileNameCompressor::LoadDistribution() {
    try {
        std::unique_ptr<TBaseRegistry> registry = CreateRegistry(KEY_ALL_ACCESS);
        registry->SetRootKey(HKEY_LOCAL_MACHINE);
        if (!registry->OpenKeyReadOnly(kDistributionKey))
            return kBuiltInDistribution;
        std::uint8_t bytes[sizeof(TDistribution)];
        if (registry->GetDataSize(kDistributionValue) != static_cast<int>(sizeof bytes) ||
            registry->ReadBinaryData(kDistributionValue, bytes, sizeof bytes) !=
                static_cast<int>(sizeof bytes))
            return kBuiltInDistribution;
        TDistribution table{};
        for (std::size_t i = 0; i < table.size(); ++i)
            table[i] = static_cast<std::uint32_t>(bytes[4 * i]) |
                       static_cast<std::uint32_t>(bytes[4 * i + 1]) << 8 |
                       static_cast<std::uint32_t>(bytes[4 * i + 2]) << 16 |
                       static_cast<std::uint32_t>(bytes[4 * i + 3]) << 24;
        return table;
    } catch (...) {
        // Any failure only costs compression ratio.
        return kBuiltInDistribution;
    }
}

bool TFileNameCompressor::SaveDistribution() noexcept {
    try {
        if (CountsTotal() <= kSaveThreshold)
            return false;
        const TDistribution counts = Counts();
        std::uint8_t bytes[sizeof(TDistribution)];
        for (std::size_t i = 0; i < counts.size(); ++i)
            for (std::size_t b = 0; b < 4; ++b)
                bytes[4 * i + b] = static_cast<std::uint8_t>(counts[i] >> (8 * b));
        std::unique_ptr<TBaseRegistry> registry = CreateRegistry(KEY_ALL_ACCESS);
        registry->SetRootKey(HKEY_LOCAL_MACHINE);
        // Written through when the key is closed: this runs at program end, and a lazy
        // write would never reach the hive's file. A save the registry refuses (the
        // target's files are in use) is reported by it.
        registry->SetLazyWrite(false);
        if (!registry->OpenKey(kDistributionKey, true))
            return false;
        registry->WriteBinaryData(kDistributionValue, bytes, sizeof bytes);
        registry->CloseKey();
        return true;
    } catch (...) {
        // A read-only or busy target registry keeps its table; the statistics are only
        // a help for the next run.
        return false;
    }
}

void TFileNameCompressor::BuildTree() {
    for (int i = 0; i < 256; ++i) {
        TNode& leaf = nodes_[i];
        leaf = TNode{};
        leaf.Symbols.set(static_cast<std::size_t>(i));
        leaf.Value = static_cast<std::uint8_t>(i);
        leaf.Weight = distribution_[static_cast<std::size_t>(i)];
    }
    // Repeatedly joins the two lightest unused nodes; ties go to the lowest index.
    auto takeLightest = [this](int last) {
        int best = -1;
        for (int i = 0; i <= last; ++i)
            if (!nodes_[i].Used && (best < 0 || nodes_[i].Weight < nodes_[best].Weight))
                best = i;
        if (best >= 0)
            nodes_[best].Used = true;
        return best;
    };
    root_ = 255;
    for (int a = 255; a + 1 < static_cast<int>(nodes_.size()); ++a) {
        const int first = takeLightest(a);
        if (first < 0)
            break;
        const int second = takeLightest(a);
        if (second < 0)
            break;
        TNode& joined = nodes_[a + 1];
        joined = TNode{};
        joined.Left = first;
        joined.Right = second;
        joined.Weight = nodes_[first].Weight + nodes_[second].Weight; // wraps like the table
        joined.Symbols = nodes_[first].Symbols | nodes_[second].Symbols;
        root_ = a + 1;
    }
}

void TFileNameCompressor::BuildCodes() {
    for (unsigned bits = 0; bits < 256; ++bits) {
        TDecodeStep& step = decodeSteps_[bits];
        int node = root_;
        std::uint8_t used = 0;
        while (nodes_[node].Left >= 0 && used < 8) {
            node = (bits >> (7 - used)) & 1 ? nodes_[node].Right : nodes_[node].Left;
            ++used;
        }
        step.Leaf = nodes_[node].Left < 0;
        step.Target = static_cast<std::uint16_t>(step.Leaf ? nodes_[node].Value : node);
        step.Length = used;
    }
    for (std::size_t symbol = 0; symbol < 256; ++symbol) {
        TCode& code = codes_[symbol];
        code = TCode{};
        int node = root_;
        while (nodes_[node].Left >= 0) {
            const bool right = !nodes_[nodes_[node].Left].Symbols.test(symbol);
            if (right)
                code.Bits[code.Length / 8] |= static_cast<std::uint8_t>(0x80u >> (code.Length % 8));
            ++code.Length;
            node = right ? nodes_[node].Right : nodes_[node].Left;
        }
    }
}

void TFileNameCompressor::Count(std::uint8_t byte) {
    // Unlocked on purpose: a lost increment between two threads only changes statistics.
    std::atomic<std::uint32_t>& counter = counts_[byte];
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

TFileNameCompressor::TDistribution TFileNameCompressor::Counts() const {
    TDistribution counts{};
    for (std::size_t i = 0; i < counts.size(); ++i)
        counts[i] = counts_[i].load(std::memory_order_relaxed);
    return counts;
}

std::uint64_t TFileNameCompressor::CountsTotal() const {
    std::uint64_t total = 0;
    for (const auto& counter : counts_)
        total += counter.load(std::memory_order_relaxed);
    return total;
}

std::string TFileNameCompressor::Compress(std::u16string_view name) {
    if (name.size() > kMaxNameLength)
        throw WideException("A file name of " + std::to_string(name.size()) +
                            " characters is too long to be stored (at most " +
                            std::to_string(kMaxNameLength) + ")");
    if (const std::optional<std::string> ansi = ByteModeForm(name)) {
        TBitWriter out(ansi->size() / 2 + 4);
        out.Put(false);
        for (char c : *ansi) {
            const auto byte = static_cast<std::uint8_t>(c);
            Count(byte);
            out.Put(codes_[byte]);
        }
        Count(0);
        out.Put(codes_[0]);
        return out.Finish();
    }
    const std::u16string lower = WideLowerCase(std::u16string(name));
    if (lower.size() > kMaxNameLength)
        throw WideException("A file name of " + std::to_string(lower.size()) +
                            " characters is too long to be stored");
    TBitWriter out(lower.size() * 2 + 8);
    out.Put(true);
    // A length of 0 is the escape to a two-symbol length, which covers longer names.
    if (!lower.empty() && lower.size() <= 255) {
        out.Put(codes_[lower.size()]);
    } else {
        out.Put(codes_[0]);
        out.Put(codes_[lower.size() & 0xFF]);
        out.Put(codes_[lower.size() >> 8]);
    }
    for (char16_t c : lower) {
        const auto low = static_cast<std::uint8_t>(c & 0xFF);
        const auto high = static_cast<std::uint8_t>(c >> 8);
        Count(low);
        Count(high);
        out.Put(codes_[low]);
        out.Put(codes_[high]);
    }
    return out.Finish();
}

std::u16string TFileNameCompressor::Decompress(const std::uint8_t* data) const {
    const std::size_t extent = NameArena().Extent(data);
    if (extent == 0)
        throw WideException("No stored file name at this address");
    return Decompress(data, extent);
}

std::u16string TFileNameCompressor::Decompress(std::string_view bytes) const {
    return Decompress(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

std::u16string TFileNameCompressor::Decompress(const std::uint8_t* data, std::size_t size) const {
    TBitReader bits(data, size);
    if (bits.Get()) {
        std::size_t length = DecodeSymbol(*this, bits);
        if (length == 0) {
            length = DecodeSymbol(*this, bits);
            length |= static_cast<std::size_t>(DecodeSymbol(*this, bits)) << 8;
        }
        std::u16string name(length, u'\0');
        for (char16_t& c : name) {
            const std::uint8_t low = DecodeSymbol(*this, bits);
            const std::uint8_t high = DecodeSymbol(*this, bits);
            c = static_cast<char16_t>(low | high << 8);
        }
        return name;
    }
    std::string ansi;
    for (;;) {
        const std::uint8_t byte = DecodeSymbol(*this, bits);
        if (byte == 0)
            break;
        if (ansi.size() == kMaxAnsiBytes)
            throw WideException("Damaged compressed file name: no end within " +
                                std::to_string(kMaxAnsiBytes) + " bytes");
        ansi.push_back(static_cast<char>(byte));
    }
    const bool ascii = std::all_of(ansi.begin(), ansi.end(),
                                   [](char c) { return static_cast<std::uint8_t>(c) < 0x80; });
    if (ascii)
        return std::u16string(ansi.begin(), ansi.end());
    return FromCodePage(ansi, WideAnsiCodePage());
}

namespace {

std::atomic<TFileNameCompressor*> gCompressor{nullptr};

} // namespace

TFileNameCompressor& FileNameCompressor() {
    // Never destroyed: its counts are saved explicitly while the target still exists.
    static TFileNameCompressor* instance = [] {
        auto* created = new TFileNameCompressor;
        gCompressor.store(created, std::memory_order_release);
        return created;
    }();
    return *instance;
}

void SaveFileNameDistribution() noexcept {
    if (TFileNameCompressor* compressor = gCompressor.load(std::memory_order_acquire))
        compressor->SaveDistribution();
}

} // namespace vm
