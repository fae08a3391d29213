/*
 * Checks how Orv::Exception builds its message from operation, status, format and the foundation's
 * kept reason, and how LogException and LogBackTrace turn an exception into log records. Failures
 * are provoked by arming a fault, by opening a library that cannot load, or by throwing right
 * here; the tests then read the exception itself or the records a RecordingSink gathered. The kept
 * reason belongs to the thread's last foundation call, so some tests begin with a successful one,
 * and the fixture clears armed faults after each test. Tests that call SetSink put the former sink
 * back themselves.
 */
#include "RecordingSink.h"

#include <OrvApi/Exception.h>
#include <OrvApi/Logging.h>
#include <qApi/qApi.h>
#include <qApi/qFault.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <stdexcept>
#include <string>
#include <type_traits>

// ORV_THROW takes its label from here: the nesting test reads this text back through Label(), and
// both back trace patterns spell it out, so all of them change together.
#define ORV_SOURCE_LABEL "OrvApi/ExceptionTests"

namespace OrvApiTest {

// Named and exported so that the back trace can show it by name.
__attribute__((noinline, visibility("default"))) void ThrowFromNamedFunction() {
    // The operation "Assemble" is part of the headline that the back trace tests match.
    ORV_THROW(StatusIncomplete, "Assemble", "assembly %d of %d missing", 2, 3);
}

// Adds nothing but its name, which LogException must print in place of the base class's.
struct DerivedException : Orv::Exception {
    using Orv::Exception::Exception;
};

}  // namespace OrvApiTest

