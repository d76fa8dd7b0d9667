#include "util/config/rewrite.h"

#include <cstring>

namespace mevo {
namespace {

std::uint64_t LengthBit(std::size_t length) { return std::uint64_t{1} << (length % 64); }

template <typename Word>
Word Load(const char* bytes) {
    Word word;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

// Loads of fixed width only, overlapping where the key is not a multiple of
// eight bytes long: a copy of varying length would be made byte by byte.
std::uint64_t Hash(std::string_view key) {
    auto mix = [](std::uint64_t hash, std::uint64_t word) {
        hash = (hash ^ word) * 0xFF51AFD7ED558CCDull;
        return hash ^ (hash >> 32);
    };
    const char* bytes = key.data();
    std::size_t size = key.size();
    std::uint64_t hash = 0x9E3779B97F4A7C15ull ^ size;
    if (size >= 8) {
        for (std::size_t at = 0; at + 8 < size; at += 8)
            hash = mix(hash, Load<std::uint64_t>(bytes + at));
        return mix(hash, Load<std::uint64_t>(bytes + size - 8));
    }
    if (size >= 4)
        return mix(hash, std::uint64_t{Load<std::uint32_t>(bytes)} << 32 | Load<std::uint32_t>(bytes + size - 4));
    if (size > 0) {
        auto byte = [&](std::size_t at) { return std::uint64_t{static_cast<unsigned char>(bytes[at])}; };
        return mix(hash, byte(0) << 16 | byte(size / 2) << 8 | byte(size - 1));
    }
    return hash;
}

}  // namespace

UpdateFinder::UpdateFinder(const StringMap& updates) : updates_(updates) {
    std::size_t capacity = 16;
    while (capacity < 2 * updates.size())
        capacity *= 2;
    slots_.assign(capacity, Slot{0, kEmpty});
    mask_ = capacity - 1;
    for (std::size_t position = 0; position < updates.size(); ++position) {
        std::string_view key = updates.At(position).first;
        lengths_ |= LengthBit(key.size());
        if (!key.empty())
            lastBytes_.set(static_cast<unsigned char>(key.back()));
        std::uint64_t hash = Hash(key);
        std::size_t slot = hash & mask_;
        while (slots_[slot].position != kEmpty)
            slot = (slot + 1) & mask_;
        slots_[slot] = Slot{hash, position};
    }
}

std::optional<std::size_t> UpdateFinder::Find(std::string_view key) const {
    if ((lengths_ & LengthBit(key.size())) == 0)
        return std::nullopt;
    if (!key.empty() && !lastBytes_.test(static_cast<unsigned char>(key.back())))
        return std::nullopt;
    std::uint64_t hash = Hash(key);
    for (std::size_t slot = hash & mask_;; slot = (slot + 1) & mask_) {
        const Slot& candidate = slots_[slot];
        if (candidate.position == kEmpty)
            return std::nullopt;
        if (candidate.hash == hash && updates_.At(candidate.position).first == key)
            return candidate.position;
    }
}

ConfRewriter::ConfRewriter(const StringMap& updates) : updates_(updates), finder_(updates), seen_(updates.size()) {}

ConfRewriter::Line ConfRewriter::Parse(std::string_view line) {
    Line parsed;
    std::string_view trimmed = Trim(line);
    parsed.key = trimmed;
    parsed.unchanged = trimmed.size() == line.size();
    if (trimmed.empty() || trimmed.front() == '#')
        return parsed;
    auto setting = SplitAtFirstEquals(trimmed);
    if (!setting) {
        invalidLines_.emplace_back(trimmed);
        return parsed;
    }
    parsed.setting = true;
    parsed.key = Trim(setting->key);
    parsed.value = Trim(setting->value);
    parsed.unchanged = parsed.unchanged && parsed.key.size() == setting->key.size() &&
                       parsed.value.size() == setting->value.size();
    if (auto position = finder_.Find(parsed.key)) {
        seen_[*position] = true;
        parsed.value = updates_.At(*position).second;
        parsed.unchanged = false;
    }
    return parsed;
}

void ConfRewriter::Append(const Line& line, std::string& out) {
    out.append(line.key);
    if (line.setting)
        out.append("=").append(line.value);
}

// Lines that come out as they went in are not copied one by one: the whole
// run of them is copied when a line that changes ends it.
void ConfRewriter::RewriteCompleteLines(std::string_view lines, std::string& out) {
    std::size_t unchangedFrom = 0;
    for (std::size_t start = 0; start < lines.size();) {
        std::size_t newline = lines.find('\n', start);
        Line parsed = Parse(lines.substr(start, newline - start));
        if (!parsed.unchanged) {
            out.append(lines.substr(unchangedFrom, start - unchangedFrom));
            Append(parsed, out);
            unchangedFrom = newline;
        }
        start = newline + 1;
    }
    out.append(lines.substr(unchangedFrom));
}

void ConfRewriter::RewriteLine(std::string_view line, std::string& out) {
    Line parsed = Parse(line);
    if (parsed.unchanged)
        out.append(line);
    else
        Append(parsed, out);
    out.push_back('\n');
}

void ConfRewriter::Feed(std::string_view chunk, std::string& out) {
    std::size_t lastNewline = chunk.rfind('\n');
    if (lastNewline == std::string_view::npos) {
        partial_.append(chunk);
        return;
    }
    std::string_view complete = chunk.substr(0, lastNewline + 1);
    if (!partial_.empty()) {
        std::size_t newline = complete.find('\n');
        partial_.append(complete.substr(0, newline));
        RewriteLine(partial_, out);
        complete.remove_prefix(newline + 1);
    }
    RewriteCompleteLines(complete, out);
    partial_.assign(chunk.substr(lastNewline + 1));
}

void ConfRewriter::Finish(std::string& out) {
    // The last line is followed by "\n" too: the empty line that every save
    // appends comes after it.
    RewriteLine(partial_, out);
    partial_.clear();
    for (std::size_t position = 0; position < updates_.size(); ++position) {
        if (seen_[position])
            continue;
        const auto& [key, value] = updates_.At(position);
        out.append("\n").append(key).append("=").append(value);
    }
}

Rewrite RewriteConf(std::string_view text, const StringMap& updates) {
    Rewrite result;
    ConfRewriter rewriter(updates);
    result.text.reserve(text.size() + 1);
    rewriter.Feed(text, result.text);
    rewriter.Finish(result.text);
    result.invalidLines = std::move(rewriter.invalidLines());
    return result;
}

}  // namespace mevo
