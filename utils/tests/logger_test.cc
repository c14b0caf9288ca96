/*
 * Runs loggers under different environments and simulated devices and compares their thresholds
 * and the text they write to the standard streams. A logger is configured once per thread, at its
 * first use, so the tests start a new thread for a new configuration. The environment and the
 * device therefore have to be set before that thread first calls getLogger(). Results come back
 * through variables captured by reference, and join() makes the plain ones readable without a
 * race.
 */
#include "utils/logger.h"

#include "tests/sim_cuda/sim_cuda.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using quorvane::Logger;

struct Captured {
    Logger::Level threshold;
    std::string out;
    std::string err;
};

// A null value removes the variable, so a setting left by an earlier case or by the calling shell
// cannot reach the logger.
void setOrUnset(char const* name, char const* value)
{
    if (value == nullptr) {
        unsetenv(name);
    }
    else {
        setenv(name, value, 1);
    }
}

// Creates a logger on a fresh thread whose current device is `device`, then logs one line
// at DEBUG, INFO and WARNING; returns the threshold and what reached each stream.
Captured runOnFreshThread(char const* level_env, char const* first_rank_env, int device)
{
    setOrUnset("QV_LOG_LEVEL", level_env);
    setOrUnset("QV_LOG_FIRST_RANK_ONLY", first_rank_env);
    Captured c{};
    // Capture starts before the thread does, because the constructor itself writes: the set-level
    // line to stdout or the invalid-level warning to stderr.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::thread([&] {
        // The device has to be set first: the constructor, run by the getLogger() call on the next
        // line, queries it for the first-rank rule.
        EXPECT_EQ(cudaSetDevice(device), cudaSuccess);
        c.threshold = Logger::getLogger()->level;
        QV_LOG_DEBUG("d");
        QV_LOG_INFO("i");
        QV_LOG_WARNING("w");
    }).join();
    std::fflush(stdout);
    std::fflush(stderr);
    c.out = testing::internal::GetCapturedStdout();
    c.err = testing::internal::GetCapturedStderr();
    unsetenv("QV_LOG_LEVEL");
    unsetenv("QV_LOG_FIRST_RANK_ONLY");
    return c;
}

std::string invalidWarning(std::string const& value)
{
    return "[QV][WARNING] Invalid logger level QV_LOG_LEVEL=" + value
           + ". Ignore the environment variable and use a default logging level.\n";
}

// One row of the table: the inputs for runOnFreshThread and the results expected from it. The name
// becomes the test's suffix, so it has to be unique and made of letters, digits and underscores.
struct LoggerCase {
    char const* name;
    char const* level_env;
    char const* first_rank_env;
    int device;
    Logger::Level threshold;
    std::string out;
    std::string err;
};

class LoggerEnvironment : public testing::TestWithParam<LoggerCase> {
protected:
    // Cases use device 0 or 1, and both have to exist for the cudaSetDevice check in
    // runOnFreshThread to pass.
    void SetUp() override { qvsim::useDevice(80, 0, 2); }
};

TEST_P(LoggerEnvironment, ThresholdAndStreams)
{
    LoggerCase const& tc = GetParam();
    Captured const c = runOnFreshThread(tc.level_env, tc.first_rank_env, tc.device);
    EXPECT_EQ(c.threshold, tc.threshold);
    EXPECT_EQ(c.out, tc.out);
    EXPECT_EQ(c.err, tc.err);
}

