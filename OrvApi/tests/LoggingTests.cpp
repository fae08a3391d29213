/*
 * Checks the path of a log record: Orv_Log formats the message and hands the record to the current
 * sink, either an installed one or the default that writes to standard error. Installed sinks
 * receive the raw fields at any level, while the default one filters by level, escapes control
 * characters and writes one line per record. The sink and the default sink's level are shared by
 * the whole process, so tests restore what they change. Further tests cover sinks that throw, log
 * or swap sinks themselves, and swaps during logging from several threads.
 */
#include "RecordingSink.h"

#include <OrvApi/Logging.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Orv::Logging;
using OrvApiTest::RecordingSink;

// Logs one record through the default sink and returns what reached standard error, or an empty
// string if the level held it back. The previous sink is put back before returning, so a recorder
// in the calling test keeps working.
std::string DefaultSinkOutput(int line, const char* label, std::uint64_t flags, const char* operation,
                              const char* message) {
    const Sink previous = SetSink(Sink());
    ::testing::internal::CaptureStderr();
    // The message goes in as an argument of "%s", so percent signs in it are not read as a format.
    Orv_Log(line, label, flags, operation, "%s", message);
    const std::string output = ::testing::internal::GetCapturedStderr();
    SetSink(previous);
    return output;
}

TEST(LoggingTest, DeliversEveryFieldToAnInstalledSinkUnchanged) {
    RecordingSink sink;
    // Positional formats arrive as translations, never as literals.
    const std::string positional = "%1$s <%2$d> \x1b[31m\n%1$s";
    // The format uses argument 1 twice and argument 2 once, so "a\tb" and 7 give "a\tb <7> ...
    // a\tb". Tab, escape and newline arrive as they are, since escaping belongs to the default
    // sink.
    Orv_Log(123, "OrvPlugin/PluginManager", LogUserError, "Load", positional.c_str(), "a\tb", 7);
    ASSERT_EQ(sink.Records().size(), 1u);
    const Record& record = sink.Records()[0];
    EXPECT_EQ(record.line, 123);
    EXPECT_EQ(record.label, "OrvPlugin/PluginManager");
    EXPECT_EQ(record.flags, LogUserError);
    EXPECT_EQ(record.operation, "Load");
    EXPECT_EQ(record.message, "a\tb <7> \x1b[31m\na\tb");
}

TEST(LoggingTest, FormatsHugeMessagesWhole) {
    RecordingSink sink;
    for (const std::size_t length : {255u, 256u, 257u, 1u << 22}) {
        const std::string text(length, 'y');
        Orv_Log(1, "L", LogInfo, "Op", "[%s]", text.c_str());
        // Records pile up in the one recorder, so the newest is at the back.
        EXPECT_EQ(sink.Records().back().message, "[" + text + "]") << "length " << length;
    }

    const std::string text(1u << 20, 'z');
    const std::string line = DefaultSinkOutput(1, "L", LogInfo, "Op", text.c_str());
    EXPECT_EQ(line, "[I] L:1 Op: " + text + "\n");
}

TEST(LoggingTest, ReportsAnUnformattableMessageInsteadOfAnEmptyOne) {
    RecordingSink sink;
    // The "C" locale cannot represent this wide character.
    Orv_Log(1, "L", LogInfo, "Op", "%ls", L"\u00e9");
    ASSERT_EQ(sink.Records().size(), 1u);
    // printf-style formatting reports an error for such a character and yields no usable text; the
    // record carries the format instead, which helps to find the call.
    EXPECT_EQ(sink.Records()[0].message, "unformattable message (format \"%ls\")");
}

TEST(LoggingTest, SetSinkReturnsThePreviousSinkAndAnEmptyOneRestoresTheDefault) {
    std::vector<std::string> first;
    std::vector<std::string> second;
    // This sink and the next hold references to local vectors, so the original must be installed
    // again before the test ends.
    const Sink original = SetSink([&first](const Record& record) { first.push_back(record.message); });
    ASSERT_TRUE(original);

    Sink previous = SetSink([&second](const Record& record) { second.push_back(record.message); });
    Orv_Log(1, "L", LogInfo, "Op", "to second");
    // A returned sink can be called directly: the record lands in `first`, while `second` stays
    // the installed one and receives nothing.
    previous(Record{1, "L", LogInfo, "Op", "through the returned sink"});
    EXPECT_EQ(first, std::vector<std::string>{"through the returned sink"});
    EXPECT_EQ(second, std::vector<std::string>{"to second"});

    // An empty sink restores the default, which writes to standard error.
    SetSink(Sink());
    ::testing::internal::CaptureStderr();
    Orv_Log(5, "L", LogWarning, "Op", "to the default");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[W] L:5 Op: to the default\n");
    // Still one entry: the record for the default sink did not also go to the replaced one.
    EXPECT_EQ(second.size(), 1u);

    // The default, once returned, is a working sink and installs as the default again.
    const Sink defaultSink = SetSink(original);
    ::testing::internal::CaptureStderr();
    defaultSink(Record{6, "L", LogError, "Op", "called directly"});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[E] L:6 Op: called directly\n");
    SetSink(original);
}

