#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <sys/stat.h>

#include "util/error.h"

namespace mevo {

// The whole text of a file, read into memory of its own: what another
// program does to the file afterwards (truncating it, say) cannot change it,
// and a block that cannot be read fails the read at once.
class FileText {
public:
    // Everything from fd to the end of its file, whatever status says of its
    // size (a file system may not know it). A directory fails as "is a
    // directory". Messages name displayPath.
    static Expected<FileText> Read(int fd, const struct stat& status, std::string_view displayPath);

    FileText() = default;
    FileText(FileText&& other) noexcept;
    FileText& operator=(FileText&& other) noexcept;
    ~FileText();

    std::string_view view() const { return {data_, size_}; }

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
};

// Hands the file open at fd to consume, piece by piece, so that no more
// than one piece is held at a time; a failure of consume stops the reading
// and is returned. Messages name displayPath.
Expected<> ReadInPieces(int fd, std::string_view displayPath,
                        const std::function<Expected<>(std::string_view)>& consume);

}  // namespace mevo
