// The host side of the text primitives: case mapping through the C library's wide case
// tables in a UTF-8 locale, and code-page conversions through iconv.
#include <iconv.h>
#include <locale.h>

#include <algorithm>
#include <cerrno>
#include <cwctype>
#include <string>
#include <vector>

#include "platform/Unicode.h"

namespace vm {

namespace {

locale_t Utf8Locale() {
    static locale_t loc = [] {
        for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
            if (locale_t l = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr)))
                return l;
        }
        return static_cast<locale_t>(nullptr);
    }();
    return loc;
}

} // namespace

char16_t UpperChar(char16_t c) {
    if (c < 0x80)
        return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
    if (c >= 0xD800 && c <= 0xDFFF)
        return c;
    locale_t loc = Utf8Locale();
    if (!loc)
        return c;
    const wint_t r = towupper_l(static_cast<wint_t>(c), loc);
    return r <= 0xFFFF ? static_cast<char16_t>(r) : c;
}

char16_t LowerChar(char16_t c) {
    if (c < 0x80)
        return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
    if (c >= 0xD800 && c <= 0xDFFF)
        return c;
    locale_t loc = Utf8Locale();
    if (!loc)
        return c;
    const wint_t r = towlower_l(static_cast<wint_t>(c), loc);
    return r <= 0xFFFF ? static_cast<char16_t>(r) : c;
}

namespace {

std::string IconvName(unsigned codePage) {
    switch (codePage) {
    case 932:
        return "CP932";
    case 936:
        return "GBK";
    case 949:
        return "CP949";
    case 950:
        return "BIG5";
    case 65001:
        return "UTF-8";
    case 20127:
        return "ASCII";
    case 28591:
        return "ISO-8859-1";
    default:
        return "CP" + std::to_string(codePage);
    }
}

// Converts with iconv, replacing each unconvertible input unit by one replacement unit.
// iconv works over the whole input it is given and, on an unconvertible character, goes
// back over what it had converted of it: the input is fed in pieces that start small
// after a failure and grow while the text converts, which keeps text full of
// unconvertible characters linear.
template <typename In, typename Out>
bool IconvConvert(const std::string& to, const std::string& from, const In* in, std::size_t inBytes,
                  std::size_t unit, Out& out, const char* replacement, std::size_t replLen) {
    iconv_t cd = iconv_open(to.c_str(), from.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1))
        return false;
    constexpr std::size_t kMinPiece = 16, kMaxPiece = 16384; // in input units
    char* src = const_cast<char*>(reinterpret_cast<const char*>(in));
    std::size_t left = inBytes;
    std::size_t piece = kMaxPiece;
    std::vector<char> buf(kMaxPiece * unit * 4 + 16);
    std::string bytes;
    bytes.reserve(inBytes * 2);
    while (left > 0) {
        const std::size_t take = std::min(left, piece * unit);
        std::size_t pieceLeft = take;
        char* dst = buf.data();
        std::size_t room = buf.size();
        const std::size_t r = iconv(cd, &src, &pieceLeft, &dst, &room);
        const int err = errno;
        bytes.append(buf.data(), static_cast<std::size_t>(dst - buf.data()));
        const std::size_t consumed = take - pieceLeft;
        left -= consumed;
        if (r != static_cast<std::size_t>(-1)) {
            piece = std::min(piece * 2, kMaxPiece);
            continue;
        }
        if (err == E2BIG)
            continue;
        // A sequence cut by the end of the piece (more text follows) is taken whole with
        // the next piece.
        if (err == EINVAL && left > pieceLeft && (consumed > 0 || piece < kMaxPiece)) {
            if (consumed == 0)
                piece = std::min(piece * 2, kMaxPiece);
            continue;
        }
        // EILSEQ, or a sequence cut by the end of the text: one unit becomes the replacement.
        bytes.append(replacement, replLen);
        const std::size_t skip = std::min(unit, left);
        src += skip;
        left -= skip;
        piece = kMinPiece;
    }
    iconv_close(cd);
    out.assign(reinterpret_cast<const typename Out::value_type*>(bytes.data()),
               bytes.size() / sizeof(typename Out::value_type));
    return true;
}

} // namespace

std::string ToCodePage(std::u16string_view text, unsigned codePage) {
    std::string out;
    if (!IconvConvert(IconvName(codePage), "UTF-16LE", text.data(), text.size() * 2, 2, out, "?",
                      1)) {
        // Unknown code page: keep ASCII, replace the rest.
        out.clear();
        for (char16_t c : text)
            out += c < 0x80 ? static_cast<char>(c) : '?';
    }
    return out;
}

std::u16string FromCodePage(std::string_view bytes, unsigned codePage) {
    std::u16string out;
    static const char16_t kRepl[] = u"?";
    if (!IconvConvert(std::string("UTF-16LE"), IconvName(codePage), bytes.data(), bytes.size(), 1,
                      out, reinterpret_cast<const char*>(kRepl), 2)) {
        out.clear();
        for (char c : bytes)
            out += static_cast<unsigned char>(c) < 0x80 ? static_cast<char16_t>(c) : u'?';
    }
    return out;
}

} // namespace vm
