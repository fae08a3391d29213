// Status names and the kept failure reason of each thread.
#include "TestSupport.h"

#include <gmock/gmock.h>

#include <thread>

using qapitest::KeptFailure;
using testing::HasSubstr;

// Compares texts, not addresses. The table pairs each constant with its own spelling, and the
// streamed number tells which row failed.
TEST(StatusName, NamesEveryKnownStatus) {
    const std::pair<qStatus, const char*> names[] = {
        {StatusOk, "StatusOk"},
        {StatusError, "StatusError"},
        {StatusNotFound, "StatusNotFound"},
        {StatusVersion, "StatusVersion"},
        {StatusIncomplete, "StatusIncomplete"},
        {StatusOutOfMemory, "StatusOutOfMemory"},
        {StatusBufferTooSmall, "StatusBufferTooSmall"},
        {StatusInvalidArgument, "StatusInvalidArgument"},
        {StatusUntrusted, "StatusUntrusted"},
        {StatusQuarantined, "StatusQuarantined"},
    };
    for (const auto& [status, name] : names) {
        EXPECT_STREQ(qStatus_Name(status), name) << status;
    }
}

TEST(StatusName, NamesAnUnknownStatusByItsNumber) {
    EXPECT_STREQ(qStatus_Name(-5), "Status(-5)");
    EXPECT_STREQ(qStatus_Name(2), "Status(2)");
    // The lowest 32-bit value has no positive counterpart, so formatting that negates first would
    // overflow here.
    EXPECT_STREQ(qStatus_Name(INT32_MIN), "Status(-2147483648)");
}

// The name of an unknown number must be the same pointer in every thread, and its text must
// outlive later calls.
TEST(StatusName, AnUnknownStatusNameStaysValidAcrossThreadsAndCalls) {
    const char* first = qStatus_Name(-12345);
    std::vector<std::thread> threads;
    std::vector<const char*> seen(8);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // The index is captured by value because the loop goes on changing it. Each thread writes
        // only its own slot of a vector sized beforehand, so no lock is needed.
        threads.emplace_back([&seen, i] {
            // A hundred other numbers come in between, so a single reused buffer would no longer
            // hold the first name.
            for (qStatus status = 1000; status < 1100; ++status) {
                qStatus_Name(status);
            }
            seen[i] = qStatus_Name(-12345);
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (const char* name : seen) {
        // On two char pointers EXPECT_EQ compares addresses, which is the point here.
        EXPECT_EQ(name, first);
    }
    EXPECT_STREQ(first, "Status(-12345)");
}

TEST(KeptFailure, AFailureKeepsItsStatusAndReasonUntilTheNextSuccess) {
    // "long-name" needs 9 characters and the terminator, 10 bytes; "abc" needs 3 + 1 and fits
    // exactly.
    char buffer[4];
    ASSERT_EQ(qPath_BaseName("long-name", buffer, sizeof buffer), StatusBufferTooSmall);
    EXPECT_EQ(qError_Status(), StatusBufferTooSmall);
    EXPECT_STREQ(qError_Reason(), "buffer too small for 10 bytes");

    ASSERT_EQ(qPath_BaseName("abc", buffer, sizeof buffer), StatusOk);
    EXPECT_EQ(qError_Status(), StatusOk);
    EXPECT_STREQ(qError_Reason(), "");
}

TEST(KeptFailure, QueriesWithoutAStatusLeaveTheKeptFailureAlone) {
    // A caller names the status and compares texts before it reads the reason.
    std::uint32_t version = 0;
    ASSERT_EQ(qVersion_Parse(&version, "1.x"), StatusVersion);
    qStatus_Name(StatusVersion);
    qStrEquals("a", "a");
    qArrayList_Count(nullptr);
    qAllocator_Application();
    EXPECT_EQ(qError_Status(), StatusVersion);
    EXPECT_THAT(qError_Reason(), HasSubstr("1.x"));
}

TEST(KeptFailure, EachThreadKeepsItsOwnFailure) {
    std::uint32_t version = 0;
    ASSERT_EQ(qVersion_Parse(&version, "256"), StatusVersion);
    qapitest::Kept other{};
    // This failure comes after the main thread's, so shared storage would overwrite the "256"
    // reason checked below. "a/b" and its terminator make the 4 bytes.
    std::thread([&other] {
        char buffer[1];
        qPath_Combine("a", "b", buffer, sizeof buffer);
        // Has to run inside the thread, since it reads the calling thread's failure; the reason is
        // copied into a string that outlives the thread.
        other = KeptFailure();
    }).join();
    EXPECT_EQ(other.status, StatusBufferTooSmall);
    EXPECT_EQ(other.reason, "buffer too small for 4 bytes");
    EXPECT_EQ(qError_Status(), StatusVersion);
    EXPECT_THAT(qError_Reason(), HasSubstr("above 255"));
}

TEST(KeptFailure, AFreshThreadHasNoFailure) {
    // Starts with values that differ from the expected ones, so a missing assignment would show.
    qapitest::Kept fresh{StatusError, "unset"};
    std::thread([&fresh] { fresh = KeptFailure(); }).join();
    EXPECT_EQ(fresh.status, StatusOk);
    EXPECT_EQ(fresh.reason, "");
}
