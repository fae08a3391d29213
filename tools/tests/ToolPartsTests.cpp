// The inspector's own parts that the end-to-end tests cannot drive to every
// corner: the JSON writer and escaper, terminal escaping, reading back the
// exception kept with a log record, and a plugin directory
// that does not exist (the program refuses such a --dir before it looks).
#include "ExceptionChain.h"
#include "load/Inspection.h"
#include "JsonValue.h"
#include "JsonWriter.h"
#include "LogCapture.h"
#include "check/PluginCheck.h"
#include "Utf8Text.h"

#include <OrvApi/Exception.h>
#include <OrvApi/Logging.h>
#include <qApi/qApi.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Inspect::JsonQuoted;
using Inspect::Printable;

// Tests the inspector's helpers by direct calls, without starting the program. Text goes through
// JsonQuoted and Printable, and JsonWriter builds whole documents; JsonTest::Parse then reads the
// results back as an independent check. The log tests write records through Orv_Log while a
// LogCapture exists and look at what it kept, also with several threads writing. The last test
// hands Inspect and CheckFiles a directory that does not exist and expects the same message from
// both.
struct TextCase {
    std::string input;
    std::string json;       // JsonQuoted, quotes included
    std::string printable;  // Printable
};

TEST(InspectText, EscapesControlCharactersAndReplacesInvalidUtf8) {
    // The two outputs differ on purpose. JSON has short escapes for backspace and form feed, while
    // Printable writes \x08 and \x0c; U+009B stays raw in JSON but is escaped for the terminal,
    // and U+2028 the other way round. In the ill-formed rows, E2 82 is the start of a possible
    // character and gives one U+FFFD, while A0 cannot follow ED, so ED A0 80 gives three. The row
    // with a NUL passes its length, 8, because a plain literal would end at the NUL.
    const std::vector<TextCase> cases{
        {"", "\"\"", ""},
        {"plain ascii", "\"plain ascii\"", "plain ascii"},
        {"quote \" backslash \\", "\"quote \\\" backslash \\\\\"", "quote \" backslash \\"},
        {"\n\t\r\b\f", "\"\\n\\t\\r\\b\\f\"", "\\n\\t\\r\\x08\\x0c"},
        {std::string("nul\0byte", 8), "\"nul\\u0000byte\"", "nul\\x00byte"},
        {"\x1b[31mred", "\"\\u001b[31mred\"", "\\x1b[31mred"},
        {"del\x7f", "\"del\\u007f\"", "del\\x7f"},
        // Valid multi-byte characters pass; C1 controls are escaped for the terminal.
        {"\xc3\x84 \xe2\x82\xac \xf0\x9f\x98\x80", "\"\xc3\x84 \xe2\x82\xac \xf0\x9f\x98\x80\"",
         "\xc3\x84 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"\xc2\x9b", "\"\xc2\x9b\"", "\\u009b"},
        {"\xe2\x80\xa8", "\"\\u2028\"", "\xe2\x80\xa8"},
        // Ill-formed: one U+FFFD per maximal subpart.
        {"\xff", "\"\\ufffd\"", "\\xff"},
        {"\x80\x80", "\"\\ufffd\\ufffd\"", "\\x80\\x80"},
        {"\xc0\xaf", "\"\\ufffd\\ufffd\"", "\\xc0\\xaf"},                      // overlong
        {"\xe0\x80\xaf", "\"\\ufffd\\ufffd\\ufffd\"", "\\xe0\\x80\\xaf"},      // overlong
        {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\"", "\\xed\\xa0\\x80"},      // a surrogate
        {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\"", "\\xf4\\x90\\x80\\x80"},  // beyond U+10FFFF
        {"\xe2\x82", "\"\\ufffd\"", "\\xe2\\x82"},                             // cut short at the end
        {"\xe2\x82x", "\"\\ufffdx\"", "\\xe2\\x82x"},                          // cut short before a letter
        {"\xf0\x9f\x98", "\"\\ufffd\"", "\\xf0\\x9f\\x98"},
    };
    for (const TextCase& c : cases) {
        // The trace shows the escaped form, so a failing row does not send raw control characters
        // to the terminal.
        SCOPED_TRACE(Printable(c.input));
        EXPECT_EQ(JsonQuoted(c.input), c.json);
        EXPECT_EQ(Printable(c.input), c.printable);
        // Whatever the input, the literal is one valid JSON string.
        EXPECT_NO_THROW(JsonTest::Parse(JsonQuoted(c.input)));
    }
}

