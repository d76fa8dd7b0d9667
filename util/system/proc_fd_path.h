#pragma once

#include <charconv>
#include <cstddef>

namespace mevo {

// "/proc/self/fd/N", the name under which the kernel shows what the
// process's descriptor N holds, made without memory of its own.
class ProcFdPath {
public:
    explicit ProcFdPath(int fd) { *std::to_chars(text_ + kPrefix, text_ + sizeof text_ - 1, fd).ptr = '\0'; }
    const char* c_str() const { return text_; }

private:
    static constexpr std::size_t kPrefix = sizeof "/proc/self/fd/" - 1;
    char text_[32] = "/proc/self/fd/";
};

}  // namespace mevo
