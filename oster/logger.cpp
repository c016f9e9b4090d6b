// Logger on log4cxx. The system's loggers live in a hierarchy of their own
// rather than log4cxx's global repository: the global one configures itself
// from files in the working directory on first use, which a service process
// must not do. Until a properties file is loaded the root logger is off.
#include "oster/logger.h"

#include <fcntl.h>
#include <log4cxx/file.h>
#include <log4cxx/helpers/bytebuffer.h>
#include <log4cxx/helpers/charsetencoder.h>
#include <log4cxx/helpers/fileinputstream.h>
#include <log4cxx/helpers/properties.h>
#include <log4cxx/hierarchy.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>
#include <log4cxx/patternlayout.h>
#include <log4cxx/propertyconfigurator.h>
#include <log4cxx/spi/location/locationinfo.h>
#include <log4cxx/writerappender.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <mutex>
#include <vector>

namespace vorn {

class Hierarchy {
  public:
    log4cxx::spi::LoggerRepositoryPtr repo;
    std::mutex lock;     // serialises configuration
    int configured = 0;  // a properties file has been applied
};

struct Logger::Impl {
    log4cxx::LoggerPtr logger;
};

Logger _flog;

namespace {

std::mutex bind_lock;

// Created once and never destroyed: loggers may still be used while the
// process runs its exit handlers, after static destructors have begun.
Hierarchy* default_hierarchy() {
    static Hierarchy* h = [] {
        Hierarchy* x = new Hierarchy;
        log4cxx::HierarchyPtr repo = log4cxx::Hierarchy::create();
        repo->getRootLogger()->setLevel(log4cxx::Level::getOff());
        repo->setConfigured(true);
        x->repo = repo;
        return x;
    }();
    return h;
}

// The logger levels, looked up once: the library hands each one out as a
// counted pointer, which would cost two atomic updates per line. Never
// destroyed, as lines may still be logged from exit handlers.
struct Levels {
    log4cxx::LevelPtr fatal = log4cxx::Level::getFatal();
    log4cxx::LevelPtr error = log4cxx::Level::getError();
    log4cxx::LevelPtr warn = log4cxx::Level::getWarn();
    log4cxx::LevelPtr info = log4cxx::Level::getInfo();
    log4cxx::LevelPtr debug = log4cxx::Level::getDebug();
};

const Levels& levels() {
    static const Levels* l = new Levels;
    return *l;
}

// The level a message of the numeric level is logged at.
const log4cxx::LevelPtr& log_level(int level) {
    const Levels& l = levels();
    switch (level) {
        case 3:
            return l.error;
        case 4:
            return l.warn;
        case 5:
        case 6:
        case 7:
            return l.info;
        default:
            return level <= 2 || level == 8 ? l.fatal : l.debug;
    }
}

// The level isEnabledFor / enableLogLevel ask about: 7 means debug output.
const log4cxx::LevelPtr& enable_level(int level) {
    return level == 7 ? levels().debug : log_level(level);
}

// The length of the run of ASCII bytes text starts with, looked at eight
// bytes at a time: most lines are nothing else.
size_t ascii_prefix(const char* text, size_t len) {
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        uint64_t word;
        memcpy(&word, text + i, sizeof(word));
        if (word & 0x8080808080808080ull) break;
    }
    while (i < len && static_cast<unsigned char>(text[i]) < 0x80) ++i;
    return i;
}

// Messages are bytes in whatever encoding the caller uses (GB2312 for the
// most part). log4cxx holds text as UTF-8 and re-encodes it for each
// appender, which would turn such bytes into '?'. So each byte is taken as
// the Latin-1 character of the same value, and appenders write ISO-8859-1
// (see add_byte_encoding): the bytes come out exactly as they went in.
void as_latin1(const char* text, size_t len, log4cxx::LogString& out) {
    out.clear();
    if (!text) return;
    // Plain ASCII text is copied as it is.
    size_t ascii = ascii_prefix(text, len);
    if (ascii == len) {
        out.assign(text, len);
        return;
    }
    out.reserve(len + len / 8);
    out.assign(text, ascii);
    for (size_t i = ascii; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
}

// Each thread keeps the storage of its converted line from one line to the
// next, so a line costs no allocation of its own. The storage goes with the
// thread; a line logged after that (an exit handler of the main thread), or
// one logged while the thread's storage is in use, gets storage of its own.
enum { SCRATCH_NONE, SCRATCH_LIVE, SCRATCH_GONE };
struct Scratch {
    int state;
    bool busy;
    log4cxx::LogString* text;
};
thread_local Scratch scratch = {SCRATCH_NONE, false, nullptr};

struct ScratchOwner {
    ~ScratchOwner() {
        delete scratch.text;
        scratch.text = nullptr;
        scratch.state = SCRATCH_GONE;
    }
};
thread_local ScratchOwner scratch_owner;

// Longer lines than this give their storage back once logged.
constexpr size_t SCRATCH_KEEP = 16 * 1024;

class LineText {
  public:
    LineText() : m_scratch(&scratch) {
        if (m_scratch->state == SCRATCH_NONE) {
            (void)&scratch_owner;  // makes its destructor run at thread exit
            m_scratch->text = new log4cxx::LogString;
            m_scratch->state = SCRATCH_LIVE;
        }
        if (m_scratch->state == SCRATCH_LIVE && !m_scratch->busy) {
            m_scratch->busy = true;
            m_text = m_scratch->text;
        } else {
            m_text = &m_own;
        }
    }
    ~LineText() {
        if (m_text == &m_own) return;
        if (m_text->capacity() > SCRATCH_KEEP) log4cxx::LogString().swap(*m_text);
        m_scratch->busy = false;
    }
    LineText(const LineText&) = delete;
    LineText& operator=(const LineText&) = delete;
    log4cxx::LogString& text() { return *m_text; }

  private:
    Scratch* m_scratch;
    log4cxx::LogString m_own;
    log4cxx::LogString* m_text;
};

bool iequals(const log4cxx::LogString& a, const log4cxx::LogString& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The plain file appenders whose lines are made of the message, the level,
// the time and fixed ASCII text write their bytes without a second pass
// through the library's ISO-8859-1 encoder: their layout is wrapped in
// one that gives the line's bytes itself (a plain ASCII line as it is,
// any other through that same encoder) and the appender copies them out
// (UTF-8, which the library writes as it holds it). Such a line is always
// whole UTF-8 text, so encoding it alone gives the bytes the encoder gives
// for the appender's buffer as a whole.
namespace helpers = log4cxx::helpers;  // as the library's cast-map macros name it

class ByteLayout : public log4cxx::Layout {
  public:
    BEGIN_LOG4CXX_CAST_MAP()
    LOG4CXX_CAST_ENTRY_CHAIN(log4cxx::Layout)
    END_LOG4CXX_CAST_MAP()

    explicit ByteLayout(log4cxx::LayoutPtr inner)
        : m_inner(std::move(inner)),
          m_latin1(log4cxx::helpers::CharsetEncoder::getEncoder("ISO-8859-1")) {}

    const log4cxx::helpers::Class& getClass() const override { return m_inner->getClass(); }
    void activateOptions(log4cxx::helpers::Pool& p) override { m_inner->activateOptions(p); }
    void setOption(const log4cxx::LogString& option, const log4cxx::LogString& value) override {
        m_inner->setOption(option, value);
    }
    log4cxx::LogString getContentType() const override { return m_inner->getContentType(); }
    bool ignoresThrowable() const override { return m_inner->ignoresThrowable(); }

    void format(log4cxx::LogString& output, const log4cxx::spi::LoggingEventPtr& event,
                log4cxx::helpers::Pool& p) const override {
        size_t from = output.size();
        m_inner->format(output, event, p);
        to_bytes(output, from);
    }
    void appendHeader(log4cxx::LogString& output, log4cxx::helpers::Pool& p) override {
        size_t from = output.size();
        m_inner->appendHeader(output, p);
        to_bytes(output, from);
    }
    void appendFooter(log4cxx::LogString& output, log4cxx::helpers::Pool& p) override {
        size_t from = output.size();
        m_inner->appendFooter(output, p);
        to_bytes(output, from);
    }

  private:
    // Replaces output[from..] by its ISO-8859-1 bytes.
    void to_bytes(log4cxx::LogString& output, size_t from) const {
        if (ascii_prefix(output.data() + from, output.size() - from) == output.size() - from)
            return;
        log4cxx::LogString text = output.substr(from);
        output.resize(from);
        char raw[1024];
        log4cxx::helpers::ByteBuffer buf(raw, sizeof(raw));
        m_latin1->reset();
        log4cxx::LogString::const_iterator iter = text.begin();
        do {
            log4cxx::LogString::const_iterator was = iter;
            log4cxx::helpers::CharsetEncoder::encode(m_latin1, text, iter, buf);
            buf.flip();
            bool none = buf.limit() == 0;
            output.append(buf.data(), buf.limit());
            buf.clear();
            if (iter == was && none) break;  // no progress: never loop for ever
        } while (iter != text.end());
        m_latin1->flush(buf);
        buf.flip();
        output.append(buf.data(), buf.limit());
    }

    log4cxx::LayoutPtr m_inner;
    mutable log4cxx::helpers::CharsetEncoderPtr m_latin1;
};

bool one_of(const log4cxx::LogString& word, std::initializer_list<const char*> list) {
    for (const char* w : list)
        if (word == w) return true;
    return false;
}

// A date format of numbers only (no names of months or days, which depend
// on the locale).
bool numeric_date(const log4cxx::LogString& format) {
    if (format == "ISO8601" || format == "ABSOLUTE") return true;
    if (format.find("MMM") != log4cxx::LogString::npos) return false;
    for (char c : format)
        if (isalpha(static_cast<unsigned char>(c)) && !strchr("yMdHhmsS", c)) return false;
    return true;
}

// A conversion pattern of fixed ASCII text, the message (without a
// precision, which could cut a character in two), the level, the time in
// numbers and line ends, which therefore always formats whole UTF-8 text.
bool whole_text_pattern(const log4cxx::LogString& pattern) {
    for (char c : pattern)
        if (static_cast<unsigned char>(c) >= 0x80 || c == '$') return false;
    size_t i = 0, n = pattern.size();
    while (i < n) {
        if (pattern[i++] != '%') continue;
        if (i < n && (pattern[i] == '%' || pattern[i] == 'n')) {
            ++i;
            continue;
        }
        if (i < n && pattern[i] == '-') ++i;
        while (i < n && isdigit(static_cast<unsigned char>(pattern[i]))) ++i;
        if (i < n && pattern[i] == '.') return false;
        size_t start = i;
        while (i < n && isalpha(static_cast<unsigned char>(pattern[i]))) ++i;
        log4cxx::LogString word = pattern.substr(start, i - start);
        if (one_of(word, {"d", "date"})) {
            if (i < n && pattern[i] == '{') {
                size_t end = pattern.find('}', i);
                if (end == log4cxx::LogString::npos) return false;
                if (!numeric_date(pattern.substr(i + 1, end - i - 1))) return false;
                i = end + 1;
            }
        } else if (!one_of(word, {"m", "message", "p", "level", "n", "r", "relative"})) {
            return false;
        }
    }
    return true;
}

// The value of the one property named key, compared without case (as the
// configurator matches options); false when there is none or more than one.
bool property(log4cxx::helpers::Properties& props, const std::vector<log4cxx::LogString>& names,
              const log4cxx::LogString& key, log4cxx::LogString& value) {
    int found = 0;
    for (const log4cxx::LogString& other : names)
        if (iequals(other, key)) {
            ++found;
            value = props.getProperty(other);
        }
    return found == 1;
}

// Whether the appender the file defines as key can write its lines through
// a ByteLayout: a plain or rolling file, a pattern layout, a whole-text
// pattern.
bool byte_layout_appender(log4cxx::helpers::Properties& props,
                          const std::vector<log4cxx::LogString>& names,
                          const log4cxx::LogString& key) {
    log4cxx::LogString cls = props.getProperty(key);
    if (cls != "org.apache.log4j.FileAppender" && cls != "org.apache.log4j.RollingFileAppender")
        return false;
    log4cxx::LogString layout, pattern;
    return property(props, names, key + ".layout", layout) &&
           layout == "org.apache.log4j.PatternLayout" &&
           property(props, names, key + ".layout.ConversionPattern", pattern) &&
           whole_text_pattern(pattern);
}

// Every appender the file defines writes ISO-8859-1 unless the file names
// an Encoding of its own (which then receives the bytes as Latin-1 text);
// the ones named in byte_layout write UTF-8 through a ByteLayout (see
// wrap_byte_layouts).
void add_byte_encoding(log4cxx::helpers::Properties& props, std::set<log4cxx::LogString>& byte_layout) {
    static const log4cxx::LogString prefix = "log4j.appender.";
    std::vector<log4cxx::LogString> names = props.propertyNames();
    for (const log4cxx::LogString& key : names) {
        if (key.compare(0, prefix.size(), prefix) != 0) continue;
        log4cxx::LogString appender = key.substr(prefix.size());
        if (appender.empty() || appender.find('.') != log4cxx::LogString::npos) continue;
        log4cxx::LogString option = key + ".Encoding";
        bool named = false;
        for (const log4cxx::LogString& other : names)
            if (iequals(other, option)) named = true;
        if (named) continue;
        if (byte_layout_appender(props, names, key)) {
            props.setProperty(option, "UTF-8");
            byte_layout.insert(appender);
        } else {
            props.setProperty(option, "ISO-8859-1");
        }
    }
}

// The appenders attached to the loggers of repo.
std::set<log4cxx::AppenderPtr> all_appenders(const log4cxx::spi::LoggerRepositoryPtr& repo) {
    std::set<log4cxx::AppenderPtr> out;
    log4cxx::LoggerList loggers = repo->getCurrentLoggers();
    loggers.push_back(repo->getRootLogger());
    for (const log4cxx::LoggerPtr& l : loggers)
        for (const log4cxx::AppenderPtr& a : l->getAllAppenders()) out.insert(a);
    return out;
}

// Gives the appenders this file created to write UTF-8 their ByteLayout;
// earlier appenders (kept by loggers the file leaves alone) stay as they
// are, whatever their names.
void wrap_byte_layouts(const log4cxx::spi::LoggerRepositoryPtr& repo,
                       const std::set<log4cxx::LogString>& byte_layout,
                       const std::set<log4cxx::AppenderPtr>& earlier) {
    if (byte_layout.empty()) return;
    for (const log4cxx::AppenderPtr& a : all_appenders(repo)) {
        if (earlier.count(a) || byte_layout.count(a->getName()) == 0) continue;
        auto w = std::dynamic_pointer_cast<log4cxx::WriterAppender>(a);
        if (!w || w->getEncoding() != "UTF-8") continue;
        log4cxx::LayoutPtr layout = w->getLayout();
        if (!layout || std::dynamic_pointer_cast<ByteLayout>(layout)) continue;
        w->setLayout(std::make_shared<ByteLayout>(layout));
    }
}

void forced_log(const log4cxx::LoggerPtr& lg, const log4cxx::LevelPtr& lv,
                const log4cxx::LogString& msg, const char* file, int line) {
    if (file)
        lg->forcedLogLS(lv, msg, log4cxx::spi::LocationInfo(file, file, "", line));
    else
        lg->forcedLogLS(lv, msg, log4cxx::spi::LocationInfo::getLocationUnavailable());
}

// The appenders that keep lines in a buffer (BufferedIO), of the logger and
// of the ancestors its events reach.
std::vector<std::shared_ptr<log4cxx::WriterAppender>> buffered_appenders(
    const log4cxx::LoggerPtr& lg) {
    std::vector<std::shared_ptr<log4cxx::WriterAppender>> out;
    for (log4cxx::LoggerPtr l = lg; l; l = l->getAdditivity() ? l->getParent() : nullptr)
        for (const log4cxx::AppenderPtr& a : l->getAllAppenders())
            if (auto w = std::dynamic_pointer_cast<log4cxx::WriterAppender>(a))
                if (!w->getImmediateFlush()) out.push_back(w);
    return out;
}

std::mutex flush_lock;

void emit(const log4cxx::LoggerPtr& lg, const log4cxx::LevelPtr& lv, const char* text, size_t len,
          const char* file, int line) {
    if (!lg->isEnabledFor(lv)) return;
    LineText storage;
    log4cxx::LogString& msg = storage.text();
    as_latin1(text, len, msg);
    if (lv->toInt() < log4cxx::Level::WARN_INT) {
        forced_log(lg, lv, msg, file, line);
        return;
    }
    // A warning or worse, often the last line before the process ends (a
    // panic aborts, skipping every exit handler): buffered appenders write
    // it out at once, with whatever they held before it.
    std::lock_guard<std::mutex> guard(flush_lock);
    std::vector<std::shared_ptr<log4cxx::WriterAppender>> buffered = buffered_appenders(lg);
    for (auto& w : buffered) w->setImmediateFlush(true);
    forced_log(lg, lv, msg, file, line);
    for (auto& w : buffered) w->setImmediateFlush(false);
}

// Buffered appenders hold the last lines until they are closed; the
// hierarchy itself is never destroyed (see default_hierarchy), so they are
// closed when the process exits normally.
std::mutex configured_lock;
std::vector<Hierarchy*> configured_hierarchies;

void close_appenders_at_exit() {
    std::vector<Hierarchy*> list;
    {
        std::lock_guard<std::mutex> list_guard(configured_lock);
        list = configured_hierarchies;
    }
    for (Hierarchy* h : list) {
        std::lock_guard<std::mutex> guard(h->lock);
        h->repo->shutdown();
    }
}

}  // namespace

Logger::Logger(const char* name) : m_name(nullptr), m_impl(nullptr) {
    if (name && *name) m_name = strdup(name);
}

Logger::~Logger() {
    // The global logger is never torn down (see default_hierarchy); other
    // loggers release their binding.
    if (this != &_flog) {
        delete __atomic_load_n(&m_impl, __ATOMIC_ACQUIRE);
        free(const_cast<char*>(m_name));
    }
}

Logger::Impl* Logger::impl() const {
    Impl* p = __atomic_load_n(&m_impl, __ATOMIC_ACQUIRE);
    if (p) return p;
    std::lock_guard<std::mutex> guard(bind_lock);
    p = __atomic_load_n(&m_impl, __ATOMIC_ACQUIRE);
    if (!p) {
        Hierarchy* h = default_hierarchy();
        p = new Impl;
        p->logger =
            m_name ? h->repo->getLogger(log4cxx::LogString(m_name)) : h->repo->getRootLogger();
        __atomic_store_n(&m_impl, p, __ATOMIC_RELEASE);
    }
    return p;
}

Hierarchy& Logger::getDefaultHierarchy() { return *default_hierarchy(); }

void Logger::log(int level, const VornString_Base& text, const char* file, int line) {
    emit(impl()->logger, log_level(level), text.data(), static_cast<size_t>(text.length()), file,
         line);
}

void Logger::log(int level, const char* text, const char* file, int line) {
    emit(impl()->logger, log_level(level), text, text ? strlen(text) : 0, file, line);
}

void Logger::debug(const VornString_Base& text, const char* file, int line) {
    emit(impl()->logger, levels().debug, text.data(),
         static_cast<size_t>(text.length()), file, line);
}

void Logger::debug(const char* text, const char* file, int line) {
    emit(impl()->logger, levels().debug, text, text ? strlen(text) : 0, file, line);
}

int Logger::isEnabledFor(int level) const {
    return impl()->logger->isEnabledFor(enable_level(level)) ? 1 : 0;
}

void Logger::enableLogLevel(int level) {
    const log4cxx::LoggerPtr& lg = impl()->logger;
    const log4cxx::LevelPtr& want = enable_level(level);
    if (lg->getEffectiveLevel()->toInt() > want->toInt()) lg->setLevel(want);
}

int PropertyConfigurator::doConfigure(const VornString_Base& path, Hierarchy& hierarchy) {
    return doConfigure(path.c_str(), hierarchy);
}

int PropertyConfigurator::doConfigure(const char* path, Hierarchy& hierarchy) {
    if (!path || !*path) return -1;
    // log4cxx reports an unreadable file only on stderr; find out first so
    // that the configuration in force stays as it is.
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    bool directory = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    close(fd);
    if (directory) return -1;

    std::lock_guard<std::mutex> guard(hierarchy.lock);
    log4cxx::helpers::Properties props;
    try {
        log4cxx::helpers::InputStreamPtr in =
            std::make_shared<log4cxx::helpers::FileInputStream>(log4cxx::File(std::string(path)));
        props.load(in);
    } catch (...) {
        return -1;
    }
    std::set<log4cxx::LogString> byte_layout;
    add_byte_encoding(props, byte_layout);
    std::set<log4cxx::AppenderPtr> earlier;
    if (!byte_layout.empty()) earlier = all_appenders(hierarchy.repo);

    log4cxx::LoggerPtr root = hierarchy.repo->getRootLogger();
    log4cxx::LevelPtr before = root->getLevel();
    // The first file starts from log4j's default (DEBUG) rather than from
    // the "off" of the unconfigured state, so a file that names no root
    // level logs everything.
    if (!hierarchy.configured) root->setLevel(log4cxx::Level::getDebug());
    log4cxx::spi::ConfigurationStatus status = log4cxx::spi::ConfigurationStatus::NotConfigured;
    try {
        log4cxx::PropertyConfigurator configurator;
        status = configurator.doConfigure(props, hierarchy.repo);
    } catch (...) {
        status = log4cxx::spi::ConfigurationStatus::NotConfigured;
    }
    // Done before the outcome is known: an appender configured to write
    // UTF-8 must not write this file's lines any other way.
    try {
        wrap_byte_layouts(hierarchy.repo, byte_layout, earlier);
    } catch (...) {
    }
    if (status != log4cxx::spi::ConfigurationStatus::Configured) {
        if (!hierarchy.configured) root->setLevel(before);
        return -1;
    }
    hierarchy.configured = 1;
    std::lock_guard<std::mutex> list_guard(configured_lock);
    if (configured_hierarchies.empty()) atexit(close_appenders_at_exit);
    if (std::find(configured_hierarchies.begin(), configured_hierarchies.end(), &hierarchy) ==
        configured_hierarchies.end())
        configured_hierarchies.push_back(&hierarchy);
    return 0;
}

}  // namespace vorn
