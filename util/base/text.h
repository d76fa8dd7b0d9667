#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace mevo {

// Removes Unicode White_Space from both ends of a byte string. Bytes that are
// not valid UTF-8, and U+FEFF, are never white space.
std::string_view TrimUnicodeWhiteSpace(std::string_view text);

// An ASCII byte that is not white space (nor part of a multi-byte character).
constexpr bool IsNonSpaceAscii(unsigned char byte) { return byte > 0x20 && byte < 0x80; }

inline std::string_view Trim(std::string_view text) {
    // Most lines start and end with a plain byte; only the others need the
    // full look at white space, multi-byte included (the two speeds are
    // measured in docs/performance.md).
    if (!text.empty() && IsNonSpaceAscii(static_cast<unsigned char>(text.front())) &&
        IsNonSpaceAscii(static_cast<unsigned char>(text.back())))
        return text;
    return TrimUnicodeWhiteSpace(text);
}

// The first length bytes of text, and its bytes from start on: substr
// without the check of the bounds, which needs the C++ library for the
// exception it throws; the callers know length and start are within text.
constexpr std::string_view Before(std::string_view text, std::size_t length) { return {text.data(), length}; }
constexpr std::string_view After(std::string_view text, std::size_t start) {
    return {text.data() + start, text.size() - start};
}

// The length of the control character that text starts with, which a
// terminal takes as a command: 1 for a C0 control but tab, and for DEL; 2
// for a C1 control in UTF-8 (U+0080 to U+009F); 0 for anything else. A
// terminal that takes every byte for a character (ISO 8859, the C locale)
// takes each byte from 0x80 to 0x9F for a C1 control, also one inside a
// UTF-8 character ("\xc3\x9b" is CSI there): for it, eightBit counts each
// such byte as a control character of its own.
constexpr std::size_t ControlCharacterLength(std::string_view text, bool eightBit = false) {
    auto first = static_cast<unsigned char>(text.front());
    if ((first < 0x20 && first != '\t') || first == 0x7F || (eightBit && first >= 0x80 && first <= 0x9F))
        return 1;
    if (eightBit)
        return 0;
    bool c1 = first == 0xC2 && text.size() > 1 && static_cast<unsigned char>(text[1]) >= 0x80 &&
              static_cast<unsigned char>(text[1]) <= 0x9F;
    return c1 ? 2 : 0;
}

// Shows text on a terminal so that nothing in it can pass for something
// else: each byte of a control character as its escape ("\x1b",
// "\xc2\x9b"; eightBit as for ControlCharacterLength), and a backslash as
// "\\", so that the four characters \x1b do not look like an ESC. Line
// feeds are escaped too, unless keepLineFeeds (a text shown as its lines).
// The text may come in pieces, each handed to Escape, then Finish: a
// control character split between two pieces is escaped as in the whole
// text. Each piece of the shown text goes to emit, which must have used it
// when it returns.
class TerminalEscaper {
public:
    explicit TerminalEscaper(bool eightBit, bool keepLineFeeds = false)
        : eightBit_(eightBit), keepLineFeeds_(keepLineFeeds) {}

    template <typename Emit>
    void Escape(std::string_view piece, const Emit& emit);
    template <typename Emit>
    void Finish(const Emit& emit) {
        if (heldLead_)
            emit(std::string_view(&kC1Lead, 1));
        heldLead_ = false;
    }

private:
    // The first byte of a C1 control in UTF-8.
    static constexpr char kC1Lead = '\xc2';

    // The length of what text starts with that is shown escaped, or 0.
    constexpr std::size_t EscapedLength(std::string_view text) const {
        if (text.front() == '\\')
            return 1;
        if (keepLineFeeds_ && text.front() == '\n')
            return 0;
        return ControlCharacterLength(text, eightBit_);
    }

    template <typename Emit>
    static void EmitEscaped(std::string_view bytes, const Emit& emit) {
        constexpr std::string_view kDigits = "0123456789abcdef";
        for (char byte : bytes) {
            auto value = static_cast<unsigned char>(byte);
            const char escape[] = {'\\', 'x', kDigits[value >> 4], kDigits[value & 0xF]};
            emit(byte == '\\' ? std::string_view("\\\\") : std::string_view(escape, sizeof escape));
        }
    }

    bool eightBit_;
    bool keepLineFeeds_;
    // The last piece ended in kC1Lead, which the next piece's first byte
    // may make a control character.
    bool heldLead_ = false;
};

template <typename Emit>
void TerminalEscaper::Escape(std::string_view piece, const Emit& emit) {
    if (piece.empty())
        return;
    std::size_t start = 0;
    if (heldLead_) {
        heldLead_ = false;
        const char pair[] = {kC1Lead, piece.front()};
        bool control = ControlCharacterLength(std::string_view(pair, 2), eightBit_) == 2;
        if (control)
            EmitEscaped(std::string_view(pair, 2), emit);
        else
            emit(std::string_view(pair, 1));
        start = control ? 1 : 0;
    }
    for (std::size_t i = start; i < piece.size();) {
        std::string_view rest = After(piece, i);
        std::size_t length = EscapedLength(rest);
        if (length == 0 && rest.size() == 1 && rest.front() == kC1Lead && !eightBit_) {
            emit(Before(After(piece, start), i - start));
            heldLead_ = true;
            return;
        }
        if (length == 0) {
            ++i;
            continue;
        }
        emit(Before(After(piece, start), i - start));
        EmitEscaped(Before(rest, length), emit);
        i += length;
        start = i;
    }
    emit(After(piece, start));
}

// The whole text, escaped as TerminalEscaper does.
template <typename Emit>
void EscapeForTerminal(std::string_view text, const Emit& emit, bool eightBit = false) {
    TerminalEscaper escaper(eightBit);
    escaper.Escape(text, emit);
    escaper.Finish(emit);
}

// The text before the first "=" and everything after it; nullopt without "=".
struct KeyValueText {
    std::string_view key;
    std::string_view value;
};
inline std::optional<KeyValueText> SplitAtFirstEquals(std::string_view text) {
    std::size_t equals = text.find('=');
    if (equals == std::string_view::npos)
        return std::nullopt;
    return KeyValueText{Before(text, equals), After(text, equals + 1)};
}

}  // namespace mevo
