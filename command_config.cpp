#include "command_config.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "util/base/text.h"
#include "util/config/config.h"
#include "util/config/rewrite.h"
#include "util/system/output.h"
#include "util/system/system.h"

namespace mevo {
namespace {

constexpr int kExitReadFailed = 1;
constexpr int kExitShowFailed = 1;
constexpr int kExitSaveFailed = 3;

// -1 until standard output has been asked whether it is a terminal.
int outputIsTerminal = -1;

bool OutputIsTerminal() {
    if (outputIsTerminal < 0)
        outputIsTerminal = ::isatty(STDOUT_FILENO);
    return outputIsTerminal == 1;
}

// Whether the terminal decodes UTF-8, as the locale says it is set up to
// (LC_ALL, else LC_CTYPE, else LANG). One that does not (the C locale,
// ISO 8859) takes every byte from 0x80 to 0x9F for a C1 control.
bool TerminalDecodesUtf8() {
    const char* locale = nullptr;
    for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        locale = std::getenv(variable);
        if (locale && *locale)
            break;
    }
    std::string_view codeset = locale ? std::string_view(locale) : std::string_view();
    // No "." leaves find's npos, plus one, at 0: the whole name.
    codeset = After(codeset, std::min(codeset.size(), codeset.find('.') + 1));
    codeset = Before(codeset, std::min(codeset.size(), codeset.find('@')));
    auto named = [codeset](std::string_view name) {
        return std::equal(codeset.begin(), codeset.end(), name.begin(), name.end(),
                          [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
    };
    return named("utf-8") || named("utf8");
}

// What a diagnostic quotes (a line of the file, which another user may
// have written; an argument) could carry commands for a terminal: to erase
// and forge lines, set the title, write the clipboard. On one, it is shown
// escaped; into a pipe or a file the bytes stay as they are, for scripts.
void PrintQuoted(BufferedOutput& out, std::string_view quoted) {
    if (!OutputIsTerminal()) {
        out.Print(quoted);
        return;
    }
    EscapeForTerminal(
        quoted, [&](std::string_view piece) { out.Print(piece); }, !TerminalDecodesUtf8());
}

// "prefix operation path: reason", and "; consequence" where there is one:
// the error's own unless the caller gives it.
void PrintError(std::string_view prefix, const Error& error, std::string_view directory = {},
                std::string_view consequence = {}) {
    char buffer[kReasonSize];
    if (consequence.empty())
        consequence = error.consequence;
    BufferedOutput out;
    out.Print(prefix, directory.empty() ? "" : "创建文件夹 ", directory,
              directory.empty() ? "" : " 失败: ", error.operation, " ");
    PrintQuoted(out, error.path);
    out.Print(": ", Reason(error, buffer), consequence.empty() ? "" : "; ", consequence, "\n");
}

void PrintArgumentError(const ArgumentError& error) {
    BufferedOutput out;
    out.Print(error.message);
    std::string_view argument = error.argument;
    for (std::size_t lineFeed; error.showLineFeeds && (lineFeed = argument.find('\n')) != std::string_view::npos;) {
        PrintQuoted(out, Before(argument, lineFeed));
        out.Print("\\n");
        argument.remove_prefix(lineFeed + 1);
    }
    PrintQuoted(out, argument);
    out.Print("\n");
}

// The status of an open standard stream; all zeros, a file that is none,
// where it cannot be had.
struct stat StatusOf(int fd) {
    struct stat none {};
    auto status = sys::Fstat(fd);
    return status ? *status : none;
}

// Standard output or error that is the file itself would take the run's
// messages into the text it saves. Checked before anything is printed, the
// run is refused as showing into the file is, with the message on whichever
// of the two is not the file (on neither when both are). True when refused.
bool RefuseOutputIntoTheFile() {
    OutputsIntoTheFile into = FindOutputsIntoTheFile(StatusOf(STDOUT_FILENO), StatusOf(STDERR_FILENO));
    if (!into.output && !into.error)
        return false;
    if (into.output != into.error) {
        const std::string_view message[] = {"read ", ConfigFilePath, ": input file is output file\n"};
        static_cast<void>(PrintParts(message, into.output ? STDERR_FILENO : STDOUT_FILENO));
    }
    return true;
}

// Hands each setting to the store and announces it.
Expected<> StoreAndAnnounce(const StringMap& settings) {
    BufferedOutput announcements;
    for (const auto& [key, value] : settings) {
        TRY(Set(key, value));
        announcements.Print(key, "=", value, "\n");
    }
    return {};
}

// An invalid line of the old text, which is let go with the lock: another
// program may then cut the file short, and a mapped text reads as zeros
// that no one wrote from the page it lost. So the line is shown a piece at
// a time, each copied out of the text and shown only where the text had
// every page until the copy was made; a line cut so ends where it was cut.
void PrintInvalidLine(BufferedOutput& out, const FileText& text, std::string_view line) {
    std::optional<TerminalEscaper> escaper;
    auto print = [&](std::string_view shown) { out.Print(shown); };
    bool begun = false;
    char copy[4096];
    for (std::size_t at = 0; at == 0 || at < line.size(); at += sizeof copy) {
        std::size_t length = std::min(sizeof copy, line.size() - at);
        std::copy_n(line.data() + at, length, copy);
        // The copy before the look, as a fault's handler runs.
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if (text.Faulted())
            break;
        if (!begun) {
            out.Print("kv invalid: ");
            if (OutputIsTerminal())
                escaper.emplace(!TerminalDecodesUtf8());
        }
        begun = true;
        if (escaper)
            escaper->Escape(std::string_view(copy, length), print);
        else
            out.Print(std::string_view(copy, length));
    }
    if (!begun)
        return;
    if (escaper)
        escaper->Finish(print);
    out.Print("\n");
}

// The end of a failed save's message where the file holds the new text all
// the same: the one case in which status 3 does not mean "unchanged", which
// callers (the Ansible module) read from it.
constexpr std::string_view kReplacedNotDurable = "the new text is in place, but not yet known to be on disk";

// Prints what the save found and how it ended, and returns the exit status:
// both follow from the report alone.
int PrintSaveReport(const SaveReport& report) {
    {
        BufferedOutput out;
        ForEachInvalidLine(report.withInvalidLines,
                           [&](std::string_view line) { PrintInvalidLine(out, report.text, line); });
    }
    if (!report.failure)
        return 0;
    const SaveFailure& failure = *report.failure;
    switch (failure.stage) {
    case SaveFailure::Stage::Read:
        PrintError("读取配置文件失败: ", failure.error);
        return kExitReadFailed;
    case SaveFailure::Stage::MakeDirectory:
        PrintError("保存配置文件失败: ", failure.error, ConfigDirectoryPath);
        return kExitSaveFailed;
    case SaveFailure::Stage::Write:
        break;
    }
    PrintError("保存配置文件失败: ", failure.error, {},
               report.file == SavedFile::ReplacedNotDurable ? kReplacedNotDurable : "");
    return kExitSaveFailed;
}

}  // namespace

Expected<KeyValueText, ArgumentError> parseKV(std::string_view argument) {
    std::string_view trimmed = Trim(argument);
    auto setting = SplitAtFirstEquals(trimmed);
    if (!setting)
        return Unexpected(ArgumentError{"len kv not equal 2: ", trimmed});
    std::string_view key = Trim(setting->key);
    std::string_view value = Trim(setting->value);
    if (key.empty())
        return Unexpected(ArgumentError{"key is empty: ", trimmed});
    // A line that begins with "#" is a comment: the file would never read
    // the setting back, and every save would add it again.
    if (key.starts_with('#'))
        return Unexpected(ArgumentError{"key starts with #: ", trimmed});
    // The file is line-based: a line feed would split the setting in two
    // and store a second one nobody asked for.
    if (key.find('\n') != std::string_view::npos || value.find('\n') != std::string_view::npos)
        return Unexpected(ArgumentError{"kv contains line feed: ", trimmed, true});
    return KeyValueText{key, value};
}

Expected<StringMap> readConfig(std::span<const char* const> arguments) {
    StringMap settings;
    for (const char* argument : arguments) {
        auto setting = parseKV(argument);
        if (!setting) {
            PrintArgumentError(setting.error());
            continue;
        }
        TRY(InFile(ConfigFilePath, As("write", settings.TrySet(setting->key, setting->value))));
    }
    return settings;
}

// The file's text as it is shown: on a terminal escaped as a diagnostic's
// quote is, but for its line feeds, since another user who may write the
// file could otherwise send commands to root's terminal; into a pipe or a
// file byte for byte, like cat.
class ShownText {
public:
    ShownText() : escaper_(!TerminalDecodesUtf8(), /*keepLineFeeds=*/true) {}