// Written by the constructor, ahead of the test's own lines, once the level is accepted. It is an
// INFO message, so thresholds 0, 10 and 20 let it through, while 30 and 40 drop it.
std::string const kSetDebug = "[QV][INFO] Set logger level by DEBUG\n";
std::string const kSetTrace = "[QV][INFO] Set logger level by TRACE\n";
std::string const kSetInfo = "[QV][INFO] Set logger level by INFO\n";
std::string const kAllThree = "[QV][DEBUG] d\n[QV][INFO] i\n[QV][WARNING] w\n";
// What an INFO threshold leaves: DEBUG is 10, below 20, and is dropped, while 20 and 30 pass.
std::string const kInfoUp = "[QV][INFO] i\n[QV][WARNING] w\n";
std::string const kWarn = "[QV][WARNING] w\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, LoggerEnvironment,
    testing::Values(
        // Unset: INFO, silent creation; a WARNING line still goes to standard output.
        LoggerCase{"unset", nullptr, nullptr, 0, Logger::INFO, kInfoUp, ""},
        LoggerCase{"trace", "TRACE", nullptr, 0, Logger::TRACE, kSetTrace + kAllThree, ""},
        LoggerCase{"debug", "DEBUG", nullptr, 0, Logger::DEBUG, kSetDebug + kAllThree, ""},
        LoggerCase{"info", "INFO", nullptr, 0, Logger::INFO, kSetInfo + kInfoUp, ""},
        // At WARNING and above every line goes to standard error, and the INFO line is dropped.
        LoggerCase{"warning", "WARNING", nullptr, 0, Logger::WARNING, "", kWarn},
        LoggerCase{"error", "ERROR", nullptr, 0, Logger::ERROR, "", ""},
        LoggerCase{"lower_case", "debug", nullptr, 0, Logger::INFO, kInfoUp, invalidWarning("debug")},
        LoggerCase{"empty", "", nullptr, 0, Logger::INFO, kInfoUp, invalidWarning("")},
        LoggerCase{"trailing_blank", "DEBUG ", nullptr, 0, Logger::INFO, kInfoUp, invalidWarning("DEBUG ")},
        // First rank only: judged by the thread's own current device.
        LoggerCase{"first_rank_device0", "DEBUG", "ON", 0, Logger::DEBUG, kSetDebug + kAllThree, ""},
        LoggerCase{"first_rank_device1", "DEBUG", "ON", 1, Logger::ERROR, "", ""},
        LoggerCase{"first_rank_invalid_device0", "bogus", "ON", 0, Logger::INFO, kInfoUp, invalidWarning("bogus")},
        LoggerCase{"first_rank_invalid_device1", "bogus", "ON", 1, Logger::ERROR, "", ""},
        LoggerCase{"first_rank_lower_case", "DEBUG", "on", 1, Logger::DEBUG, kSetDebug + kAllThree, ""},
        LoggerCase{"first_rank_one", "DEBUG", "1", 1, Logger::DEBUG, kSetDebug + kAllThree, ""},
        LoggerCase{"first_rank_trailing_blank", "DEBUG", "ON ", 1, Logger::DEBUG, kSetDebug + kAllThree, ""},
        LoggerCase{"first_rank_without_level", nullptr, "ON", 1, Logger::INFO, kInfoUp, ""}),
    [](testing::TestParamInfo<LoggerCase> const& info) { return std::string(info.param.name); });

TEST(Logger, FailedDeviceQueryCountsAsDeviceZero)
{
    // The thread is on device 1, but its logger cannot see that: it counts as the first rank.
    qvsim::useDevice(80, 0, 2);
    // The constructor ignores the failed status and keeps its initial device 0, so ON does not
    // turn DEBUG into ERROR as it does in the first_rank_device1 case.
    qvsim::failCall(qvsim::Call::GetDevice, cudaErrorNoDevice);
    Captured const c = runOnFreshThread("DEBUG", "ON", 1);
    qvsim::reset();
    EXPECT_EQ(c.threshold, Logger::DEBUG);
    EXPECT_EQ(c.out, kSetDebug + kAllThree);
}

TEST(Logger, EachThreadReadsTheEnvironmentWhenItsLoggerIsCreated)
{
    qvsim::useDevice(80);
    setenv("QV_LOG_LEVEL", "ERROR", 1);
    // -1 means that the first thread has no logger yet; the named levels start at 0, so any of
    // them ends the wait below.
    std::atomic<int> early{-1};
    std::atomic<bool> changed{false};
    int early_after_change = -1;
    std::thread first([&] {
        early = Logger::getLogger()->level;
        while (!changed) {
            std::this_thread::yield();
        }
        early_after_change = Logger::getLogger()->level;
    });
    while (early < 0) {
        std::this_thread::yield();
    }
    // The first logger has finished reading the environment by now, so this setenv does not
    // overlap its getenv calls.
    setenv("QV_LOG_LEVEL", "WARNING", 1);
    int late = -1;
    std::thread([&] { late = Logger::getLogger()->level; }).join();
    // The first thread is kept alive until here, so its second getLogger() call returns the same
    // instance, built under ERROR.
    changed = true;
    first.join();
    unsetenv("QV_LOG_LEVEL");
    EXPECT_EQ(early, Logger::ERROR);
    EXPECT_EQ(early_after_change, Logger::ERROR);
    EXPECT_EQ(late, Logger::WARNING);
}

TEST(Logger, LogExpandsArgumentsAndRejectsUnknownLevels)
{
    unsetenv("QV_LOG_LEVEL");
    // A fresh thread finds the variable unset and gets the INFO threshold, 20, against which the
    // numbers below are judged.
    std::thread([] {
        Logger* logger = Logger::getLogger();
        testing::internal::CaptureStdout();
        logger->log(Logger::INFO, "value %s", "seven");
        std::fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "[QV][INFO] value seven\n");
        // Below the threshold an unknown level is dropped; at or above it the name lookup fails.
        EXPECT_NO_THROW(logger->log(static_cast<Logger::Level>(5), "x"));
        // 25 is not below 20, so log() goes on to level_names.at(25), which throws because the map
        // has no such key.
        EXPECT_THROW(logger->log(static_cast<Logger::Level>(25), "x"), std::out_of_range);
        // A level is any int: negative values and values past ERROR are levels too.
        EXPECT_NO_THROW(logger->log(static_cast<Logger::Level>(-1), "x"));
        EXPECT_THROW(logger->log(static_cast<Logger::Level>(1000), "x"), std::out_of_range);
    }).join();
}

}  // namespace
