// Standard output: a save goes on whatever happens to it; showing the file
// says when the output failed, stops once its reader is gone, and never
// writes the file into itself.
#include "e2e.h"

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

    RunOptions firstReadOnly;
    firstReadOnly.readerLeavesEarly = true;
    RunResult shown = RunMevo({"config"}, firstReadOnly);
    EXPECT_EQ(shown.status, 0) << "a reader that stopped early has what it wanted";
    EXPECT_EQ(shown.err, "");
    EXPECT_GT(shown.bytesRead, 0u);
    EXPECT_LT(shown.bytesRead, kSize / 20) << "the run read on after its reader had gone";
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
    };
    const std::vector<Case> cases = {
        {"standard output appended to the file", kConf, "", false, "", refusal},
        {"standard output appended to the file saved in place", kConf, "", true, "", refusal},
        {"standard output appended to through its second name", "/etc/mevo/second", "", true, "", refusal},
        {"standard error appended to the file", "", kConf, false, refusal, ""},
        {"both appended to the file", kConf, kConf, false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        sandbox::ResetEtc();
        WriteConf(text);
        if (c.secondLink) {
            ASSERT_EQ(::link(kConf.c_str(), "/etc/mevo/second"), 0);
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
// characters escaped; into a pipe the bytes stay as they are; the file
// shown stays as it is, like cat. A terminal that takes every byte for a
// character (the C locale) takes the bytes 0x80 to 0x9F for C1 controls,
// also inside a UTF-8 character (the 0x96 and 0x87 of 文, the 0x9b of "\xc3\x9b"):
// there each such byte is escaped.
TEST_F(Output, DiagnosticsShowNoControlCharactersOnATerminal) {
    const std::string forged = "x\x1b[2K\rall settings saved\x1b]52;c;Zm9v\a";
    const std::string others = "\x7f\xc2\x9b"
                               "2J\ttab, 中文 and \xc2\xa0 stay";
    const std::string file = forged + "\n" + others + "\n";
    const std::string forgedShown = "x\\x1b[2K\\x0dall settings saved\\x1b]52;c;Zm9v\\x07";
    const std::string othersShown = "\\x7f\\xc2\\x9b2J\ttab, 中文 and \xc2\xa0 stay";
    const std::string othersShownEightBit = "\\x7f\xc2\\x9b2J\ttab, 中\xe6\\x96\\x87 and \xc2\xa0 stay";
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
         "a=1\nkv invalid: " + forgedShown + "\nkv invalid: " + othersShown + "\n",
         "a=1\nkv invalid: " + forged + "\nkv invalid: " + others + "\n"},
        {"lines of the file reported by a save, in the C locale",
         "C",
         {"config", "a=1"},
         "a=1\nkv invalid: " + forgedShown + "\nkv invalid: " + othersShownEightBit + "\n",
         "a=1\nkv invalid: " + forged + "\nkv invalid: " + others + "\n"},
        {"an argument refused, in ISO 8859-1",
         "de_DE.ISO-8859-1",
         {"config", "\xc3\x9b"
                    "2K"},
         "len kv not equal 2: \xc3\\x9b2K\n" + file + "\n",
         "len kv not equal 2: \xc3\x9b"
         "2K\n" +
             file + "\n"},
        {"arguments refused, then the file shown",
         "en_US.utf8",
         {"config", "\x1b[31mred", "k=\x1b\n\x1b"},
         "len kv not equal 2: \\x1b[31mred\nkv contains line feed: k=\\x1b\\n\\x1b\n" + file + "\n",
         "len kv not equal 2: \x1b[31mred\nkv contains line feed: k=\x1b\\n\x1b\n" + file + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        WriteConf(file);
        RunOptions terminal;
        terminal.terminalStdout = true;
        terminal.environment = {"LC_ALL=", "LC_CTYPE=", "LANG=" + c.locale};
        ExpectRun(RunMevo(c.arguments, terminal), c.terminal, 0);
        WriteConf(file);
        RunOptions pipe;
        pipe.environment = terminal.environment;
        ExpectRun(RunMevo(c.arguments, pipe), c.pipe, 0);
    }
}

}  // namespace
}  // namespace e2e
