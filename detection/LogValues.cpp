// "LOGVAL": one line of a text log, found by the text it holds, cut and converted.
#include <charconv>
#include <cstdint>

#include "detection/HandlerSupport.h"
#include "detection/ValueHandlers.h"
#include "platform/Unicode.h"
#include "platform/WideClasses.h"
#include "platform/WideSysUtils.h"

namespace vm {

namespace {

// Fill asks the stream for this many bytes at a time, so the buffer holds at most one such piece
// plus the few bytes the scan had not used yet.
constexpr std::int64_t kChunkSize = 64 * 1024;
// Longer lines keep their first megabyte: enough for any date or version text, and a
// file without line ends cannot fill the memory.
constexpr std::size_t kMaxLineBytes = 1 << 20;

// The lines of a log read piece by piece. Lines end with CR LF, LF or CR; the text is in
// the target's ANSI code page unless a byte-order mark says UTF-8 or UTF-16.
class TLogLines {
public:
    // Opens the log without denying others access, so a program that still has it open for writing
    // can go on. The constructor already reads the first piece, because the byte-order mark
    // decides how wide a unit is before Next can look for line ends.
    explicit TLogLines(const std::u16string& file) : stream_(file, fmOpenRead | fmShareDenyNone) {
        Fill();
        if (buf_.size() >= 2 && buf_.compare(0, 2, "\xFF\xFE") == 0) {
            width_ = 2;
            pos_ = 2;
        } else if (buf_.size() >= 3 && buf_.compare(0, 3, "\xEF\xBB\xBF") == 0) {
            utf8_ = true;
            pos_ = 3;
        }
        // The mark may have used up all that was read, so one more read decides whether any text
        // follows. A file holding just FF FE has 2 - 2 = 0 bytes left, the second Fill adds
        // nothing, and the log counts as empty.
        if (buf_.size() - pos_ < width_)
            Fill();
        empty_ = buf_.size() - pos_ < width_;
    }
    // Settled once by the constructor; it does not become true when Next has consumed the last
    // line.
    bool Empty() const { return empty_; }

    // Returns the next line without its line end. A blank line gives true with empty text, and a
    // last line without a line end is still delivered; false means the end came before a single
    // unit was read, and then line is left untouched.
    bool Next(std::u16string& line) {
        std::string raw;
        bool started = false;
        for (;;) {
            // Fewer bytes than one unit are left. Fill keeps them and appends behind them, so a
            // UTF-16 unit split between two pieces is joined again; a lone odd byte at the end of
            // the file is dropped.
            if (buf_.size() - pos_ < width_) {
                if (!Fill())
                    break;
                continue;
            }
            started = true;
            const unsigned unit = Unit();
            if (unit == u'\n' || unit == u'\r') {
                pos_ += width_;
                if (unit == u'\r') {
                    // CR may be the last unit in the buffer with its LF still unread. Without this
                    // refill that LF would count as a blank line of its own and shift the line
                    // numbers LINENUMBER refers to.
                    if (buf_.size() - pos_ < width_)
                        Fill();
                    if (buf_.size() - pos_ >= width_ && Unit() == u'\n')
                        pos_ += width_;
                }
                break;
            }
            // Units past the limit are skipped but still consumed, so the next call starts at the
            // next real line. The limit is even, so a UTF-16 unit is never stored by halves.
            if (raw.size() < kMaxLineBytes)
                raw.append(buf_, pos_, width_);
            pos_ += width_;
        }
        if (!started)
            return false;
        line = Decode(raw);
        return true;
    }

private:
    // Needs at least width_ unread bytes at pos_, which callers check first. The cast to unsigned
    // char stops bytes above 7F from turning negative; UTF-16 is put together low byte first, so
    // 41 00 gives 0x0041.
    unsigned Unit() const {
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(buf_[i]); };
        return width_ == 2 ? byte(pos_) | (byte(pos_ + 1) << 8) : byte(pos_);
    }
    // Drops what was read and appends the next piece; false at the end of the file.
    bool Fill() {
        buf_.erase(0, pos_);
        pos_ = 0;
        const std::size_t old = buf_.size();
        // The buffer grows by a full piece so the stream can write straight into it, and is then
        // cut back to what really arrived; a failed or empty read restores the old length.
        buf_.resize(old + static_cast<std::size_t>(kChunkSize));
        const std::int64_t got = stream_.Read(buf_.data() + old, kChunkSize);
        buf_.resize(old + static_cast<std::size_t>(got > 0 ? got : 0));
        return got > 0;
    }
    std::u16string Decode(const std::string& raw) const {
        if (width_ == 2) {
            std::u16string text(raw.size() / 2, u'\0');
            for (std::size_t i = 0; i < text.size(); ++i)
                text[i] = static_cast<char16_t>(static_cast<unsigned char>(raw[2 * i]) |
                                                (static_cast<unsigned char>(raw[2 * i + 1]) << 8));
            return text;
        }
        return utf8_ ? FromUtf8(raw) : FromCodePage(raw, WideAnsiCodePage());
    }

