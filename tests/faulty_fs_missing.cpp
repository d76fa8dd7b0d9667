// Stands in for faulty_fs.cpp where libfuse3 is not installed: every test
// that needs the file system is skipped with this reason.
#include "faulty_fs.h"

namespace faulty {

FaultyFs::FaultyFs(const std::string&, const std::string&) : error_("needs libfuse3-dev and pkg-config") {}
FaultyFs::~FaultyFs() = default;
void FaultyFs::FailLookup(const std::string&, int, int) {}
bool FaultyFs::FailReads(const std::string&, off_t, off_t, int) { return false; }
bool FaultyFs::ServeOtherBytes(const std::string&, const std::string&) { return false; }
void FaultyFs::StallWrites(off_t) {}
void FaultyFs::SlowWrites() {}

}  // namespace faulty
