#pragma once

// The per-thread logger. Each thread builds its own instance on its first logging site,
// configured once from QV_LOG_LEVEL and QV_LOG_FIRST_RANK_ONLY; nothing is shared or locked.

#include "utils/cuda_utils.h"

#include <cstdio>
#include <map>
#include <string>

namespace quorvane {

class Logger {
public:
    enum Level : int {
        TRACE = 0,
        DEBUG = 10,
        INFO = 20,
        WARNING = 30,
        ERROR = 40
    };

    static Logger* getLogger()
    {
        // A function-local thread_local is built on the thread's first call, retried if its
        // constructor throws, and destroyed at thread exit.
        thread_local Logger instance;
        return &instance;
    }

    Logger(Logger const&) = delete;
    Logger& operator=(Logger const&) = delete;
    ~Logger() = default;

    template <typename... Args>
    void log(Level level, std::string format, const Args&... args)
    {
        if (level < this->level) {
            return;
        }
        std::string const fmt = prefix + "[" + level_names.at(level) + "] " + format + "\n";
        // The stream follows the thread's threshold, not the message's level.
        FILE* out = this->level < WARNING ? stdout : stderr;
        std::string const text = format_to_string(fmt.c_str(), args...);
        std::fwrite(text.data(), 1, text.size(), out);
    }

    std::string prefix = "[QV]";
    const std::map<Level, std::string> level_names = {
        {TRACE, "TRACE"}, {DEBUG, "DEBUG"}, {INFO, "INFO"}, {WARNING, "WARNING"}, {ERROR, "ERROR"}};
    Level default_level = INFO;
    Level level = INFO;

private:
    Logger();
};

}  // namespace quorvane

// The message is built only when the thread's threshold admits the level.
#define QV_LOG(lvl, ...)                                                                                   \
    do {                                                                                                   \
        ::quorvane::Logger* qv_logger_ = ::quorvane::Logger::getLogger();                                  \
        if (qv_logger_->level <= ::quorvane::Logger::lvl) {                                                \
            qv_logger_->log(::quorvane::Logger::lvl, __VA_ARGS__);                                         \
        }                                                                                                  \
    } while (0)

#define QV_LOG_DEBUG(...) QV_LOG(DEBUG, __VA_ARGS__)
#define QV_LOG_INFO(...) QV_LOG(INFO, __VA_ARGS__)
#define QV_LOG_WARNING(...) QV_LOG(WARNING, __VA_ARGS__)

// A function's entry trace: its full signature as the compiler spells it.
#define QV_LOG_TRACE_FUNCTION() QV_LOG_DEBUG(std::string(__PRETTY_FUNCTION__))
