// The least an atomic rewrite of a key=value file must do, as a yardstick
// for mevo: map the file (or, with --read, read it into one buffer of the
// file's size), find every line end, write the new text straight from there
// to a temporary file, flush it, rename it over the file and flush the
// directory. No trimming, no checks, no messages.
//
//   bound_rewrite [--read] FILE KEY VALUE   sets the first line that starts KEY= to KEY=VALUE
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

// The whole file in memory of its own: one buffer of the size fstat gave,
// and a byte more so that the read that finds the end of the file has room,
// read into until that end. Null if a read fails.
const char* ReadWhole(int fd, std::size_t& size) {
    auto* text = static_cast<char*>(std::malloc(size + 1));
    std::size_t filled = 0;
    while (text && filled <= size) {
        ssize_t count = ::read(fd, text + filled, size + 1 - filled);
        if (count < 0)
            return nullptr;
        if (count == 0)
            break;
        filled += static_cast<std::size_t>(count);
    }
    size = filled;
    return text;
}

int main(int argc, char** argv) {
    bool fromMemory = argc == 5 && std::strcmp(argv[1], "--read") == 0;
    if (fromMemory)
        ++argv, --argc;
    if (argc != 4)
        return 2;
    std::string path = argv[1], key = std::string(argv[2]) + "=", line = key + argv[3] + "\n";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status;
    if (fd < 0 || ::fstat(fd, &status) != 0)
        return 1;
    auto size = static_cast<std::size_t>(status.st_size);
    const char* text = fromMemory ? ReadWhole(fd, size)
                                  : static_cast<const char*>(::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0));
    if (!text || text == MAP_FAILED)
        return 1;

    const char* end = text + size;
    const char* found = nullptr;
    const char* after = nullptr;
    for (const char* start = text; start < end;) {
        auto* newline = static_cast<const char*>(std::memchr(start, '\n', static_cast<std::size_t>(end - start)));
        const char* next = newline ? newline + 1 : end;
        if (!found && static_cast<std::size_t>(next - start) > key.size() &&
            std::memcmp(start, key.data(), key.size()) == 0) {
            found = start;
            after = next;
        }
        start = next;
    }
    if (!found)
        found = after = end;

    std::string directory = path.substr(0, path.rfind('/') + 1);
    std::string temp = path + ".bound";
    int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, status.st_mode & 07777);
    if (out < 0)
        return 1;
    iovec pieces[] = {{const_cast<char*>(text), static_cast<std::size_t>(found - text)},
                      {line.data(), line.size()},
                      {const_cast<char*>(after), static_cast<std::size_t>(end - after)}};
    std::size_t total = pieces[0].iov_len + pieces[1].iov_len + pieces[2].iov_len;
    if (::writev(out, pieces, 3) != static_cast<ssize_t>(total) || ::fsync(out) != 0 || ::close(out) != 0)
        return 1;
    if (::rename(temp.c_str(), path.c_str()) != 0)
        return 1;
    int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return dir >= 0 && ::fsync(dir) == 0 ? 0 : 1;
}
