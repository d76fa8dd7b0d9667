#include "util/config/rewrite.h"

#include <cstdint>
#include <cstring>

namespace mevo {
namespace {

constexpr std::string_view kEquals = "=";
constexpr std::string_view kLineFeed = "\n";

// Tells at a glance, from its length and last byte, that a key is none of
// the updated ones: most setting lines of a file are not updated. It saves
// a third of the rewrite's time or more (docs/performance.md).
class KeyFilter {
public:
    explicit KeyFilter(const StringMap& updates) {
        for (const StringMap::Entry& entry : updates) {
            std::string_view key = entry.key;
            lengths_ |= LengthBit(key.size());
            if (!key.empty())
                SetLastByte(static_cast<unsigned char>(key.back()));
        }
    }
    bool MayHold(std::string_view key) const {
        return (lengths_ & LengthBit(key.size())) != 0 &&
               (key.empty() || HasLastByte(static_cast<unsigned char>(key.back())));
    }

private:
    static std::uint64_t LengthBit(std::size_t length) { return std::uint64_t{1} << (length % 64); }
    void SetLastByte(unsigned char byte) { lastBytes_[byte / 64] |= std::uint64_t{1} << (byte % 64); }
    bool HasLastByte(unsigned char byte) const { return (lastBytes_[byte / 64] >> (byte % 64)) & 1; }
    std::uint64_t lengths_ = 0;
    std::uint64_t lastBytes_[4] = {};
};

bool IsPlain(char byte) { return IsNonSpaceAscii(static_cast<unsigned char>(byte)); }

class Rewriter {
public:
    Rewriter(std::string_view text, const StringMap& updates, PieceSink out)
        : text_(text), updates_(updates), filter_(updates), out_(out), run_(text.data()) {}

    Fallible<Vector<std::string_view>> Run() {
        TRY(seen_.TryResize(updates_.size(), false));
        const char* end = text_.data() + text_.size();
        for (const char* start = text_.data();;) {
            auto* newline =
                start == end
                    ? nullptr
                    : static_cast<const char*>(std::memchr(start, '\n', static_cast<std::size_t>(end - start)));
            const char* lineEnd = newline ? newline : end;
            RewriteLine(std::string_view(start, static_cast<std::size_t>(lineEnd - start)));
            if (!newline)
                break;
            start = newline + 1;
        }
        Emit(std::string_view(run_, static_cast<std::size_t>(end - run_)));
        // An empty line sets the appended keys apart from the old lines, and
        // only appended keys: a save that appends none adds no line feed, so
        // that saving the same settings again leaves the same text.
        bool separated = false;
        for (std::size_t position = 0; position < updates_.size(); ++position) {
            if (seen_[position])
                continue;
            if (!separated)
                Emit(kLineFeed);
            separated = true;
            const auto& [key, value] = updates_.At(position);
            Emit(kLineFeed);
            Emit(key);
            Emit(kEquals);
            Emit(value);
        }
        if (outOfMemory_)
            return Unexpected(OutOfMemory());
        return std::move(invalidLines_);
    }

private:
    void Emit(std::string_view piece) {
        if (!piece.empty())
            out_(piece);
    }

    // Ends the run of lines that come out as they are at line, which comes
    // out as the pieces that follow.
    void Replace(std::string_view line) {
        Emit(std::string_view(run_, static_cast<std::size_t>(line.data() - run_)));
        run_ = line.data() + line.size();
    }

    // The rewrite goes on without the line, so that the text still comes
    // out whole, and fails at its end.
    void ReportInvalid(std::string_view line) {
        if (!invalidLines_.TryAppend(line))
            outOfMemory_ = true;
    }

    // The updated value of key, or nullptr.
    const String* UpdateOf(std::string_view key) {
        if (!filter_.MayHold(key))
            return nullptr;
        auto position = updates_.Find(key);
        if (!position)
            return nullptr;
        seen_[*position] = true;
        return &updates_.At(*position).value;
    }

    void RewriteLine(std::string_view line) {
        // Most lines need no trimming anywhere: plain bytes at both ends of
        // the line and around its "=".
        if (!line.empty() && IsPlain(line.front()) && IsPlain(line.back())) {
            if (line.front() == '#')
                return;
            std::size_t equals = line.find('=');
            if (equals == std::string_view::npos) {
                ReportInvalid(line);
                return;
            }
            std::string_view key = Before(line, equals), value = After(line, equals + 1);
            if ((key.empty() || IsPlain(key.back())) && (value.empty() || IsPlain(value.front()))) {
                if (const String* update = UpdateOf(key)) {
                    Replace(line);
                    Emit(Before(line, equals + 1));
                    Emit(*update);
                }
                return;
            }
        }
        RewriteUntrimmedLine(line);
    }

    void ReplaceSetting(std::string_view line, std::string_view key, std::string_view value) {
        Replace(line);
        Emit(key);
        Emit(kEquals);
        Emit(value);
    }

    void RewriteUntrimmedLine(std::string_view line) {
        std::string_view trimmed = Trim(line);
        bool trimmedAlready = trimmed.size() == line.size();
        auto setting = SplitAtFirstEquals(trimmed);
        if (trimmed.empty() || trimmed.front() == '#' || !setting) {
            if (!trimmed.empty() && trimmed.front() != '#')
                ReportInvalid(trimmed);
            if (!trimmedAlready) {
                Replace(line);
                Emit(trimmed);
            }
            return;
        }
        std::string_view key = Trim(setting->key), value = Trim(setting->value);
        if (const String* update = UpdateOf(key)) {
            ReplaceSetting(line, key, *update);
            return;
        }
        bool partsTrimmedAlready = key.size() == setting->key.size() && value.size() == setting->value.size();
        if (trimmedAlready && partsTrimmedAlready)
            return;
        Replace(line);
        if (partsTrimmedAlready) {
            Emit(trimmed);
        } else {
            Emit(key);
            Emit(kEquals);
            Emit(value);
        }
    }

    std::string_view text_;
    const StringMap& updates_;
    KeyFilter filter_;
    Vector<bool> seen_;
    PieceSink out_;
    const char* run_;  // where the lines that come out as they are begin
    Vector<std::string_view> invalidLines_;
    bool outOfMemory_ = false;
};

}  // namespace

Fallible<Vector<std::string_view>> RewriteConf(std::string_view text, const StringMap& updates, PieceSink out) {
    return Rewriter(text, updates, out).Run();
}

Fallible<RewrittenText> RewriteConfText(std::string_view text, const StringMap& updates) {
    RewrittenText rewritten;
    bool outOfMemory = false;
    auto invalidLines = TRY(RewriteConf(
        text, updates, [&](std::string_view piece) { outOfMemory = outOfMemory || !rewritten.text.TryAppend(piece); }));
    if (outOfMemory)
        return Unexpected(OutOfMemory());
    rewritten.invalidLines = std::move(invalidLines);
    return rewritten;
}

}  // namespace mevo