TEST(LoggingTest, DefaultSinkWritesOneLinePerRecordWithLevelLabelAndOperation) {
    struct Case {
        std::uint64_t flags;
        const char* expected;
    };
    // LogUserError shares the letter E with LogError. Flags that match no known level are printed
    // in hexadecimal instead of being dropped.
    for (const Case& c : {Case{LogInfo, "[I] OrvPlugin/PluginManager:123 Load: message\n"},
                          Case{LogWarning, "[W] OrvPlugin/PluginManager:123 Load: message\n"},
                          Case{LogError, "[E] OrvPlugin/PluginManager:123 Load: message\n"},
                          Case{LogUserError, "[E] OrvPlugin/PluginManager:123 Load: message\n"},
                          Case{0x8000000000000004ull, "[0x8000000000000004] OrvPlugin/PluginManager:123 Load: message\n"}}) {
        EXPECT_EQ(DefaultSinkOutput(123, "OrvPlugin/PluginManager", c.flags, "Load", "message"), c.expected);
    }
}

// Each level of the default sink against each kind of record; an installed
// sink receives them all whatever the level.
TEST(LoggingTest, DefaultSinkWritesRecordsFromItsLevelUp) {
    struct Case {
        std::uint64_t level;
        std::uint64_t record;
        bool written;
    };
    // These flags name no level, yet the last case expects them to be written even when the
    // default sink is set to LogError.
    const std::uint64_t otherLevel = 0x8000000000000004ull;
    for (const Case& c : {Case{LogInfo, LogInfo, true}, Case{LogInfo, LogWarning, true},
                          Case{LogWarning, LogInfo, false}, Case{LogWarning, LogWarning, true},
                          Case{LogWarning, LogError, true}, Case{LogWarning, LogUserError, true},
                          Case{LogError, LogWarning, false}, Case{LogError, LogError, true},
                          Case{LogError, LogUserError, true}, Case{LogUserError, LogWarning, false},
                          Case{LogError, otherLevel, true}}) {
        SCOPED_TRACE(std::to_string(c.level) + " " + std::to_string(c.record));
        SetDefaultSinkLevel(c.level);
        const std::string output = DefaultSinkOutput(5, "L", c.record, "Op", "m");
        EXPECT_EQ(!output.empty(), c.written) << output;
        // A fresh recorder for each case, so exactly one message is expected even where the
        // default sink wrote nothing.
        RecordingSink sink;
        Orv_Log(5, "L", c.record, "Op", "%s", "m");
        EXPECT_EQ(sink.Messages().size(), 1u);
    }
    // The last case left the level at LogError, which is what comes back. The call also returns
    // the level to LogInfo, on which other tests rely.
    EXPECT_EQ(SetDefaultSinkLevel(LogInfo), LogError) << "the level before comes back, as its flags";
}

TEST(LoggingTest, ALevelThatIsNoneOfTheThreeIsRefusedAndChangesNothing) {
    SetDefaultSinkLevel(LogWarning);
    for (const std::uint64_t flags : {std::uint64_t{0}, std::uint64_t{0x8000000000000004ull}, std::uint64_t{3}}) {
        try {
            SetDefaultSinkLevel(flags);
            // Records a failure without leaving the loop, so the remaining values are still tried.
            ADD_FAILURE() << "no exception for " << flags;
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find("name no level; give LogInfo, LogWarning or LogError"),
                      std::string::npos)
                << e.what();
        }
    }
    // The returned level is still LogWarning from the start of the test, so none of the refused
    // calls changed it; this call also resets it to LogInfo.
    EXPECT_EQ(SetDefaultSinkLevel(LogInfo), LogWarning);
}

TEST(LoggingTest, DefaultSinkEscapesControlCharactersSoNoLineCanBeForged) {
    struct Case {
        const char* message;
        const char* written;
    };
    // A control character becomes \x and two hexadecimal digits, so a newline turns into "\x0a". A
    // backslash is doubled, which keeps a message containing the typed characters \x0a apart from
    // an escaped newline. UTF-8 text passes unchanged.
    for (const Case& c : {
             Case{"RuxApp\n[E] L:1 Load: forged", "RuxApp\\x0a[E] L:1 Load: forged"},
             Case{"carriage\rreturn", "carriage\\x0dreturn"},
             Case{"tab\there", "tab\\x09here"},
             Case{"\x1b[2Jcleared", "\\x1b[2Jcleared"},
             Case{"bell\a del\x7f unit\x1f", "bell\\x07 del\\x7f unit\\x1f"},
             Case{"back\\slash", "back\\\\slash"},
             Case{"Grüße, 日本", "Grüße, 日本"},
         }) {
        EXPECT_EQ(DefaultSinkOutput(1, "L", LogInfo, "Op", c.message), std::string("[I] L:1 Op: ") + c.written + "\n");
    }
    // The label and operation come from outside too.
    EXPECT_EQ(DefaultSinkOutput(2, "La\nbel", LogInfo, "Op\r", "m"), "[I] La\\x0abel:2 Op\\x0d: m\n");
}

