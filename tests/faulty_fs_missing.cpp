// Stands in for faulty_fs.cpp and lying_fs.cpp where libfuse3 is not
// installed: every test that needs a FUSE file system is skipped with this
// reason.
#include "faulty_fs.h"
#include "lying_fs.h"

namespace faulty {

FaultyFs::FaultyFs(const std::string&, const std::string&) : error_("needs libfuse3-dev and pkg-config") {}
FaultyFs::~FaultyFs() = default;
void FaultyFs::FailLookup(const std::string&, int, int) {}
bool FaultyFs::FailReads(const std::string&, off_t, off_t, int) { return false; }
bool FaultyFs::ServeOtherBytes(const std::string&, const std::string&) { return false; }
void FaultyFs::StallWrites(off_t) {}
void FaultyFs::SlowWrites() {}
void FaultyFs::AnswerHoleLooks(HoleAnswers) {}
bool FaultyFs::EndReadsAt(const std::string&, off_t) { return false; }
void FaultyFs::RefuseRenameFlags() {}
void FaultyFs::StallPolls() {}

}  // namespace faulty

namespace lying {

LyingFs::LyingFs(const std::string&, uid_t, const std::string&, const std::string&)
    : error_("needs libfuse3-dev and pkg-config") {}
LyingFs::~LyingFs() = default;

}  // namespace lying