TEST(InspectText, EveryByteValueYieldsValidJson) {
    std::string all;
    // Each byte is added twice, 512 in all, so the first 256 bytes of the string are the values 0
    // to 127. From 0x80 on no pair forms a valid character: a lead byte is followed by itself or
    // by the next lead byte, never by a continuation byte. That half is therefore replaced and
    // cannot be compared with the input.
    for (int byte = 0; byte < 256; ++byte) {
        all += static_cast<char>(byte);
        all += static_cast<char>(byte);
    }
    const JsonTest::Value parsed = JsonTest::Parse(JsonQuoted(all));
    // The ASCII half comes back unchanged.
    EXPECT_EQ(parsed.Str().substr(0, 256), all.substr(0, 256));
}

TEST(InspectJsonWriter, NestsCommasAndEmptyContainersCorrectly) {
    Inspect::JsonWriter json;
    json.BeginObject()
        .Field("name", "x")
        .Field("count", 3)
        .Field("negative", -5)
        .Field("big", 18446744073709551615ull)
        .Field("flag", false);
    json.Key("nothing").Null();
    // Empty containers must close on the same line, as [] and {}, without the line break and
    // indentation that a filled one gets.
    json.Key("empty").BeginArray().EndArray();
    json.Key("emptyObject").BeginObject().EndObject();
    json.Key("list").BeginArray().String("a").BeginObject().Field("k", true).EndObject().EndArray();
    json.EndObject();
    const std::string text = json.Finish();
    // The comparison of the text is what pins the exact digits of the largest 64-bit number. The
    // parser keeps numbers as double, which would round 18446744073709551615 to
    // 18446744073709551616.
    EXPECT_EQ(text,
              "{\n"
              "  \"name\": \"x\",\n"
              "  \"count\": 3,\n"
              "  \"negative\": -5,\n"
              "  \"big\": 18446744073709551615,\n"
              "  \"flag\": false,\n"
              "  \"nothing\": null,\n"
              "  \"empty\": [],\n"
              "  \"emptyObject\": {},\n"
              "  \"list\": [\n"
              "    \"a\",\n"
              "    {\n"
              "      \"k\": true\n"
              "    }\n"
              "  ]\n"
              "}\n");
    const JsonTest::Value parsed = JsonTest::Parse(text);
    EXPECT_EQ(parsed["list"][1]["k"].Bool(), true);
}

TEST(InspectJsonWriter, RefusesMisuse) {
    {
        // Each block starts with a new writer, so that what one misuse leaves behind cannot cause
        // the exception expected in another.
        Inspect::JsonWriter json;
        json.BeginObject();
        EXPECT_THROW(json.String("value without key"), std::logic_error);
    }
    {
        Inspect::JsonWriter json;
        json.BeginArray();
        EXPECT_THROW(json.Key("key in array"), std::logic_error);
        // The array is still open here and in the next line: it cannot be closed as an object, and
        // the document cannot be finished before it is closed.
        EXPECT_THROW(json.EndObject(), std::logic_error);
        EXPECT_THROW(json.Finish(), std::logic_error);
    }
    {
        Inspect::JsonWriter json;
        json.Null();
        // A document holds one value at the top level, so a second one is refused even though the
        // first was only null.
        EXPECT_THROW(json.Null(), std::logic_error);
    }
}