namespace {

using Orv::Exception;
using Orv::Logging::LogError;
using OrvApiTest::RecordingSink;

// Leaves the thread's last foundation call a successful one, so that no
// kept reason from an earlier test reaches the exception under test.
void SucceedInFoundation() {
    // A failed ASSERT leaves only this helper, not the test that called it, so the caller would
    // carry on with whatever reason was kept.
    std::uint32_t version = 0;
    ASSERT_EQ(qVersion_Parse(&version, "1.2"), StatusOk);
}

class ExceptionTest : public ::testing::Test {
protected:
    // Runs even when an ASSERT ends a test early, so an armed fault cannot reach the next test's
    // foundation calls.
    void TearDown() override { qFault_Clear(); }
};

// The language copies or moves exceptions while throwing and catching them; an exception escaping
// from that copy would end in std::terminate.
static_assert(std::is_nothrow_copy_constructible_v<Exception>);
static_assert(std::is_nothrow_move_constructible_v<Exception>);
static_assert(std::is_nothrow_copy_assignable_v<Exception>);
static_assert(std::is_nothrow_move_assignable_v<Exception>);
// noexcept does not evaluate its operand, so these two lines log nothing and need no real
// exception object.
static_assert(noexcept(Exception::LogException(std::declval<const std::exception&>(), 0)));
static_assert(noexcept(Exception::LogBackTrace(std::declval<const std::exception&>())));

TEST_F(ExceptionTest, KeepsWhereWhatAndWhyItFailed) {
    SucceedInFoundation();
    // The arguments 5u and 3u fill the two %u in order, giving "Plugin index 5 >= 3, out of
    // range."; the other values must come back untouched.
    const Exception e(42, "OrvPlugin/PluginManager", StatusNotFound, "Load", "Plugin index %u >= %u, out of range.",
                      5u, 3u);
    EXPECT_EQ(e.Line(), 42);
    EXPECT_STREQ(e.Label(), "OrvPlugin/PluginManager");
    EXPECT_EQ(e.Status(), StatusNotFound);
    EXPECT_STREQ(e.Operation(), "Load");
    EXPECT_STREQ(e.what(), "Plugin index 5 >= 3, out of range.");
    EXPECT_STREQ(e.Reason(), "");
}

TEST_F(ExceptionTest, WithoutFormatNamesOperationAndStatus) {
    SucceedInFoundation();
    EXPECT_STREQ(Exception(1, "L", StatusNotFound, "Load").what(), "Load failed (StatusNotFound)");
    // An explicit null format counts as no format, so the message is again made from operation and
    // status name.
    EXPECT_STREQ(Exception(1, "L", StatusVersion, "Load", nullptr).what(), "Load failed (StatusVersion)");
}

TEST_F(ExceptionTest, FormatsMessagesOfAnyLengthWhole) {
    // Around the first formatting pass's buffer and far beyond it.
    for (const std::size_t length : {0u, 1u, 254u, 255u, 256u, 257u, 4096u, 1u << 20}) {
        const std::string text(length, 'x');
        // The format adds four characters to the text: length 0 gives "<|7>", and 1u << 20 gives
        // 1,048,580 characters. The closing "|7>" shows that the end was not cut off.
        const Exception e(1, "L", StatusError, "Op", "<%s|%d>", text.c_str(), 7);
        EXPECT_EQ(std::string(e.what()), "<" + text + "|7>") << "length " << length;
    }
}

TEST_F(ExceptionTest, KeepsTheFoundationsReasonForTheSameStatus) {
    // "1.2" parses well elsewhere in these tests; the armed fault alone makes the next call fail,
    // with a status chosen here and the reason "injected fault".
    qFault_Set("qVersion_Parse", 1, StatusOutOfMemory);
    std::uint32_t version = 0;
    ASSERT_EQ(qVersion_Parse(&version, "1.2"), StatusOutOfMemory);

    // With no format but a kept reason of the same status, the message becomes operation, status
    // name and reason instead of "Parse failed (...)". Building an exception does not use the
    // reason up, since the next one below still finds it.
    const Exception plain(1, "L", StatusOutOfMemory, "Parse");
    EXPECT_STREQ(plain.what(), "Parse: StatusOutOfMemory: injected fault");
    EXPECT_STREQ(plain.Reason(), "injected fault");

    // A formatted message stays exactly as formatted; the reason is kept apart.
    const Exception formatted(1, "L", StatusOutOfMemory, "Parse", "parsing %s", "1.2");
    EXPECT_STREQ(formatted.what(), "parsing 1.2");
    EXPECT_STREQ(formatted.Reason(), "injected fault");

    // Another status is another failure: the kept reason is not its own.
    const Exception other(1, "L", StatusVersion, "Parse");
    EXPECT_STREQ(other.what(), "Parse failed (StatusVersion)");
    EXPECT_STREQ(other.Reason(), "");
}

TEST_F(ExceptionTest, CarriesTheReasonOfARealFoundationFailure) {
    // A directory is refused before the dynamic linker sees it.
    void* library = nullptr;
    // The exact status is left open: the test asks only for a failure and builds its expected text
    // from whatever status and reason came back.
    const qStatus status = qDynamicLib_Construct(&library, "/", qAllocator_Application());
    ASSERT_NE(status, StatusOk);
    // Copied into a string at once, because the reason goes with the thread's last foundation call
    // and a later call may replace it.
    const std::string reason = qError_Reason();
    ASSERT_FALSE(reason.empty());

    const Exception e(1, "L", status, "Load");
    EXPECT_EQ(std::string(e.what()), std::string("Load: ") + qStatus_Name(status) + ": " + reason);
}

TEST_F(ExceptionTest, NamesTheMissingDependencyOfAModuleThatCannotOpen) {
    void* library = nullptr;
    const qStatus status = qDynamicLib_Construct(&library, ORVAPI_TEST_NEEDS_DEPENDENCY_MODULE, qAllocator_Application());
    ASSERT_NE(status, StatusOk);

    const Exception e(1, "L", status, "Load");
    // The file name comes from the dynamic linker's own report, so finding it here shows that the
    // report travelled through the kept reason into the message.
    EXPECT_NE(std::string(e.what()).find("libOrvApiTestDependency.so"), std::string::npos) << e.what();
    // Constructing the recorder installs it as the current sink, so it has to exist before
    // LogException runs.
    RecordingSink sink;
    Exception::LogException(e, 0);
    ASSERT_EQ(sink.Records().size(), 1u);
    EXPECT_NE(sink.Records()[0].message.find("libOrvApiTestDependency.so"), std::string::npos);
}

TEST_F(ExceptionTest, ThrowsByValueAndNestsWithStdThrowWithNested) {
    try {
        try {
            ORV_THROW(StatusNotFound, "Open");
        } catch (const Exception&) {
            // throw_with_nested throws an object derived from both Exception and
            // std::nested_exception, and captures the exception being handled. It therefore has to
            // be called inside the handler, and the outer catch for Exception still matches.
            std::throw_with_nested(Exception(7, "L", StatusVersion, "Load", "Failed to load plugin: '%s'.", "p"));
        }
    } catch (const Exception& outer) {
        EXPECT_EQ(outer.Status(), StatusVersion);
        EXPECT_STREQ(outer.what(), "Failed to load plugin: 'p'.");
        const auto* nested = dynamic_cast<const std::nested_exception*>(&outer);
        ASSERT_NE(nested, nullptr);
        try {
            // Throws the captured inner exception again, so its fields can be read in an ordinary
            // handler.
            nested->rethrow_nested();
        } catch (const Exception& inner) {
            EXPECT_EQ(inner.Status(), StatusNotFound);
            EXPECT_STREQ(inner.Operation(), "Open");
            EXPECT_STREQ(inner.Label(), "OrvApi/ExceptionTests");
            EXPECT_GT(inner.Line(), 0);
        }
        // Leaves from inside the handler; the FAIL below is reached only if the throw did not
        // happen.
        return;
    }
    FAIL() << "nothing was thrown";
}

TEST_F(ExceptionTest, CopiesAndMovedFromExceptionsStayWhole) {
    Exception original(3, "L", StatusError, "Op", "message %d", 1);
    const Exception copy(original);
    Exception moved(std::move(original));
    Exception assigned(1, "X", StatusOk, "Other", "other");
    assigned = copy;
    // The moved-from original is checked along with the others: a move must leave its text, status
    // and operation readable. `assigned` must have dropped its own "other" and StatusOk.
    for (const Exception* e : std::initializer_list<const Exception*>{&original, &copy, &moved, &assigned}) {
        EXPECT_STREQ(e->what(), "message 1");
        EXPECT_EQ(e->Status(), StatusError);
        EXPECT_STREQ(e->Operation(), "Op");
    }
}

// ---- LogException ----

TEST_F(ExceptionTest, LogExceptionWritesTheChainOneLevelDeeperEach) {
    // The outermost exception below has no format, so a reason kept for its status would change
    // the expected "Load failed (StatusError)".
    SucceedInFoundation();
    RecordingSink sink;
    try {
        try {
            try {
                throw std::runtime_error("disk gone");
            } catch (...) {
                std::throw_with_nested(Exception(20, "Inner/Label", StatusNotFound, "Open", "open %s", "RuxAppA.so"));
            }
        } catch (...) {
            std::throw_with_nested(OrvApiTest::DerivedException(10, "Outer/Label", StatusError, "Load"));
        }
    } catch (const std::exception& e) {
        // Each level indents by two spaces, and the chain starts at depth 1: the outer exception
        // gets two spaces, the one it holds four, and the runtime_error six.
        Exception::LogException(e, 1);
    }
    // The objects caught are throw_with_nested's wrappers, yet the lines must name the classes
    // that were passed in. Only Orv exceptions show status, operation, label and line; others show
    // type and text.
    ASSERT_EQ(sink.Messages(), (std::vector<std::string>{
                                   "  OrvApiTest::DerivedException StatusError (0) in Load at Outer/Label:10: "
                                   "Load failed (StatusError)",
                                   "    Orv::Exception StatusNotFound (-999) in Open at Inner/Label:20: open RuxAppA.so",
                                   "      std::runtime_error: disk gone",
                               }));
    for (const auto& record : sink.Records()) {
        EXPECT_EQ(record.flags, LogError);
        EXPECT_EQ(record.operation, "LogException");
    }
}

TEST_F(ExceptionTest, LogExceptionShowsAKeptReasonBesideAFormattedMessage) {
    // The status armed here must equal the one given to the exception below, or the reason would
    // not be taken over.
    qFault_Set("qVersion_Parse", 1, StatusVersion);
    std::uint32_t version = 0;
    ASSERT_EQ(qVersion_Parse(&version, "1"), StatusVersion);
    const Exception e(5, "L", StatusVersion, "Load", "bad version");
    RecordingSink sink;
    Exception::LogException(e, 0);
    EXPECT_EQ(sink.Messages(), (std::vector<std::string>{
                                   "Orv::Exception StatusVersion (-989) in Load at L:5: bad version "
                                   "[reason: injected fault]",
                               }));
}

TEST_F(ExceptionTest, LogExceptionNamesWhatItCannotRead) {
    RecordingSink sink;
    try {
        try {
            // An int has no what() and is no std::exception, so the log can only call it "unknown
            // exception", still one level deeper than its holder.
            throw 42;
        } catch (...) {
            std::throw_with_nested(std::out_of_range("index 9"));
        }
    } catch (const std::exception& e) {
        Exception::LogException(e, 0);
    }
    try {
        // Nested outside any handler: holds no exception, which must not end the process.
        std::throw_with_nested(std::logic_error("alone"));
    } catch (const std::exception& e) {
        // The nested pointer is null here, and rethrow_nested on it would call std::terminate. The
        // log must notice this and write the single line "std::logic_error: alone".
        Exception::LogException(e, 0);
    }

    EXPECT_EQ(sink.Messages(), (std::vector<std::string>{
                                   "std::out_of_range: index 9",
                                   "  unknown exception",
                                   "std::logic_error: alone",
                               }));
}

TEST_F(ExceptionTest, LoggingNeverThrowsEvenWhenTheSinkDoes) {
    // Both calls below are noexcept, so an exception passing through from this sink would end the
    // process. The loss is reported on standard error instead, which is why that is captured.
    const auto previous = Orv::Logging::SetSink([](const Orv::Logging::Record&) { throw std::runtime_error("sink down"); });
    ::testing::internal::CaptureStderr();
    const Exception e(1, "L", StatusError, "Op", "x");
    Exception::LogException(e, 0);
    Exception::LogBackTrace(e);
    const std::string errors = ::testing::internal::GetCapturedStderr();
    Orv::Logging::SetSink(previous);
    EXPECT_NE(errors.find("was lost: sink down"), std::string::npos) << errors;
}

// ---- LogBackTrace ----

TEST_F(ExceptionTest, LogBackTraceShowsTheThrowingFunctionByName) {
    RecordingSink sink;
    try {
        OrvApiTest::ThrowFromNamedFunction();
    } catch (const std::exception& e) {
        Exception::LogBackTrace(e);
    }
    const auto messages = sink.Messages();
    ASSERT_GE(messages.size(), 2u);
    const std::regex headline(R"(Back trace of Orv::Exception thrown in Assemble at OrvApi/ExceptionTests:\d+ \((\d+) frames\):)");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(messages[0], match, headline)) << messages[0];
    // The headline's frame count must equal the records after it: with 12 frames there are 13
    // messages.
    EXPECT_EQ(std::stoul(match[1]), messages.size() - 1);