    TWideFileStream stream_;
    std::string buf_;
    // Never exceeds buf_.size(), so the unsigned subtraction buf_.size() - pos_ cannot wrap round.
    // Code that moves it must first check that width_ bytes are there.
    std::size_t pos_ = 0;
    // Bytes per unit: 2 for UTF-16, else 1. Scanning UTF-8 by single bytes works because CR and LF
    // never occur inside a longer sequence.
    std::size_t width_ = 1;
    bool utf8_ = false;
    bool empty_ = false;
};

// The text without blanks around and without a leading "+" when it is plain ASCII (a
// "+" directly before a "-" is refused); false otherwise.
bool NumberText(const std::u16string& text, std::string& out) {
    out.clear();
    for (const char16_t c : WideTrim(text)) {
        if (c > 0x7F)
            return false;
        out.push_back(static_cast<char>(c));
    }
    // std::from_chars takes a minus but no plus, so the plus goes here. " +42 " becomes "42",
    // "+-5" is refused, and a lone "+" ends up empty and fails.
    if (!out.empty() && out[0] == '+') {
        out.erase(0, 1);
        if (!out.empty() && out[0] == '-')
            return false;
    }
    return !out.empty();
}

// A decimal 32-bit integer with optional blanks around and a sign.
bool TryDecimal(const std::u16string& text, std::int32_t& value) {
    std::string s;
    if (!NumberText(text, s))
        return false;
    // The whole text must be used up: "12a" fails because end stops at the "a", and 2147483648
    // fails as out of range. In the first case value has already been set to 12, so callers must
    // not use it after false.
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
    return error == std::errc() && end == s.data() + s.size();
}

// A number with "." as its decimal separator, whatever the date formats say.
bool TryPointFloat(const std::u16string& text, double& value) {
    std::string s;
    // The character filter keeps out "inf" and "nan", which std::from_chars would accept, and a
    // comma as separator. "1.5E3" passes and gives 1500.
    if (!NumberText(text, s) || s.find_first_not_of("0123456789-.eE") != std::string::npos)
        return false;
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
    return error == std::errc() && end == s.data() + s.size();
}

// Expects result to be Null on entry, since several early returns leave it as it is. Other
// failures put DEFAULT there, and both kinds bypass ApplyEqual, so a default is not compared with
// EQUAL.
void LogValueBody(const THandlerInputs& in, TVariant& result) {
    const std::u16string file = in.FileParam(u"FILE");
    const std::u16string defaultText = in.Attr(u"DEFAULT");
    if (file.empty() || !WideFileExists(file)) {
        in.Log([&] { return u"NOT FOUND: LOG file not found (" + file + u")"; });
        result = DefaultOrNull(defaultText);
        return;
    }
    const std::u16string valueType = in.Attr(u"VALUETYPE");
    const std::u16string lineText = in.Param(u"LINENUMBER");
    const std::u16string findFirst = in.Param(u"FINDFIRST");
    const std::u16string findLast = in.Param(u"FINDLAST");
    const std::u16string pos = in.Param(u"POS");
    const std::u16string upto = in.Param(u"UPTO");
    const std::u16string dateFormat = in.Param(u"DATEFORMAT");
    const std::u16string equal = in.Param(u"EQUAL");
    // Zero stands for no limit: the scan counts from 1, so it never meets this number.
    std::int32_t lineNumber = 0;
    if (!lineText.empty() && !TryDecimal(lineText, lineNumber))
        throw EConvertError(u"'" + lineText + u"' is not a valid integer value");
    if (!dateFormat.empty() && !IsKind(valueType, u"STRING"))
        in.Log([&] {
            return u"*WARNING " + in.Name() +
                   u": \"DATEFORMAT\" must be used only with STRING valuetypes";
        });
    if (!findFirst.empty() && !findLast.empty()) {
        in.Log([&] {
            return u"*SYNTAX ERROR " + in.Name() +
                   u": Use either \"findfirst\" or \"findlast\", not both";
        });
        result = DefaultOrNull(defaultText);
        return;
    }
    if (findFirst.empty() && findLast.empty()) {
        in.Log([&] {
            return u"*SYNTAX ERROR " + in.Name() +
                   u": Search method not specified, use \"findfirst\" or \"findlast\"";
        });
        result = DefaultOrNull(defaultText);
        return;
    }

    // The scan: the first line holding FINDFIRST, or the last holding FINDLAST; it ends
    // at line LINENUMBER, which FINDFIRST then takes as it stands.
    std::u16string line;
    // Kept apart from line because a line taken by its number may be blank and still counts as
    // found.
    bool found = false;
    {
        TLogLines lines(file);
        // An empty log ends here with Null, without DEFAULT and without a message, unlike a log
        // that does not exist.
        if (lines.Empty())
            return;
        std::u16string current;
        for (std::int32_t number = 1; lines.Next(current); ++number) {
            if (!findFirst.empty() && current.find(findFirst) != std::u16string::npos) {
                line = current;
                found = true;
                break;
            }
            if (!findLast.empty() && current.find(findLast) != std::u16string::npos) {
                line = current;
                found = true;
            }
            if (number == lineNumber) {
                if (!findFirst.empty()) {
                    line = current;
                    found = true;
                }
                break;
            }
        }
    }
    if (!found) {
        in.Log([&] {
            return u"NOT FOUND: Text not found in (" + file + u":" + findFirst + findLast + u")";
        });
        result = DefaultOrNull(defaultText);
        return;
    }
    // POS is cut first and UPTO is sought only in what remains, so an UPTO text ahead of POS does
    // not matter. "Version: 5.2 (7)" with POS "Version: " and UPTO " (" gives "5.2". A text that
    // does not occur cuts nothing.
    if (const std::size_t at = pos.empty() ? std::u16string::npos : line.find(pos);
        at != std::u16string::npos)
        line = line.substr(at + pos.size());
    if (const std::size_t at = upto.empty() ? std::u16string::npos : line.find(upto);
        at != std::u16string::npos)
        line = line.substr(0, at);

    double date = 0;
    if (valueType.empty() || IsKind(valueType, u"STRING")) {
        if (TextSteps(in, valueType, line, dateFormat, u"NO VALUE for:" + in.Name(),
                      u"NOT FOUND " + in.Name() + u": Invalid date and time format",
                      result) == TTextOutcome::NoValue)
            return;
    } else if (IsKind(valueType, u"CHKFILE")) {
        result = TVariant::Boolean(!line.empty() && WideFileExists(line));
    } else if (IsKind(valueType, u"CHKDIR")) {
        result = TVariant::Boolean(!line.empty() && WideDirectoryExists(line));
    } else if (IsKind(valueType, u"DATE")) {
        if (line.empty()) {
            in.Log([&] { return u"NO VALUE for " + in.Name(); });
            return;
        }
        // Text that is no date leaves Null here, whereas ZADATE below falls back to DEFAULT.
        if (!TryStrToDateTime(line, date)) {
            in.Log([&] { return u"NOT FOUND " + in.Name() + u": Invalid date time format"; });
            return;
        }
        result = TVariant::Date(date);
    } else if (IsKind(valueType, u"ZADATE")) {
        if (line.empty()) {
            in.Log([&] { return u"NO VALUE for:" + in.Name(); });
            return;
        }
        if (!TryZaDate(line, date)) {
            in.Log([&] {
                return u"NOT FOUND " + in.Name() + u": Parsed text is not in datetime format";
            });
            result = DefaultOrNull(defaultText);
            return;
        }
        result = TVariant::Date(date);
    } else if (IsKind(valueType, u"INTEGER")) {
        std::int32_t number = 0;
        // Strict, unlike the INI handler: "12 items" is a failure that leads to DEFAULT, not a
        // zero.
        if (!TryDecimal(line, number)) {
            in.Log([&] {
                return u"NOT FOUND " + in.Name() + u": The value found was not an INTEGER.";
            });
            result = DefaultOrNull(defaultText);
            return;
        }
        result = TVariant::Integer(number);
    } else if (IsKind(valueType, u"FLOAT")) {
        double number = 0;
        if (!TryPointFloat(line, number)) {
            in.Log(
                [&] { return u"NOT FOUND " + in.Name() + u": The value found was not a FLOAT."; });
            result = DefaultOrNull(defaultText);
            return;
        }
        result = TVariant::Float(number);
    } else if (IsKind(valueType, u"BOOLEAN")) {
        const std::u16string word = WideTrim(line);
        // Numbers do not count as truth values here, so "1" leads to DEFAULT.
        if (!IsKind(word, u"true") && !IsKind(word, u"false")) {
            in.Log([&] {
                return u"NOT FOUND " + in.Name() + u": The value found was not a BOOLEAN.";
            });
            result = DefaultOrNull(defaultText);
            return;
        }
        result = TVariant::Boolean(IsKind(word, u"true"));
    } else {
        in.Log([] { return std::u16string(u"*ERROR: invalid or missing VALUETYPE"); });
        return;
    }
    ApplyEqual(equal, result);
}

} // namespace

// Catches nothing, so errors from opening the log or from LINENUMBER reach the caller, with result
// already Null. The temporary inputs live until the body returns.
void LogValue(TAVValue& value, TVariant& result, const TAVLogProc& log, void* target) {
    result = TVariant::Null();
    LogValueBody(THandlerInputs(value, log, target), result);
}

} // namespace vm