// A record written while an exception is handled carries that exception,
// nested levels and kept reason included; any other record carries none.
TEST(InspectLogCapture, KeepsTheExceptionBeingHandledWithAnErrorRecord) {
    // Created before the first record, so that all three count towards the size asserted below.
    const Inspect::LogCapture capture;
    Orv::Logging::Orv_Log(1, "T", Orv::Logging::LogError, "Op", "before");
    try {
        try {
            throw std::runtime_error("inner");
        } catch (const std::exception&) {
            // throw_with_nested stores the exception being handled at that moment, so it has to be
            // called inside the catch block. Outside one, the new exception would have nothing
            // nested in it and the chain would have a single level.
            std::throw_with_nested(Orv::Exception(2, "T", StatusVersion, "Outer", "outer %d", 1));
        }
    } catch (const std::exception&) {
        // Logged with the same exception in flight as the next record, but at the info level:
        // being inside a handler is not enough for the exception to be kept.
        Orv::Logging::Orv_Log(3, "T", Orv::Logging::LogInfo, "Op", "info while handling");
        Orv::Logging::Orv_Log(4, "T", Orv::Logging::LogError, "Op", "error while handling");
    }
    ASSERT_EQ(capture.Size(), 3u);
    const std::vector<Inspect::CapturedRecord> records = capture.Since(0);
    EXPECT_TRUE(records[0].handling.empty());
    EXPECT_TRUE(records[1].handling.empty());
    // The chain runs from the outermost exception inwards: index 0 is the one thrown last, with
    // its text already formatted from "outer %d", and index 1 is the one it wraps.
    const Inspect::ExceptionChain& chain = records[2].handling;
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0].status, StatusVersion);
    EXPECT_EQ(chain[0].operation, "Outer");
    EXPECT_EQ(chain[0].text, "outer 1");
    EXPECT_EQ(chain[1].type, "std::runtime_error");
    EXPECT_EQ(chain[1].text, "inner");
}

// A plugin may log from a thread of its own while the inspection reads
// what was captured: no record is lost and nothing is read half-written.
TEST(InspectLogCapture, TakesRecordsFromSeveralThreadsAtOnce) {
    const Inspect::LogCapture capture;
    // As constants these can be used in the lambda without being captured, and the braced
    // conversions to std::size_t below compile; with ordinary int variables they would be
    // narrowing.
    constexpr int Threads = 4;
    constexpr int PerThread = 500;
    std::vector<std::thread> loggers;
    for (int t = 0; t < Threads; ++t) {
        // The thread number is captured by value, because the loop changes t while the threads
        // already started are still using it.
        loggers.emplace_back([t] {
            for (int i = 0; i < PerThread; ++i) {
                Orv::Logging::Orv_Log(i, "T", Orv::Logging::LogInfo, "Op", "thread %d record %d", t, i);
            }
        });
    }
    // Reads while the loggers may still be writing. How many records exist at that moment is
    // unknown, so only the upper limit of 4 * 500 = 2000 can be checked.
    for (int reads = 0; reads < 200; ++reads) {
        EXPECT_LE(capture.Since(0).size(), std::size_t{Threads * PerThread});
    }
    // All threads must be joined before the final read; only then is the count exactly 2000.
    for (std::thread& logger : loggers) {
        logger.join();
    }
    const Inspect::Records records = capture.All();
    ASSERT_EQ(records.size(), std::size_t{Threads * PerThread});
    // Thread and record number make each message unique. A record that was stored twice or took
    // another's text would leave the set smaller than the list.
    std::set<std::string> messages;
    for (const Orv::Logging::Record& record : records) {
        messages.insert(record.message);
    }
    EXPECT_EQ(messages.size(), records.size());
}

// ---- A plugin directory that does not exist ----

TEST(InspectMissingDirectory, LoadingAndCheckingNameItAndSayWhatToDo) {
    const std::string missing =
        (std::filesystem::temp_directory_path() / "orvplugin-inspect-no-such-plugin-directory").string();
    ASSERT_FALSE(std::filesystem::exists(missing));
    const std::string problem = "the plugin directory '" + missing +
                                "' does not exist: create it (the package liborvplugin1 makes the built-in one) and "
                                "put the plugin files there, or name another with --dir DIR";
    Inspect::Options options;
    options.directory = missing;

    // Both ways of loading must stop at the directory itself, with one problem and no attempt to
    // load a file.
    for (const bool early : {false, true}) {
        SCOPED_TRACE(early ? "--early" : "LoadAll");
        options.early = early;
        const Inspect::InspectionReport report = Inspect::Inspect(options);
        ASSERT_EQ(report.problems.size(), 1u);
        EXPECT_EQ(report.problems[0].what, problem);
        EXPECT_TRUE(report.attempts.empty());
        EXPECT_FALSE(report.Succeeded());
    }
    // The loop ends with early set to true, so it is put back before the same options are used for
    // checking.
    options.early = false;
    options.check = true;
    const Inspect::CheckReport checked = Inspect::CheckFiles(options);
    ASSERT_EQ(checked.problems.size(), 1u);
    EXPECT_EQ(checked.problems[0], problem);
    EXPECT_FALSE(checked.Passed());
    qDirectory_SetPlugin(nullptr);
}

}  // namespace