    Expected<> Show(std::string_view piece) {
        if (!OutputIsTerminal())
            return OnStandardOutput(Print(piece));
        escaper_.Escape(piece, [this](std::string_view shown) { out_.Print(shown); });
        return OnStandardOutput(out_.Flush());
    }
    // Shows what the escaper holds back from the last piece.
    Expected<> Finish() {
        escaper_.Finish([this](std::string_view shown) { out_.Print(shown); });
        return OnStandardOutput(out_.Flush());
    }

private:
    // A write's outcome, its failure said as a write to standard output.
    static Expected<> OnStandardOutput(Expected<> written) {
        return InFile("standard output", As("write", std::move(written)));
    }

    TerminalEscaper escaper_;
    BufferedOutput out_;
};

int showConfig() {
    bool endsLine = true;
    ShownText text;
    auto shown = GetConfigFileContent(StatusOf(STDOUT_FILENO), [&](std::string_view piece) -> Expected<> {
        TRY(text.Show(piece));
        endsLine = piece.ends_with('\n');
        return {};
    });
    if (shown) {
        auto ended = text.Finish();
        if (ended)
            ended = Print("\n");
        return ended || ended.error().errnum == EPIPE ? 0 : kExitShowFailed;
    }
    const ShowFailure& failure = shown.error();
    switch (failure.kind) {
    case ShowFailure::Kind::Read:
        // A file cut off by a failed read still leaves its message a line
        // of its own. Only a missing file is no failure: there is nothing to
        // show, and a caller must tell any other message from a file that
        // holds that line.
        static_cast<void>(text.Finish());
        PrintError(endsLine ? "" : "\n", failure.error);
        return failure.error.errnum == ENOENT ? 0 : kExitShowFailed;
    case ShowFailure::Kind::Output:
        // A reader that stopped early (head, say) has what it wanted.
        if (failure.error.errnum == EPIPE)
            return 0;
        PrintError("", failure.error);
        return kExitShowFailed;
    case ShowFailure::Kind::OutputIsTheFile:
        break;
    }
    char buffer[kReasonSize];
    const Error& error = failure.error;
    PrintToStandardError(error.operation, " ", error.path, ": ", Reason(error, buffer), "\n");
    return kExitShowFailed;
}

int startConfig(std::span<const char* const> arguments) {
    // Showing the file alone checks its output as it opens the file.
    if (!arguments.empty() && RefuseOutputIntoTheFile())
        return kExitReadFailed;
    auto settings = readConfig(arguments);
    if (settings && settings->empty())
        return showConfig();
    Expected<> stored = settings ? StoreAndAnnounce(*settings) : Unexpected(std::move(settings).error());
    if (!stored) {
        PrintError("保存配置文件失败: ", stored.error());
        return kExitSaveFailed;
    }
    return PrintSaveReport(SaveConf());
}

}  // namespace mevo
