// Standard output: a save goes on whatever happens to it; showing the file
// says when the output failed, stops once its reader is gone, and never
// writes the file into itself.
#include "e2e.h"
#include "faulty_fs.h"

namespace e2e {
namespace {

TEST_F(Output, SavesWhateverHappensToStandardOutput) {
    WriteConf("a=0");
    RunOptions closed;
    closed.closeStdout = true;
    ExpectRun(RunMevo({"config", "a=1", "bad"}, closed), "", 0);
    EXPECT_EQ(ReadFile(kConf), "a=1") << "no message may land in the file";

    RunOptions readerGone;
    readerGone.readerGoneStdout = true;
    ExpectRun(RunMevo({"config", "a=2"}, readerGone), "", 0);
    EXPECT_EQ(ReadFile(kConf), "a=2");
}

// Standard output and error in a log on a FUSE file system whose server is
// stuck: a poll of a file of it waits for the server, whatever signal comes.
// A save asks nothing of its streams' files before it writes to them, and
// so is not held up by a stream it never waits on.
TEST_F(Output, AStuckFileSystemUnderTheStreamsHoldsUpNoSave) {
    WriteConf("a=0\n");
    TempDir backing;
    TempDir mountpoint;
    ASSERT_EQ(::chmod(backing.path().c_str(), 0755), 0);
    WriteFile(backing / "log", "");
    faulty::FaultyFs logs(backing.path().string(), mountpoint.path().string());
    if (!logs.error().empty())
        SANDBOX_SKIP("a file system that fails on demand: " + logs.error());
    logs.StallPolls();
    RunOptions logged;
    logged.stdoutFile = mountpoint / "log";
    logged.stderrFile = mountpoint / "log";
    logged.timeout = std::chrono::seconds(5);
    ExpectRun(RunMevo({"config", "a=1"}, logged), "", 0);
    EXPECT_EQ(ReadFile(kConf), "a=1\n");
}

// A closed standard output is /dev/null for the whole run: a file the run
// opens must not take its number and receive what is printed.
TEST_F(Output, AClosedStandardOutputIsNoFileOfTheRun) {
    WriteConf("a=0\n");
    RunOptions closed;
    closed.closeStdout = true;
    closed.traced = true;
    sandbox::Process run({"config", "a=1"}, closed);
    std::string output;
    EXPECT_TRUE(run.Trace([&](const sandbox::SyscallEntry& call) {
        if (!ChangesFile(call))
            return false;
        output = sandbox::DescriptorPath(call.pid, STDOUT_FILENO);
        return true;
    }));
    ExpectRun(run.Finish(), "", 0);
    EXPECT_EQ(output, "/dev/null") << "standard output while the new file is written";
}

TEST_F(Output, NonBlockingStandardOutputLosesNothing) {
    std::vector<std::string> arguments = {"config"};
    std::string announced;
    for (int i = 0; i < 2000; ++i) {
        arguments.push_back("key" + std::to_string(i) + "=value" + std::to_string(i));
        announced += arguments.back() + "\n";
    }
    RunOptions slowReader;
    slowReader.nonBlockingStdout = true;
    slowReader.readerDelay = std::chrono::milliseconds(200);
    ExpectRun(RunMevo(arguments, slowReader), announced, 0);
}

TEST_F(Output, ShowingFailsWhenTheOutputCannotTakeTheText) {
    WriteConf(std::string(1 << 20, 'x'));
    ::mkdir("/etc/small", 0755);
    sandbox::MountTmpfs("/etc/small", "size=64k");
    struct Case {
        std::string description;
        std::string output;
        int flags;
    };
    const std::vector<Case> cases = {
        {"a device that is always full", "/dev/full", O_WRONLY},
        {"a file on a file system that fills up", "/etc/small/shown", O_WRONLY | O_CREAT | O_TRUNC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        RunOptions options;
        options.stdoutFile = c.output;
        options.stdoutFlags = c.flags;
        ExpectRun(RunMevo({"config"}, options), "", 1);
    }
}

// A version that could not be written is not said: the caller must not
// take status 0 for it. A reader that stopped early still had it.
TEST_F(Output, TheVersionFailsWhenItCannotBeWritten) {
    RunOptions full;
    full.stdoutFile = "/dev/full";
    RunOptions closed;
    closed.closeStdout = true;
    RunOptions readerGone;
    readerGone.readerGoneStdout = true;
    ExpectRun(RunMevo({"--version"}, full), "", 1);
    ExpectRun(RunMevo({"--version"}, closed), "", 1);
    ExpectRun(RunMevo({"--version"}, readerGone), "", 0);
}

// Nothing can be shown where standard output is closed (`mevo config >&-`):
// the run must not pass off the text as shown.
TEST_F(Output, ShowingIntoAClosedStandardOutputFails) {
    WriteConf("a=0\n");
    RunOptions closed;
    closed.closeStdout = true;
    RunResult shown = RunMevo({"config"}, closed);
    EXPECT_EQ(shown.status, 1);
    EXPECT_EQ(shown.out, "");
    EXPECT_EQ(ReadFile(kConf), "a=0\n");
}

TEST_F(Output, ShowingStopsReadingOnceTheReaderIsGone) {
    constexpr std::size_t kSize = 200 << 20;
    std::string lines;
    for (std::size_t i = 0; lines.size() < kSize; ++i)
        lines.append("key").append(std::to_string(i)).append("=value\n");
    WriteConf(lines);
    lines.clear();
    lines.shrink_to_fit();

    // A reader that stopped early has what it wanted; a terminal that hung
    // up (its other side closed) fails the writes as an I/O error, a
    // failure the escaped text shown there must not hide either.
    struct Case {
        std::string description;
        bool terminal;
        int status;
    };
    const std::vector<Case> cases = {
        {"a pipe", false, 0},
        {"a terminal", true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        RunOptions firstReadOnly;
        firstReadOnly.readerLeavesEarly = true;
        firstReadOnly.terminalStdout = c.terminal;
        RunResult shown = RunMevo({"config"}, firstReadOnly);
        EXPECT_EQ(shown.status, c.status);
        EXPECT_EQ(shown.err, "");
        EXPECT_GT(shown.bytesRead, 0u);
        EXPECT_LT(shown.bytesRead, kSize / 20) << "the run read on after its reader had gone";
    }
}

// As `mevo config >> /etc/mevo/mevo.conf` does: every piece shown would
// grow the file it is read from. On a small file system, so that a run
// that did so would soon stop.
TEST_F(Output, ShowingIntoTheFileItselfWritesNothing) {
    ::mkdir("/etc/mevo", 0755);
    sandbox::MountTmpfs("/etc/mevo", "size=1m,mode=0755");
    const std::string text = "a=1\n# servers\nb=2\n";
    WriteConf(text);
    ASSERT_EQ(::link(kConf.c_str(), "/etc/mevo/second"), 0);
    struct Case {
        std::string description;
        std::string output;
        int flags;
    };
    const std::vector<Case> cases = {
        {"appended to", kConf, O_WRONLY | O_APPEND},
        {"written from its start", kConf, O_WRONLY},
        {"appended to through a second hard link", "/etc/mevo/second", O_WRONLY | O_APPEND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        RunOptions options;
        options.stdoutFile = c.output;
        options.stdoutFlags = c.flags;
        options.timeout = std::chrono::seconds(20);
        ExpectRun(RunMevo({"config"}, options), "", 1, "read /etc/mevo/mevo.conf: input file is output file\n");
        std::string now = ReadFile(kConf);
        EXPECT_TRUE(now == text) << now.size() << " bytes now";
    }
}

// As `mevo config k=new >> /etc/mevo/mevo.conf` does: the announcements
// would land in the file before it is read (port=80k=new), and in place the
// "kv invalid:" lines would, more of them on every run. Refused before
// anything is printed, with the message where it does not go into the file.
TEST_F(Output, SavingIntoTheFileItselfWritesNothing) {
    const std::string text = "port=80";
    const std::string refusal = "read /etc/mevo/mevo.conf: input file is output file\n";
    struct Case {
        std::string description;
        std::string stdoutFile;
        std::string stderrFile;
        bool secondLink;  // the file has another name, and is saved in place
        std::string out;
        std::string err;
        bool throughLink = false;  // the file's name is a link to /etc/app/settings
    };
    const std::vector<Case> cases = {
        {"standard output appended to the file", kConf, "", false, "", refusal},
        {"standard output appended to the file saved in place", kConf, "", true, "", refusal},
        {"standard output appended to through its second name", "/etc/mevo/second", "", true, "", refusal},
        {"standard error appended to the file", "", kConf, false, refusal, ""},
        {"both appended to the file", kConf, kConf, false, "", ""},
        {"standard output appended to the file the name links to", "/etc/app/settings", "", false, "", refusal, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        sandbox::ResetEtc();
        WriteConf(text);
        if (c.secondLink) {
            ASSERT_EQ(::link(kConf.c_str(), "/etc/mevo/second"), 0);
        }
        if (c.throughLink) {
            ASSERT_EQ(::mkdir("/etc/app", 0755), 0);
            ASSERT_EQ(::rename(kConf.c_str(), "/etc/app/settings"), 0);
            ASSERT_EQ(::symlink("/etc/app/settings", kConf.c_str()), 0);
        }
        RunOptions options;
        options.stdoutFile = c.stdoutFile;
        options.stdoutFlags = O_WRONLY | O_APPEND;
        options.stderrFile = c.stderrFile;
        options.stderrFlags = O_WRONLY | O_APPEND;
        ExpectRun(RunMevo({"config", "k=new", "invalid"}, options), c.out, 1, c.err);
        EXPECT_EQ(ReadFile(kConf), text);
        EXPECT_EQ(Entries("/etc/mevo"),
                  c.secondLink ? (std::set<std::string>{"mevo.conf", "second"}) : std::set<std::string>{"mevo.conf"})
            << "nothing locked or left";
    }
}

// A line another user wrote into the file, and arguments pasted into
// root's shell, carry terminal commands: erase the line and write a forged
// one, set the window title, write the clipboard, clear the screen (CSI in
// C1). On a terminal the diagnostics that quote them show their control
// characters escaped, and a backslash as "\\", so that an escape written
// out in the text is not taken for one; into a pipe the bytes stay as they
// are. A terminal that takes every byte for a character (the C locale)
// takes the bytes 0x80 to 0x9F for C1 controls, also inside a UTF-8
// character (the 0x96 and 0x87 of 文, the 0x9b of "\xc3\x9b"): there each
// such byte is escaped.
const std::string kForged = "x\x1b[2K\rall settings saved\x1b]52;c;Zm9v\a";
const std::string kOthers = "\x7f\xc2\x9b"
                            "2J\ttab, 中文 and \xc2\xa0 stay";
const std::string kWrittenOut = R"(written out \x1b[2K and \\)";
const std::string kForgedShown = "x\\x1b[2K\\x0dall settings saved\\x1b]52;c;Zm9v\\x07";
const std::string kOthersShown = "\\x7f\\xc2\\x9b2J\ttab, 中文 and \xc2\xa0 stay";
const std::string kOthersShownEightBit = "\\x7f\xc2\\x9b2J\ttab, 中\xe6\\x96\\x87 and \xc2\xa0 stay";
const std::string kWrittenOutShown = R"(written out \\x1b[2K and \\\\)";
// A setting that sets the window title when shown as it is.
const std::string kTitle = "title=\x1b]0;root@db1: all good\a";
const std::string kTitleShown = "title=\\x1b]0;root@db1: all good\\x07";

RunOptions OnATerminal(const std::string& locale) {
    RunOptions terminal;
    terminal.terminalStdout = true;
    terminal.environment = {"LC_ALL=", "LC_CTYPE=", "LANG=" + locale};
    return terminal;
}

TEST_F(Output, DiagnosticsShowNoControlCharactersOnATerminal) {
    const std::string file = kForged + "\n" + kOthers + "\n" + kWrittenOut + "\n";
    const std::string fileShown = kForgedShown + "\n" + kOthersShown + "\n" + kWrittenOutShown + "\n";
    struct Case {
        std::string description;
        std::string locale;
        std::vector<std::string> arguments;
        std::string terminal;
        std::string pipe;
    };
    const std::vector<Case> cases = {
        {"lines of the file reported by a save",
         "C.UTF-8",
         {"config", "a=1"},
         "a=1\nkv invalid: " + kForgedShown + "\nkv invalid: " + kOthersShown + "\nkv invalid: " + kWrittenOutShown +
             "\n",
         "a=1\nkv invalid: " + kForged + "\nkv invalid: " + kOthers + "\nkv invalid: " + kWrittenOut + "\n"},
        {"lines of the file reported by a save, in the C locale",
         "C",
         {"config", "a=1"},
         "a=1\nkv invalid: " + kForgedShown + "\nkv invalid: " + kOthersShownEightBit +
             "\nkv invalid: " + kWrittenOutShown + "\n",
         "a=1\nkv invalid: " + kForged + "\nkv invalid: " + kOthers + "\nkv invalid: " + kWrittenOut + "\n"},
        {"an argument refused, in ISO 8859-1",
         "de_DE.ISO-8859-1",
         {"config", "\xc3\x9b"
                    "2K"},
         "len kv not equal 2: \xc3\\x9b2K\n" + kForgedShown + "\n" + kOthersShownEightBit + "\n" + kWrittenOutShown +
             "\n\n",
         "len kv not equal 2: \xc3\x9b"
         "2K\n" +
             file + "\n"},
        {"arguments refused, then the file shown",
         "en_US.utf8",
         {"config", "\x1b[31mred", R"(\x1b[31mred)", "k=\x1b\n\x1b", "k=\\n\x1b\nx"},
         "len kv not equal 2: \\x1b[31mred\nlen kv not equal 2: \\\\x1b[31mred\n"
         "kv contains line feed: k=\\x1b\\n\\x1b\nkv contains line feed: k=\\\\n\\x1b\\nx\n" +
             fileShown + "\n",
         "len kv not equal 2: \x1b[31mred\nlen kv not equal 2: \\x1b[31mred\n"
         "kv contains line feed: k=\x1b\\n\x1b\nkv contains line feed: k=\\n\x1b\\nx\n" +
             file + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        WriteConf(file);
        RunOptions terminal = OnATerminal(c.locale);
        ExpectRun(RunMevo(c.arguments, terminal), c.terminal, 0);
        WriteConf(file);
        RunOptions pipe;
        pipe.environment = terminal.environment;
        ExpectRun(RunMevo(c.arguments, pipe), c.pipe, 0);
    }
}

// Anyone who may write the file could send commands to the terminal of
// whoever shows it. On a terminal it is shown escaped as the diagnostics
// are, but for its line feeds (tabs stay, as there), also where a control
// character lies across two of the reads that show a long file; into a pipe
// byte for byte, like cat.
// Compares texts of a MiB, saying where they first differ rather than
// printing both whole.
void ExpectSameText(const std::string& shown, const std::string& expected) {
    auto [differs, _] = std::mismatch(shown.begin(), shown.end(), expected.begin(), expected.end());
    std::size_t at = static_cast<std::size_t>(differs - shown.begin());
    std::size_t from = at < 16 ? 0 : at - 16;
    EXPECT_TRUE(shown == expected) << shown.size() << " bytes shown, " << expected.size() << " expected, from byte "
                                   << from << ": " << shown.substr(from, 48) << " | " << expected.substr(from, 48);
}

TEST_F(Output, TheFileShownOnATerminalSendsNoCommands) {
    const std::string lines = kTitle + "\n" + kForged + "\n" + kOthers + "\n" + kWrittenOut + "\r\n";
    const std::string linesShown =
        kTitleShown + "\n" + kForgedShown + "\n" + kOthersShown + "\n" + kWrittenOutShown + "\\x0d\n";
    // Longer than one read of the file shown: the C1 control is cut by
    // every read size up to a MiB that is a power of two.
    const std::string longLine = std::string((1 << 20) - 1, 'x') + "\xc2\x9b" + "2J";
    const std::string longLineShown = std::string((1 << 20) - 1, 'x') + "\\xc2\\x9b2J";
    struct Case {
        std::string description;
        std::string locale;
        std::string file;
        std::string terminal;
    };
    const std::vector<Case> cases = {
        {"title, forged lines, C1 controls and written-out escapes", "C.UTF-8", lines, linesShown + "\n"},
        {"the same in the C locale", "C", lines,
         kTitleShown + "\n" + kForgedShown + "\n" + kOthersShownEightBit + "\n" + kWrittenOutShown + "\\x0d\n\n"},
        {"a C1 control across two reads, at the end of a file with no line feed", "C.UTF-8", longLine,
         longLineShown + "\n"},
        {"a lead byte of UTF-8 at the end of a read and of the file", "C.UTF-8",
         std::string((1 << 20) - 1, 'x') + "\xc2", std::string((1 << 20) - 1, 'x') + "\xc2\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        WriteConf(c.file);
        RunOptions terminal = OnATerminal(c.locale);
        RunResult shown = RunMevo({"config"}, terminal);
        EXPECT_EQ(shown.status, 0);
        EXPECT_EQ(shown.err, "");
        ExpectSameText(shown.out, c.terminal);
        RunOptions pipe;
        pipe.environment = terminal.environment;
        RunResult raw = RunMevo({"config"}, pipe);
        EXPECT_EQ(raw.status, 0);
        ExpectSameText(raw.out, c.file + "\n");
        EXPECT_EQ(ReadFile(kConf), c.file);
    }
}

}  // namespace
}  // namespace e2e
