// Logger: the process-wide diagnostic logger `_flog` and its configuration
// from a log4j-style properties file (appenders for the console, plain,
// rolling and syslog output, pattern layouts, levels and thresholds).
// The logger writes exactly the text it is handed, through the configured
// layout; it adds nothing of its own. Any thread may log; configuration is
// done at start-up (and on reload) by the process's main thread.
#ifndef VORN_OSTER_LOGGER_H
#define VORN_OSTER_LOGGER_H

#include "core/vornstring.h"

namespace vorn {

// Numeric levels of the system, as the msg_* diagnostics hand them over,
// and the logger level each one becomes:
//
//   level  meaning               log()   isEnabledFor / enableLogLevel
//   -----  --------------------  ------  -----------------------------
//   2      panic                 FATAL   FATAL
//   3      error                 ERROR   ERROR
//   4      warning               WARN    WARN
//   5      notice                INFO    INFO
//   6      info (syslog style)   INFO    INFO
//   7      info and debug        INFO    DEBUG
//   8      fatal                 FATAL   FATAL
//   < 2    treated as panic      FATAL   FATAL
//   > 8    treated as debug      DEBUG   DEBUG
//
// Level 7 is what both msg_info and msg_debug pass. It is logged at INFO so
// that a plain INFO threshold keeps the normal informational output, while
// isEnabledFor(7) asks for DEBUG: "is verbose (debug) output wanted?". Text
// from Logger::debug is logged at DEBUG and disappears under INFO.
// Opaque handle on a logger repository (hierarchy of named loggers).
class Hierarchy;

class Logger {
  public:
    // The root logger of the default hierarchy. Constant-initialised, so the
    // global `_flog` is usable from any static constructor.
    constexpr Logger() : m_name(nullptr), m_impl(nullptr) {}
    // A named logger ("a.b.c") of the default hierarchy; it inherits its
    // level and appenders from its ancestors as configured. The name is
    // copied.
    explicit Logger(const char* name);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Lets callers write both `_flog.log(...)` and `_flog->log(...)`.
    Logger* operator->() { return this; }
    const Logger* operator->() const { return this; }

    // Logs text at the numeric level (table above) when the logger is
    // enabled for it. file and line give the source location for layouts
    // that show one; diagnostics pass nullptr and -1 (no location). Text may
    // hold any bytes; it is written unchanged.
    void log(int level, const VornString_Base& text, const char* file, int line);
    void log(int level, const char* text, const char* file = nullptr, int line = -1);
    // Logs text at DEBUG.
    void debug(const VornString_Base& text, const char* file, int line);
    void debug(const char* text, const char* file = nullptr, int line = -1);

    // Non-zero when output at the numeric level would be written (level 7
    // asks for DEBUG). Before any configuration has been loaded the logger
    // is off: 0 for every level.
    int isEnabledFor(int level) const;
    // Makes the level enabled: lowers this logger's threshold to the
    // level's logger level (7: DEBUG) when it is above it; never raises it.
    // An appender's own threshold in the properties file still applies.
    void enableLogLevel(int level);

    // The process-wide hierarchy that `_flog` and every Logger belong to.
    static Hierarchy& getDefaultHierarchy();

  private:
    struct Impl;
    Impl* impl() const;

    const char* m_name;    // nullptr: the root logger
    mutable Impl* m_impl;  // bound on first use, never released
};

// The global logger of the system: the root logger of the default hierarchy.
extern Logger _flog;

class PropertyConfigurator {
  public:
    // Configures the hierarchy from a log4j-style properties file, e.g.
    //   log4j.rootLogger=INFO, F
    //   log4j.appender.F=org.apache.log4j.FileAppender
    //   log4j.appender.F.File=/var/log/vorn.log
    //   log4j.appender.F.layout=org.apache.log4j.PatternLayout
    //   log4j.appender.F.layout.ConversionPattern=%d %p %m%n
    // (RollingFileAppender, ConsoleAppender, net.SyslogAppender likewise).
    // Returns 0 when the file was read and applied; -1 when it cannot be
    // read (the configuration in force stays untouched). Mistakes inside a
    // readable file are reported on stderr by the logging library and the
    // rest of the file is still applied.
    static int doConfigure(const VornString_Base& path, Hierarchy& hierarchy);
    static int doConfigure(const char* path, Hierarchy& hierarchy);
};

}  // namespace vorn

#endif  // VORN_OSTER_LOGGER_H
