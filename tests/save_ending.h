#pragma once

// Whether a run during which something failed (a system call, an
// allocation) still ended as a save promises. The sweeps that fail each
// step of a save in turn share it, so that they hold every run to the same
// promise.
#include "e2e.h"

#include <csignal>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

// Line feeds as \n, and no more than limit bytes, so that a text stays on
// one line of a report.
inline std::string OnOneLine(std::string_view text, std::size_t limit = 300) {
    std::string shown;
    for (char c : text.substr(0, limit))
        shown += c == '\n' ? "\\n"s : std::string(1, c);
    return text.size() > limit ? shown + "..." : shown;
}

// The last line of out, without its line feed.
inline std::string LastLine(std::string_view out) {
    if (out.ends_with('\n'))
        out.remove_suffix(1);
    std::size_t start = out.rfind('\n');
    return std::string(start == std::string_view::npos ? out : out.substr(start + 1));
}

// How a run of a sweep ended, as its report says it.
inline std::string HowItEnded(const RunResult& run) {
    if (run.timedOut)
        return "timed out";
    if (run.signal != 0)
        return "killed by SIG"s + sigabbrev_np(run.signal);
    std::string status = "exit " + std::to_string(run.status);
    return run.status == 0 ? status : status + " \"" + LastLine(run.out) + "\"";
}

// The two states a run may leave its files in, each as the sweep describes
// what it looks at (the text, and as much of the file as it checks), and the
// names /etc/mevo may hold afterwards besides the lock file.
struct SaveEnds {
    std::string old;
    std::string saved;
    std::set<std::string> names;
};

// What a run left that it must not have: anything in /etc but /etc/mevo,
// and anything in /etc/mevo but the names it may hold and the lock file,
// which stays, empty.
inline std::vector<std::string> Leftovers(const std::set<std::string>& names) {
    std::vector<std::string> left;
    for (const std::string& name : Entries("/etc"))
        if (name != "mevo")
            left.push_back("/etc/" + name);
    if (!fs::is_directory("/etc/mevo"))
        return left;
    for (const std::string& name : Entries("/etc/mevo")) {
        std::string path = "/etc/mevo/" + name;
        bool emptyLock = name == kLockName && fs::is_regular_file(path) && fs::file_size(path) == 0;
        if (!names.contains(name) && !emptyLock)
            left.push_back(path);
    }
    return left;
}

// The end of the one failed save's message after which the file holds the
// new text, as the manual promises it.
constexpr std::string_view kReplacedNotDurable = "; the new text is in place, but not yet known to be on disk";

// What is wrong with how run ended, given the state it left; nothing when it
// ended in order: with status 0 and the new state, or with status 1 or 3
// and the old state (the new one where the message says that a save failed
// only to flush what it had replaced), never of a signal or a time-out, with
// nothing on standard error and nothing left beside the file. What it
// printed, each sweep checks itself.
inline std::vector<std::string> OutOfOrder(const RunResult& run, const SaveEnds& ends, const std::string& now) {
    std::vector<std::string> problems;
    if (run.timedOut || run.signal != 0)
        problems.push_back(HowItEnded(run));
    if (!run.err.empty())
        problems.push_back("standard error \"" + OnOneLine(run.err) + "\"");
    bool failed = run.status == 1 || run.status == 3;
    bool replaced = run.status == 3 && LastLine(run.out).ends_with(kReplacedNotDurable);
    if (run.timedOut || run.signal != 0) {
        if (now != ends.old && now != ends.saved)
            problems.push_back("the state is " + OnOneLine(now) + ", neither the old nor the new");
    } else if (run.status == 0) {
        if (now != ends.saved)
            problems.push_back("exit 0, but the state is " + OnOneLine(now) + ", not the new");
    } else if (!failed) {
        problems.push_back("exit status " + std::to_string(run.status));
    } else if (now != (replaced ? ends.saved : ends.old)) {
        problems.push_back("exit " + std::to_string(run.status) + ", but the state is " + OnOneLine(now) +
                           (replaced ? ", not the new" : ", not the old"));
    }
    for (const std::string& path : Leftovers(ends.names))
        problems.push_back("left " + path);
    return problems;
}

}  // namespace e2e
