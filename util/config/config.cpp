#include "util/config/config.h"

#include <chrono>
#include <cstdint>
#include <cstring>

#include "util/file.h"
#include "util/lock.h"
#include "util/output.h"
#include "util/replace_file.h"

namespace mevo {

const std::string ConfigFilePath = "/etc/mevo/mevo.conf";

namespace {

StringMap kvMap;

// A run waiting for another's save gives up after this long.
constexpr std::chrono::seconds kLockTimeout{10};

// Finds a line's key among the updates, with a table of its own: the look-up
// runs for every setting line of the file, and most of them are not updated,
// which a glance at the lengths of the updated keys often settles at once.
class UpdateFinder {
public:
    explicit UpdateFinder(const StringMap& updates) : updates_(updates) {
        std::size_t capacity = 16;
        while (capacity < 2 * updates.size())
            capacity *= 2;
        slots_.assign(capacity, Slot{0, kEmpty});
        mask_ = capacity - 1;
        for (std::size_t position = 0; position < updates.size(); ++position) {
            std::string_view key = updates.At(position).first;
            lengths_ |= LengthBit(key.size());
            std::uint64_t hash = Hash(key);
            std::size_t slot = hash & mask_;
            while (slots_[slot].position != kEmpty)
                slot = (slot + 1) & mask_;
            slots_[slot] = Slot{hash, position};
        }
    }

    std::optional<std::size_t> Find(std::string_view key) const {
        if ((lengths_ & LengthBit(key.size())) == 0)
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

private:
    static constexpr std::size_t kEmpty = static_cast<std::size_t>(-1);
    // The hash kept beside the position spares most comparisons of keys.
    struct Slot {
        std::uint64_t hash;
        std::size_t position;
    };

    static std::uint64_t LengthBit(std::size_t length) { return std::uint64_t{1} << (length % 64); }

    static std::uint64_t Hash(std::string_view key) {
        auto mix = [](std::uint64_t hash, std::uint64_t word) {
            hash = (hash ^ word) * 0xFF51AFD7ED558CCDull;
            return hash ^ (hash >> 32);
        };
        std::uint64_t hash = 0x9E3779B97F4A7C15ull ^ key.size();
        for (; key.size() >= 8; key.remove_prefix(8)) {
            std::uint64_t word;
            std::memcpy(&word, key.data(), 8);
            hash = mix(hash, word);
        }
        if (!key.empty()) {
            std::uint64_t word = 0;
            std::memcpy(&word, key.data(), key.size());
            hash = mix(hash, word);
        }
        return hash;
    }

    const StringMap& updates_;
    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    std::uint64_t lengths_ = 0;
};

// Builds a text from pieces, joining each piece that starts where the last
// one ends into it.
class PieceList {
public:
    explicit PieceList(std::vector<std::string_view>& pieces) : pieces_(pieces) {}

    void Append(std::string_view piece) {
        if (piece.empty())
            return;
        if (!pieces_.empty() && pieces_.back().data() + pieces_.back().size() == piece.data())
            pieces_.back() = std::string_view(pieces_.back().data(), pieces_.back().size() + piece.size());
        else
            pieces_.push_back(piece);
    }

private:
    std::vector<std::string_view>& pieces_;
};

}  // namespace

void Set(std::string_view key, std::string_view value) { kvMap.Set(key, value); }

std::optional<std::string> Get(std::string_view key) {
    if (auto position = kvMap.Find(key))
        return kvMap.At(*position).second;
    return std::nullopt;
}

StringMap KeyValues() { return kvMap; }

Expected<std::string> GetConfigFileContent() { return ReadRegularFile(ConfigFilePath); }

std::string Rewrite::Text() const {
    std::string text;
    for (std::string_view piece : pieces)
        text.append(piece);
    return text;
}

Rewrite RewriteConf(std::string_view text, const StringMap& updates) {
    static constexpr std::string_view kLineFeed = "\n";
    static constexpr std::string_view kEquals = "=";

    Rewrite result;
    PieceList out(result.pieces);
    UpdateFinder finder(updates);
    std::vector<bool> seen(updates.size());
    for (std::size_t start = 0;;) {
        std::size_t newline = text.find('\n', start);
        std::string_view line = Trim(text.substr(start, newline - start));
        if (line.empty() || line.front() == '#') {
            out.Append(line);
        } else if (auto setting = SplitAtFirstEquals(line)) {
            std::string_view key = Trim(setting->key);
            std::string_view value = Trim(setting->value);
            if (auto position = finder.Find(key)) {
                seen[*position] = true;
                value = updates.At(*position).second;
            }
            // The "=" of the line itself, so that a line that stays as it
            // was joins the stretch of text around it.
            out.Append(key);
            out.Append(line.substr(setting->key.size(), 1));
            out.Append(value);
        } else {
            result.invalidLines.push_back(line);
            out.Append(line);
        }
        // Every line is followed by "\n": if not by the next line, then by
        // the empty line that each save appends.
        if (newline == std::string_view::npos) {
            out.Append(kLineFeed);
            break;
        }
        out.Append(text.substr(newline, 1));
        start = newline + 1;
    }

    for (std::size_t position = 0; position < updates.size(); ++position) {
        if (seen[position])
            continue;
        const auto& [key, value] = updates.At(position);
        out.Append(kLineFeed);
        out.Append(key);
        out.Append(kEquals);
        out.Append(value);
    }
    return result;
}

std::optional<SaveFailure> SaveConf() {
    auto writeFailure = [](Error error) { return SaveFailure{SaveFailure::Stage::Write, std::move(error)}; };

    std::string directory = GetParentPath(ConfigFilePath);
    if (!FileExist(ConfigFilePath)) {
        if (Error error = MakeDirs(directory))
            return writeFailure(Error("创建文件夹 " + directory + " 失败: " + error.message()));
    }

    // Held from before the read until the new text is in place, so that two
    // runs at once cannot both start from the old text and lose one's keys.
    auto lock = LockDirectory(directory, ConfigFilePath, kLockTimeout);
    if (!lock)
        return writeFailure(lock.error());

    std::string text;
    if (FileExist(ConfigFilePath)) {
        auto content = GetConfigFileContent();
        if (!content)
            return SaveFailure{SaveFailure::Stage::Read, content.error()};
        text = std::move(*content);
    }

    StringMap updates = KeyValues();
    Rewrite rewrite = RewriteConf(text, updates);
    for (std::string_view line : rewrite.invalidLines)
        Print(std::string("kv invalid: ").append(line).append("\n"));

    if (Error error = ReplaceFileContents(ConfigFilePath, rewrite.pieces))
        return writeFailure(std::move(error));
    return std::nullopt;
}

}  // namespace mevo