    // The constructor's own frames are left out: the throw site comes first.
    EXPECT_EQ(messages[1].rfind("#0 OrvApiTest::ThrowFromNamedFunction()+0x", 0), 0u) << messages[1];
    // A frame is either a name with a hexadecimal offset and perhaps a module in brackets, or a
    // bare address when no name is found.
    const std::regex frame(R"(#\d+ .+\+0x[0-9a-f]+( \(.+\))?|#\d+ 0x[0-9a-f]+)");
    for (std::size_t index = 1; index < messages.size(); ++index) {
        EXPECT_TRUE(std::regex_match(messages[index], frame)) << messages[index];
    }
    for (const auto& record : sink.Records()) {
        EXPECT_EQ(record.flags, LogError);
        EXPECT_EQ(record.operation, "LogBackTrace");
    }
}

// On standard error the frames take one line, named where dladdr names
// them: a host's stderr gets one record per back trace, not one per frame.
TEST_F(ExceptionTest, LogBackTraceWritesOneLineOnTheDefaultSink) {
    // An empty sink selects the default one, whose layout differs from the one-record-per-frame
    // form that an installed sink receives.
    const Orv::Logging::Sink previous = Orv::Logging::SetSink(Orv::Logging::Sink());
    ::testing::internal::CaptureStderr();
    try {
        OrvApiTest::ThrowFromNamedFunction();
    } catch (const std::exception& e) {
        Exception::LogBackTrace(e);
    }
    const std::string written = ::testing::internal::GetCapturedStderr();
    Orv::Logging::SetSink(previous);

    // regex_match has to cover the whole text, and [^\n]+ stops at a newline, so a second line
    // would make it fail.
    const std::regex line(R"(\[E\] OrvApi/Exception:\d+ LogBackTrace: Back trace of Orv::Exception thrown in Assemble )"
                          R"(at OrvApi/ExceptionTests:\d+: OrvApiTest::ThrowFromNamedFunction\(\) \(OrvApiTests\) < [^\n]+\n)");
    EXPECT_TRUE(std::regex_match(written, line)) << written;
    // Each frame is a name with its module, or a module and its offsets.
    const std::regex frame(R"([^ ].* \([^ ()]+\)|[^ ]+\+0x[0-9a-f]+(,0x[0-9a-f]+)*|0x[0-9a-f]+)");
    // Adding 2 skips the colon and the space, so the text starts with the first frame's name.
    const std::string frames = written.substr(written.find(": OrvApiTest::") + 2);
    std::size_t begin = 0;
    while (begin < frames.size()) {
        // The last frame has no " < " after it; find then returns npos and the minimum picks the
        // final newline, which stays out of the frame. For "a (m) < b (m)\n", 14 characters, the
        // ends are 5 and 13, and begin goes 0, 8, 16, which stops the loop.
        const std::size_t end = std::min(frames.find(" < ", begin), frames.size() - 1);
        const std::string one = frames.substr(begin, end - begin);
        EXPECT_TRUE(std::regex_match(one, frame)) << one;
        begin = end + 3;
    }
}

TEST_F(ExceptionTest, LogBackTraceSaysWhenAnExceptionCarriesNone) {
    RecordingSink sink;
    // This exception was never thrown and is no Orv::Exception; the log says so in one record
    // rather than staying silent.
    Exception::LogBackTrace(std::invalid_argument("x"));
    EXPECT_EQ(sink.Messages(), (std::vector<std::string>{
                                   "No back trace: std::invalid_argument carries none; only Orv::Exception captures one.",
                               }));
}

}  // namespace
