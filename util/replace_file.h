#pragma once

#include <string>
#include <string_view>

#include "util/error.h"
#include "util/file.h"

namespace mevo {

// Gives the file at path the contents text, so that a reader, a crash or a
// full disk leaves either the complete old contents or the complete new ones.
//
// The new text goes to a temporary file beside the target, is flushed, and
// renamed over it; the directory is flushed after that. The target is the
// file that path leads to through symbolic links, so links stay links. An
// existing file keeps its mode, owner, group and extended attributes; a new
// one is created with 0777 reduced by the umask.
//
// Where a rename would not keep the file the same file (a second hard link,
// a bind mount of the file itself, an owner or attribute that cannot be
// copied, a directory the caller may not create files in), the file is
// rewritten in place instead: the space is reserved first and the length is
// cut last, so a full disk fails before any old byte is lost.
//
// Every message names path. The temporary file has a fixed name, so a save
// that was killed leaves at most one, which the next save replaces; callers
// must therefore not run two saves of the same path at once.
Error ReplaceFileContents(const std::string& path, Pieces text);

inline Error ReplaceFileContents(const std::string& path, std::string_view text) {
    return ReplaceFileContents(path, Pieces(&text, 1));
}

}  // namespace mevo
