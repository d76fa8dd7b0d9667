#pragma once

#include <csignal>
#include <string_view>

namespace mevo {

// SIGTERM, SIGINT and SIGHUP: the signals that ask a run to end, and that a
// run must not be ended by halfway through a file it is writing.

// Names the one temporary file that SIGTERM, SIGINT or SIGHUP must remove
// before the process dies of it, installing the handlers on first use; a
// signal the process was started with ignored stays ignored. The name must
// be a plain file name in directory, which must stay open until Forget.
void RemoveOnTermination(int directory, std::string_view name);
void ForgetRemovalOnTermination();

// Holds SIGTERM, SIGINT and SIGHUP back while it lives: one that arrives
// meanwhile takes effect when it ends.
class TerminationDeferred {
public:
    TerminationDeferred();
    TerminationDeferred(const TerminationDeferred&) = delete;
    TerminationDeferred& operator=(const TerminationDeferred&) = delete;
    ~TerminationDeferred();

private:
    sigset_t previous_;
};

}  // namespace mevo
