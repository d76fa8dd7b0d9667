#pragma once

#include <optional>
#include <string_view>
#include <sys/stat.h>

#include "util/base/error.h"
#include "util/base/function_ref.h"
#include "util/base/string_map.h"
#include "util/base/text.h"
#include "util/save/read_file.h"
#include "util/save/replacement.h"

namespace mevo {

// Where the configuration file lives; nothing changes it.
inline constexpr std::string_view ConfigFilePath = "/etc/mevo/mevo.conf";
// Its directory, with the final "/", and its name there.
inline constexpr std::string_view ConfigDirectoryPath = ConfigFilePath.substr(0, ConfigFilePath.rfind('/') + 1);
inline constexpr std::string_view ConfigFileName = ConfigFilePath.substr(ConfigDirectoryPath.size());

// The updates of this run. Set fails only for lack of memory.
Expected<> Set(std::string_view key, std::string_view value);
std::optional<std::string_view> Get(std::string_view key);
// The updates, in the order their keys were first set; a view of the store,
// not a copy.
const StringMap& KeyValues();

// Why showing the file stopped: the file could not be read (Read), the
// output would not take its text (Output: the error of that write), or the
// output is the file itself (OutputIsTheFile), which would grow it without
// end.
struct ShowFailure {
    enum class Kind { Read, Output, OutputIsTheFile };
    Kind kind;
    Error error;
};

// Which of the two statuses, those of standard output and standard error,
// are of the file itself, as a save or showing finds it: what a run prints
// there would land in the text it reads (`mevo config k=v >> FILE`). The
// file's directory, opened for the check, serves the next SaveConf.
struct OutputsIntoTheFile {
    bool output = false;
    bool error = false;
};
OutputsIntoTheFile FindOutputsIntoTheFile(const struct stat& output, const struct stat& error);

// Hands the file's bytes, as they are, to consume, piece by piece: showing
// a file of any size needs no more memory than one piece. output is the
// status of where the text goes.
Expected<void, ShowFailure> GetConfigFileContent(const struct stat& output,
                                                 FunctionRef<Expected<>(std::string_view)> consume);

// A failed save and the step it failed at: reading the existing file
// (Read), creating the file's directory (MakeDirectory, whose error names
// the step that failed), or anything else up to the replaced file (Write).
struct SaveFailure {
    enum class Stage { Read, MakeDirectory, Write };
    Stage stage;
    Error error;
};

// What a save found and how it ended, for the caller to print once the
// lock is released (a reader that does not keep up must not hold up other
// runs): the text of the file, the part of it that holds the lines that
// are neither blank, comment nor setting (from the first of them on, for
// ForEachInvalidLine; empty when there are none), what the save left the
// file as, and the failure, if any (for ReplacedNotDurable, the flush's).
struct SaveReport {
    FileText text;
    std::string_view withInvalidLines;
    SavedFile file = SavedFile::Unchanged;
    std::optional<SaveFailure> failure;
};

// Merges the updates into the file (see RewriteConf for how the text is
// rebuilt). Lack of memory fails like any other failure, with the reason
// "cannot allocate memory".
SaveReport SaveConf();

}  // namespace mevo