TEST(LoggingTest, DefaultSinkWritesLongRecordsWhole) {
    // Around the sizes that still fit on the stack, and well past them.
    for (const std::size_t size : {500u, 511u, 512u, 1000u, 5000u}) {
        std::string message(size, 'x');
        // One newline becomes four characters, so the output outgrows its input by three. With 500
        // characters the line has 12 of prefix, 503 of message and a final newline, 516 in all.
        message[size / 2] = '\n';
        std::string written = message;
        written.replace(size / 2, 1, "\\x0a");
        EXPECT_EQ(DefaultSinkOutput(7, "L", LogWarning, "Op", message.c_str()), "[W] L:7 Op: " + written + "\n")
            << size;
    }
}

// The default sink skips records while standard error is /dev/null; the
// check must follow a later redirection, not the first record's target.
TEST(LoggingTest, DefaultSinkWritesAgainOnceStandardErrorLeavesDevNull) {
    // Pushes out buffered text while the descriptor still leads to its old target.
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(saved, 0);
    ASSERT_GE(null, 0);
    ASSERT_EQ(dup2(null, STDERR_FILENO), STDERR_FILENO);
    // Descriptor 2 is now a duplicate of its own, so /dev/null stays open behind it.
    close(null);
    const Sink previous = SetSink(Sink());
    Orv_Log(1, "L", LogInfo, "Op", "%s", "dropped");
    SetSink(previous);
    // The capture inside this helper points standard error away from /dev/null, which is the
    // redirection the default sink has to notice.
    const std::string output = DefaultSinkOutput(2, "L", LogInfo, "Op", "shown");
    // Standard error returns to its real target before the result is checked.
    ASSERT_EQ(dup2(saved, STDERR_FILENO), STDERR_FILENO);
    close(saved);
    EXPECT_EQ(output, "[I] L:2 Op: shown\n");
}

TEST(LoggingTest, ASinkThatThrowsLosesOnlyItsRecordAndSaysSo) {
    // The newline in this text must appear as \x0a in the report, which otherwise names the lost
    // record's label, line and operation.
    const Sink previous = SetSink([](const Record&) { throw std::runtime_error("disk\nfull"); });
    ::testing::internal::CaptureStderr();
    EXPECT_NO_THROW(Orv_Log(9, "OrvPlugin/PluginManager", LogError, "Load", "x"));
    const std::string errors = ::testing::internal::GetCapturedStderr();
    SetSink(previous);
    EXPECT_EQ(errors, "[E] OrvApi/Logging: a log record from OrvPlugin/PluginManager:9 Load was lost: disk\\x0afull\n");
}

TEST(LoggingTest, ASinkMayLogAndSwapSinksFromInsideARecord) {
    RecordingSink outer;
    std::vector<std::string> inner;
    bool swapped = false;
    const Sink previous = SetSink([&](const Record& record) {
        inner.push_back(record.message);
        if (!swapped) {
            // Set before the nested call: that call enters this same sink again, and without the
            // flag already true it would recurse without end.
            swapped = true;
            Orv_Log(1, "L", LogInfo, "Op", "logged from inside");
            // Replaces the sink while it is still running. Delivery must therefore keep the
            // running sink alive, and must not hold a plain lock that SetSink or Orv_Log needs.
            SetSink(Sink());
        }
    });
    Orv_Log(1, "L", LogInfo, "Op", "first");
    EXPECT_EQ(inner, (std::vector<std::string>{"first", "logged from inside"}));
    SetSink(previous);
    Orv_Log(1, "L", LogInfo, "Op", "back to the recorder");
    EXPECT_EQ(outer.Messages(), std::vector<std::string>{"back to the recorder"});
}

TEST(LoggingTest, RecordsFromManyThreadsReachTheSinksWhileSinksAreSwapped) {
    constexpr int Threads = 4;
    constexpr int RecordsPerThread = 2000;
    std::atomic<int> delivered{0};
    // Relaxed order is enough, because the total is read only after the writers have been joined.
    const Sink counting = [&delivered](const Record&) { delivered.fetch_add(1, std::memory_order_relaxed); };
    const Sink previous = SetSink(counting);

    std::atomic<bool> done{false};
    std::thread swapper([&] {
        while (!done.load()) {
            // Installs an equal sink each time, so whichever one a record meets, it adds to the
            // same counter and the total must be 4 * 2000 = 8000.
            SetSink(counting);
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < Threads; ++t) {
        writers.emplace_back([] {
            for (int i = 0; i < RecordsPerThread; ++i) {
                Orv_Log(i, "L", LogInfo, "Op", "record %d", i);
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    done = true;
    // The swapper has to be finished before the previous sink returns; otherwise it could install
    // `counting` again, with its reference to a local counter.
    swapper.join();
    SetSink(previous);
    EXPECT_EQ(delivered.load(), Threads * RecordsPerThread);
}

}  // namespace
