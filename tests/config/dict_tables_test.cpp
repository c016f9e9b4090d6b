// The built-in table types: Berkeley DB hash and btree files, cidr, static,
// environ, unix, and the proxy client against a small in-test table server.
#include <db.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/msg_regex.h"
#include "common/temp_path.h"
#include "config/dict.h"
#include "config/dict_cidr.h"
#include "config/dict_db.h"
#include "config/dict_env.h"
#include "config/dict_open.h"
#include "config/dict_proxy.h"
#include "config/dict_static.h"
#include "config/dict_unix.h"
#include "config/mail_connect.h"
#include "config/mail_params.h"
#include "util/attr.h"
#include "util/listen.h"
#include "util/vstream.h"
#include "util/vstring.h"

using namespace vorn;
using vorn_test::regex_escape;
using vorn_test::TempDir;

namespace {

// Builds small tables in temporary directories, opens them through the dictionary interface and
// checks the answers, the flags, dict_errno and the logged or fatal messages. The Berkeley DB
// tests run as one fixture for two table types, with some files written by the library or its load
// tool so that the reader also meets keys it did not store itself. Fatal paths run as death tests,
// and locks, changed ids and the proxy server run in forked children that report through their
// exit status. WriteFile replaces earlier content and closes the file before it returns, so a
// table opened next sees the whole text.
void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// --- Berkeley DB -----------------------------------------------------------

class DbTableTest : public testing::TestWithParam<const char*> {
  protected:
    // The test parameter supplies the table type. The name goes in without a suffix, and the
    // database file is that name plus ".db", which is why tests that touch the file directly
    // append it themselves.
    DICT* Open(const std::string& name, int open_flags, int dict_flags) {
        return dict_open3(GetParam(), name.c_str(), open_flags, dict_flags);
    }
    // gtest builds a new fixture object for every test instance, so the hash and btree runs of a
    // test get separate directories and can use the same file names without meeting.
    TempDir dir_;
};

TEST_P(DbTableTest, NulKeysAreLearnedFromTheFirstHit) {
    std::string name = dir_.file("nul");
    DICT* dict = Open(name, O_RDWR | O_CREAT | O_TRUNC, DICT_FLAG_KEY_NUL | DICT_FLAG_LOCK);
    dict->update(dict, "alpha", "one");
    dict->update(dict, "beta", "two");
    dict->close(dict);

    // The read-only open names no key form, so the handle starts with both KEY_BARE and KEY_NUL
    // set and has to find out from the data which one applies.
    dict = Open(name, O_RDONLY, DICT_FLAG_LOCK);
    EXPECT_EQ(DICT_FLAG_KEY_BARE | DICT_FLAG_KEY_NUL,
              dict->flags & (DICT_FLAG_KEY_BARE | DICT_FLAG_KEY_NUL));
    // The first hit settles the key form: the file was written with terminated keys, so KEY_BARE
    // is gone afterwards. The order of these checks matters, because the flags asserted before
    // this lookup no longer hold after it.
    EXPECT_STREQ("one", dict->lookup(dict, "alpha"));
    EXPECT_EQ(DICT_FLAG_KEY_NUL, dict->flags & (DICT_FLAG_KEY_BARE | DICT_FLAG_KEY_NUL));
    // A miss is a null result with dict_errno 0; a null result with dict_errno nonzero would mean
    // that the lookup itself failed.
    EXPECT_EQ(nullptr, dict->lookup(dict, "gamma"));
    EXPECT_EQ(0, dict_errno);
    EXPECT_STREQ((name + ".db").c_str(), dict->name);
    dict->close(dict);
}

TEST_P(DbTableTest, BareKeysFromAnOutsideToolAreFoundTheBareWay) {
    std::string name = dir_.file("bare");
    std::string input = dir_.file("bare.txt");
    WriteFile(input, "alpha\none\nbeta\ntwo\n");
    // With -T the load tool reads plain text as alternating key and value lines, so "alpha" is
    // stored as five bytes with no terminating NUL. The test parameter also serves as the tool's
    // -t argument.
    std::string cmd =
        std::string("db5.3_load -T -t ") + GetParam() + " -f " + input + " " + name + ".db";
    ASSERT_EQ(0, system(cmd.c_str())) << cmd;

    DICT* dict = Open(name, O_RDONLY, DICT_FLAG_LOCK);
    // The hit comes from the bare form, so KEY_NUL is the flag that goes away here, the reverse of
    // the test with terminated keys. The second lookup then checks that the remaining form still
    // finds keys.
    EXPECT_STREQ("two", dict->lookup(dict, "beta"));
    EXPECT_EQ(DICT_FLAG_KEY_BARE, dict->flags & (DICT_FLAG_KEY_BARE | DICT_FLAG_KEY_NUL));
    EXPECT_STREQ("one", dict->lookup(dict, "alpha"));
    dict->close(dict);
}

// Values shorter and longer than the lookup's buffer, in both key forms, in
// an order that grows and shrinks it; each answer is exactly its value.
TEST_P(DbTableTest, ValuesOfAnyLengthComeBackWhole) {
    // In row order the value lengths are 1, 5003, 0, 9, 100004 and 10. A short value thus follows
    // a long one twice, where a missing terminator would show up as leftover bytes of the longer
    // value.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"tiny", "x"},         {"long", std::string(5000, 'L') + "end"},    {"empty", ""},
        {"nine", "123456789"}, {"huge", std::string(100000, 'h') + "tail"}, {"ten", "0123456789"},
    };
    std::string nul_name = dir_.file("lengths_nul");
    DICT* dict = Open(nul_name, O_RDWR | O_CREAT | O_TRUNC, DICT_FLAG_KEY_NUL | DICT_FLAG_LOCK);
    for (const auto& row : rows) dict->update(dict, row.first.c_str(), row.second.c_str());
    dict->close(dict);

    std::string bare_name = dir_.file("lengths_bare");
    std::string input = dir_.file("lengths_bare.txt");
    std::string text;
    // The row with the empty value is left out of the text input, and the lookup loop skips the
    // same row for the bare table. Both conditions must stay in step, or the loop would ask for a
    // key that was not loaded.
    for (const auto& row : rows)
        if (!row.second.empty()) text += row.first + "\n" + row.second + "\n";
    WriteFile(input, text);
    std::string cmd =
        std::string("db5.3_load -T -t ") + GetParam() + " -f " + input + " " + bare_name + ".db";
    ASSERT_EQ(0, system(cmd.c_str())) << cmd;

    for (const std::string& name : {nul_name, bare_name}) {
        SCOPED_TRACE(name);
        dict = Open(name, O_RDONLY, DICT_FLAG_LOCK);
        // The second pass starts with the one-byte value right after the ten-byte one and repeats
        // all lengths on a handle whose key form is already known.
        for (int pass = 0; pass < 2; ++pass) {
            for (const auto& row : rows) {
                if (row.second.empty() && name == bare_name) continue;
                const char* got = dict->lookup(dict, row.first.c_str());
                ASSERT_NE(nullptr, got) << row.first;
                EXPECT_EQ(row.second.size(), strlen(got)) << row.first;
                EXPECT_EQ(row.second, got) << row.first;
                // A miss between two hits must not disturb the next answer. It comes after the
                // checks of got, so those do not depend on how long the returned pointer stays
                // valid.
                EXPECT_EQ(nullptr, dict->lookup(dict, "absent"));
                EXPECT_EQ(0, dict_errno);
            }
        }
        dict->close(dict);
    }
}

// A read-only table answers from its memory copy, or from the file when
// the copy is off or the file is too large: the same answers either way,
// for both key forms, and the first of duplicate values as the library
// gives it.
TEST_P(DbTableTest, ReadOnlyTablesAnswerAsTheFileDoes) {
    // The fixed seed gives the same keys on every run. Keys have 1 to 12 characters, about a third
    // of them in the range 0x80 to 0xfe and the rest lower-case letters, so signed and unsigned
    // byte handling both matter, and no key contains a NUL.
    std::mt19937 rng(7);
    std::vector<std::pair<std::string, std::string>> rows;
    for (int i = 0; i < 600; ++i) {
        std::string key(1 + rng() % 12, 'a');
        for (char& c : key)
            c = static_cast<char>(rng() % 3 == 0 ? 0x80 + rng() % 0x7f : 'a' + rng() % 26);
        rows.emplace_back(key,
                          i % 97 == 0 ? std::string(3000 + i, 'v') : "value" + std::to_string(i));
    }
    std::string nul_name = dir_.file("ro_nul");
    // Random short keys can repeat. DUP_IGNORE keeps the first value of a repeated key and lets
    // the build go on, where an update with no duplicate flag would be fatal.
    DICT* dict =
        Open(nul_name, O_RDWR | O_CREAT | O_TRUNC, DICT_FLAG_KEY_NUL | DICT_FLAG_DUP_IGNORE);
    for (const auto& row : rows) dict->update(dict, row.first.c_str(), row.second.c_str());
    dict->close(dict);
    std::string bare_name = dir_.file("ro_bare");
    dict = Open(bare_name, O_RDWR | O_CREAT | O_TRUNC, DICT_FLAG_KEY_BARE | DICT_FLAG_DUP_IGNORE);
    for (const auto& row : rows) dict->update(dict, row.first.c_str(), row.second.c_str());
    dict->close(dict);
    // Duplicates straight through the library: "k" twice, "bare" once.
    std::string dup_name = dir_.file("ro_dup");
    {
        DB* db = nullptr;
        ASSERT_EQ(0, db_create(&db, nullptr, 0));
        // DB_DUP has to be set before the database is opened. It lets the library keep both values
        // of "k", a state that the update calls on the two other files do not produce.
        ASSERT_EQ(0, db->set_flags(db, DB_DUP));
        ASSERT_EQ(0,
                  db->open(db, nullptr, (dup_name + ".db").c_str(), nullptr,
                           strcmp(GetParam(), "hash") == 0 ? DB_HASH : DB_BTREE, DB_CREATE, 0644));
        for (const char* v : {"first", "second"}) {
            DBT k{}, d{};
            k.data = (void*)"k";
            // Size 2 counts the terminating NUL of "k", and the value size below counts its own
            // NUL as well, so this file has the same key form as one built with KEY_NUL.
            k.size = 2;
            d.data = (void*)v;
            d.size = (u_int32_t)strlen(v) + 1;
            ASSERT_EQ(0, db->put(db, nullptr, &k, &d, 0));
        }
        ASSERT_EQ(0, db->close(db, 0));
    }

    const size_t saved_limit = dict_db_copy_limit;
    // The order matters to the index checks at the end: "k" is probe 2, and after these four fixed
    // probes the row keys start at 4, so probe 5 is the key of row 1. The probe with the extra
    // 0x80 byte asks for a key that merely begins like "k".
    std::vector<std::string> probes = {"", "absent", "k", std::string("k") + '\x80'};
    for (const auto& row : rows) probes.push_back(row.first);
    for (const std::string& name : {nul_name, bare_name, dup_name}) {
        SCOPED_TRACE(name);
        // Limits: no copy, copy, and a file too large for the limit.
        std::vector<std::string> answers[3];
        const size_t limits[3] = {0, saved_limit, 1024};
        for (int l = 0; l < 3; ++l) {
            // The limit is a global, so it is set before the handle is opened and put back after
            // the loop; otherwise later tests would run with the last value, 1024.
            dict_db_copy_limit = limits[l];
            DICT* ro = Open(name, O_RDONLY, DICT_FLAG_LOCK);
            for (int pass = 0; pass < 2; ++pass)
                for (const std::string& key : probes) {
                    const char* got = ro->lookup(ro, key.c_str());
                    EXPECT_EQ(0, dict_errno);
                    // The "=" keeps a found value apart from a miss: an empty value becomes "=",
                    // and a stored "none" would become "=none". Answers are recorded in the first
                    // pass, while the second pass checks that dict_errno stays 0.
                    if (pass == 0) answers[l].push_back(got ? std::string("=") + got : "none");
                }
            ro->close(ro);
        }
        dict_db_copy_limit = saved_limit;
        // The answers read from the file, with limit 0, are the reference for the two other
        // settings. The fixed checks below then make sure that the three lists do not agree merely
        // because everything was a miss.
        EXPECT_EQ(answers[0], answers[1]);
        EXPECT_EQ(answers[0], answers[2]);
        EXPECT_EQ(name == dup_name ? "=first" : "none", answers[1][2]);
        EXPECT_EQ(name == dup_name ? "none" : "=value1", answers[1][5]);
    }
}

// The copy is what a read-only handle answers from once it has looked up a
// key: a change made in place (which read-only tables do not expect) shows
// in a new handle and not in the old one.
TEST_P(DbTableTest, ReadOnlyTableKeepsTheEntriesReadAtItsFirstLookup) {
    std::string name = dir_.file("ro_kept");
    // SYNC matters because the reader opens while the writer still has the table open: the update
    // must be in the file by then and not just in the writer's cache.
    DICT* writer = Open(name, O_RDWR | O_CREAT | O_TRUNC, DICT_FLAG_KEY_NUL | DICT_FLAG_SYNC);
    writer->update(writer, "a", "old");
    DICT* ro = Open(name, O_RDONLY, DICT_FLAG_LOCK);
    // This lookup must come before the replacement, since it is the first lookup that fixes what
    // this handle answers. Without it, the last check on the old handle could see "new".
    EXPECT_STREQ("old", ro->lookup(ro, "a"));
    writer->flags |= DICT_FLAG_DUP_REPLACE;
    writer->update(writer, "a", "new");
    writer->close(writer);
    DICT* fresh = Open(name, O_RDONLY, DICT_FLAG_LOCK);
    EXPECT_STREQ("new", fresh->lookup(fresh, "a"));
    EXPECT_STREQ("old", ro->lookup(ro, "a"));
    fresh->close(fresh);
    ro->close(ro);
}

TEST_P(DbTableTest, DuplicateFlagsDecideAnUpdateOfAnExistingKey) {
    std::string name = dir_.file("dup");
    DICT* dict = Open(name, O_RDWR | O_CREAT | O_TRUNC, DICT_FLAG_KEY_NUL);
    dict->update(dict, "k", "first");

    // The steps on the same key switch one duplicate policy on and off again, and the lookup after
    // each shows whether the stored value changed: IGNORE and WARN keep "first", and REPLACE
    // stores the new value.
    dict->flags |= DICT_FLAG_DUP_IGNORE;
    dict->update(dict, "k", "ignored");
    EXPECT_STREQ("first", dict->lookup(dict, "k"));
    dict->flags &= ~DICT_FLAG_DUP_IGNORE;

    {
        vorn_test::LogCapture log;
        dict->flags |= DICT_FLAG_DUP_WARN;
        dict->update(dict, "k", "warned");
        dict->flags &= ~DICT_FLAG_DUP_WARN;
        EXPECT_NE(std::string::npos, log.text().find(name + ".db: duplicate entry: \"k\""))
            << log.text();
    }
    EXPECT_STREQ("first", dict->lookup(dict, "k"));

    dict->flags |= DICT_FLAG_DUP_REPLACE | DICT_FLAG_SYNC;
    dict->update(dict, "k", "replaced");
    EXPECT_STREQ("replaced", dict->lookup(dict, "k"));
    dict->flags &= ~(DICT_FLAG_DUP_REPLACE | DICT_FLAG_SYNC);

    // With all duplicate flags cleared, updating an existing key ends the process with status 1.
    // EXPECT_EXIT runs the statement in a child, so the handle in this process stays usable and is
    // closed normally below.
    EXPECT_EXIT(dict->update(dict, "k", "fatal"), testing::ExitedWithCode(1),
                regex_escape(name + ".db: duplicate entry: \"k\""));
    dict->close(dict);
}

TEST_P(DbTableTest, DeleteAndSequence) {
    std::string name = dir_.file("seq");
    DICT* dict = Open(name, O_RDWR | O_CREAT | O_TRUNC, DICT_FLAG_KEY_NUL);
    std::map<std::string, std::string> want = {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}};
    for (auto& kv : want) dict->update(dict, kv.first.c_str(), kv.second.c_str());
    // Deleting returns 0 when the key was removed and 1 when there was no such key, so the second
    // call on "d" checks the not-found result.
    EXPECT_EQ(0, dict->del(dict, "d"));
    EXPECT_EQ(1, dict->del(dict, "d"));
    want.erase("d");

    for (int pass = 0; pass < 2; pass++) {  // a finished walk starts over
        // The entries are collected in a map because a hash table need not return them in key
        // order. FIRST starts the walk, NEXT continues it, and a nonzero result ends it; the
        // second pass checks that FIRST works again after the end was reached.
        std::map<std::string, std::string> seen;
        const char* key;
        const char* value;
        for (int f = DICT_SEQ_FUN_FIRST; dict->sequence(dict, f, &key, &value) == 0;
             f = DICT_SEQ_FUN_NEXT)
            seen[key] = value;
        EXPECT_EQ(want, seen);
    }
    dict->close(dict);
}

TEST_P(DbTableTest, MissingFileReadOnlyIsFatalNamingTheDbFile) {
    std::string name = dir_.file("absent");
    EXPECT_EXIT(Open(name, O_RDONLY, DICT_FLAG_LOCK), testing::ExitedWithCode(1),
                regex_escape("open database " + name + ".db: No such file or directory"));
}

// Another process holds the exclusive lock (an in-place writer). Opening
// waits for it; a lookup waits in a table opened for writing, while a
// read-only table (replaced by rename only) reads without a lock.
TEST_P(DbTableTest, ExclusiveLockOfAnotherProcess) {
    struct Case {
        const char* what;
        bool open_first;  // the reader opens before the writer locks
        int open_flags;
        bool waits;
    };
    const Case cases[] = {
        {"read-only open", false, O_RDONLY, true},
        {"lookup in a read-write table", true, O_RDWR, true},
        {"lookup in a read-only table", true, O_RDONLY, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = dir_.file("locked");
        DICT* dict = Open(name, O_RDWR | O_CREAT | O_TRUNC, DICT_FLAG_KEY_NUL);
        dict->update(dict, "k", "v");
        dict->close(dict);

        // The three pipes fix the order of events: opened reports that the reader is ready,
        // to_reader says that the lock is held, and to_holder tells the lock holder to let go.
        int to_reader[2], to_holder[2], opened[2];
        ASSERT_EQ(0, pipe(to_reader));
        ASSERT_EQ(0, pipe(to_holder));
        ASSERT_EQ(0, pipe(opened));
        pid_t reader = fork();
        if (reader == 0) {
            DICT* d = c.open_first ? Open(name, c.open_flags, DICT_FLAG_LOCK) : nullptr;
            (void)!write(opened[1], "o", 1);
            char go;
            (void)!read(to_reader[0], &go, 1);  // the writer has its lock now
            if (!d) d = Open(name, c.open_flags, DICT_FLAG_LOCK);
            const char* v = d->lookup(d, "k");
            _exit(v && strcmp(v, "v") == 0 ? 0 : 3);
        }
        char o;
        // When open_first is set, this byte arrives after the reader's open has finished, so the
        // lock taken next can delay just the lookup. Otherwise the byte comes at once and the
        // reader opens the table under the lock.
        ASSERT_EQ(1, read(opened[0], &o, 1));
        // flock belongs to the open file description: the writer opens its own.
        int fd = open((name + ".db").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        pid_t holder = fork();
        if (holder == 0) {
            if (flock(fd, LOCK_EX) < 0) _exit(2);
            (void)!write(to_reader[1], "x", 1);
            char c;
            (void)!read(to_holder[0], &c, 1);  // hold until the test says so
            _exit(0);
        }
        // The parent's descriptor shares the open file description with the holder's, and a flock
        // lasts until the last copy is closed. Dropping this copy leaves the holder's exit as the
        // event that releases the lock.
        close(fd);
        int status = 0;
        pid_t done = 0;
        // The reader gets about half a second, 50 rounds of 10 ms. If it is still running after
        // that, it counts as waiting for the lock; a reader that needs no lock normally ends
        // within the first rounds.
        for (int i = 0; i < 50 && done == 0; i++) {
            usleep(10000);
            done = waitpid(reader, &status, WNOHANG);
        }
        EXPECT_EQ(c.waits, done == 0) << (c.waits ? "did not wait" : "waited for the lock");
        (void)!write(to_holder[1], "x", 1);
        // The holder has been told to exit, so a waiting reader can now get its lock and finish,
        // which makes a blocking wait possible. Its status is then 0 if it read "v" and 3 if not,
        // so a case that waited must also end with the right answer.
        if (done == 0) {
            ASSERT_EQ(reader, waitpid(reader, &status, 0));
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        waitpid(holder, nullptr, 0);
        for (int p : {to_reader[0], to_reader[1], to_holder[0], to_holder[1], opened[0], opened[1]})
            close(p);
    }
}

// The strings are used in three ways: as the type given to dict_open3, as the -t argument of the
// load tool, and in the comparison that picks DB_HASH. Another value would have to suit all three,
// since anything but "hash" selects DB_BTREE there.
INSTANTIATE_TEST_SUITE_P(HashAndBtree, DbTableTest, testing::Values("hash", "btree"));

TEST(DbTable, OlderThanSourceFileWarning) {
    TempDir dir;
    std::string name = dir.file("src");
    DICT* dict = dict_open3("hash", name.c_str(), O_RDWR | O_CREAT | O_TRUNC, DICT_FLAG_KEY_NUL);
    dict->close(dict);
    WriteFile(name, "k v\n");
    // The source was edited after the build, and long enough ago.
    struct timespec times[2];
    // The database is dated 200 seconds back and the source 150, so the source is 50 seconds
    // newer. Both dates are set after the files are written, because writing would move the
    // modification time to the present.
    times[0].tv_sec = times[1].tv_sec = time(nullptr) - 200;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(0, utimensat(AT_FDCWD, (name + ".db").c_str(), times, 0));
    times[0].tv_sec = times[1].tv_sec = time(nullptr) - 150;
    ASSERT_EQ(0, utimensat(AT_FDCWD, name.c_str(), times, 0));
    vorn_test::LogCapture log;
    dict = dict_open3("hash", name.c_str(), O_RDONLY, DICT_FLAG_LOCK);
    dict->close(dict);
    EXPECT_NE(std::string::npos,
              log.text().find("database " + name + ".db is older than source file " + name));
}

// --- cidr ------------------------------------------------------------------

TEST(CidrTable, FirstMatchInFileOrderAndSkippedRules) {
    TempDir dir;
    std::string name = dir.file("cidr");
    WriteFile(name,
              "# networks\n"
              "10.0.0.0/8 A\n"
              "10.1.0.0/16 B\n"
              "10.1.0.0/8 C\n"
              "192.168.1.1   host result  \n"
              "172.16.0.0/33 D\n"
              "300.1.1.1 E\n"
              "1.2.3.0/24\n");
    vorn_test::LogCapture log;
    DICT* dict = dict_open3("cidr", name.c_str(), O_RDONLY, 0);
    std::string text = log.text();
    EXPECT_NE(std::string::npos, text.find("cidr map " + name +
                                           ", line 4: net/mask pattern \"10.1.0.0/8\" with "
                                           "non-null host portion: skipping this rule"))
        << text;
    EXPECT_NE(std::string::npos,
              text.find("specify \"10.0.0.0/8\" if this is really what you want"));
    EXPECT_NE(std::string::npos, text.find("cidr map " + name +
                                           ", line 6: bad net/mask pattern: "
                                           "\"172.16.0.0/33\": skipping this rule"));
    EXPECT_NE(std::string::npos, text.find("cidr map " + name +
                                           ", line 7: bad address "
                                           "pattern: \"300.1.1.1\": skipping this rule"));
    EXPECT_NE(std::string::npos, text.find("cidr map " + name +
                                           ", line 8: no lookup result: "
                                           "skipping this rule"));

    struct {
        const char* key;
        const char* value;
    } lookups[] = {
        {"10.1.2.3", "A"},        {"10.200.0.1", "A"},           {"192.168.1.1", "host result"},
        {"192.168.1.2", nullptr}, {"mail.example.com", nullptr}, {"1.2.3.4", nullptr}};
    for (auto& l : lookups) {
        const char* got = dict->lookup(dict, l.key);
        if (l.value)
            EXPECT_STREQ(l.value, got) << l.key;
        else
            EXPECT_EQ(nullptr, got) << l.key;
    }
    EXPECT_TRUE(dict->flags & DICT_FLAG_PATTERN);
    EXPECT_FALSE(dict->flags & DICT_FLAG_FIXED);
    dict->close(dict);
}

// Many overlapping rules of every prefix length, repeated networks among
// them, against the plain first match in file order: addresses inside each
// rule's network, at its edges and elsewhere.
TEST(CidrTable, AgreesWithFirstMatchOverManyOverlappingRules) {
    TempDir dir;
    std::string name = dir.file("cidr");
    struct Rule {
        uint32_t net, mask;
        std::string value;
    };
    std::vector<Rule> rules;
    std::string text;
    uint32_t seed = 12345;
    // A linear congruential generator in 32-bit unsigned arithmetic, where overflow wraps by
    // definition, so the rules are the same on every run. The low bits of such a generator repeat
    // after short periods, which is why callers that need a few bits shift the result right by 8.
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
    for (int i = 0; i < 3000; ++i) {
        // Mostly inside 10.0.0.0/8 so that rules overlap; a few anywhere.
        int bits = 1 + static_cast<int>(next() >> 8) % 32;
        uint32_t addr = (i % 10 == 0) ? next() : (0x0a000000u | (next() >> 8 & 0x00ffffffu));
        if (i == 2999) bits = 0;  // the catch-all comes last
        // Zero bits needs its own branch because shifting a 32-bit value by 32 is undefined. For
        // 24 bits the shift is 8 and the mask is 0xffffff00.
        uint32_t mask = bits == 0 ? 0 : 0xffffffffu << (32 - bits);
        Rule r{addr & mask, mask, "r" + std::to_string(i)};
        // Rule 50, for example, takes the network and mask of rule 25 but keeps the value "r50".
        // Rule 25 matches the same addresses earlier, so "r50" must not be an answer. The last
        // rule, 2999, is not a multiple of 50 and stays the catch-all.
        if (i > 0 && i % 50 == 0) r.net = rules[i / 2].net, r.mask = rules[i / 2].mask;
        rules.push_back(r);
        // The prefix length is counted from the mask and not taken from bits, because a repeated
        // network has replaced the mask since bits was chosen.
        int len = __builtin_popcount(r.mask);
        char line[64];
        snprintf(line, sizeof(line), "%u.%u.%u.%u/%d %s\n", r.net >> 24, r.net >> 16 & 255,
                 r.net >> 8 & 255, r.net & 255, len, r.value.c_str());
        text += line;
    }
    WriteFile(name, text);
    DICT* dict = dict_open3("cidr", name.c_str(), O_RDONLY, 0);
    std::vector<uint32_t> probes;
    for (const Rule& r : rules) {
        probes.push_back(r.net);
        probes.push_back(r.net | ~r.mask);
        probes.push_back(r.net + 1);
        probes.push_back(r.net - 1);
    }
    for (int i = 0; i < 2000; ++i) probes.push_back(next());
    for (uint32_t a : probes) {
        // The expected answer comes from a plain scan that stops at the first matching rule. The
        // final rule has mask 0 and network 0 and matches any address, so a value is always
        // expected.
        const char* want = nullptr;
        for (const Rule& r : rules)
            if ((a & r.mask) == r.net) {
                want = r.value.c_str();
                break;
            }
        char key[32];
        snprintf(key, sizeof(key), "%u.%u.%u.%u", a >> 24, a >> 16 & 255, a >> 8 & 255, a & 255);
        const char* got = dict->lookup(dict, key);
        ASSERT_STREQ(want, got) << key;
    }
    dict->close(dict);
}

TEST(CidrTableDeathTest, OpenErrors) {
    // The path does not exist in either call, yet the read-write open complains about the access
    // mode, so the mode is checked before the file is opened.
    EXPECT_EXIT(dict_open3("cidr", "/nonexistent/x", O_RDWR, 0), testing::ExitedWithCode(1),
                regex_escape("cidr:/nonexistent/x map requires O_RDONLY access mode"));
    EXPECT_EXIT(dict_open3("cidr", "/nonexistent/x", O_RDONLY, 0), testing::ExitedWithCode(1),
                regex_escape("open /nonexistent/x: No such file or directory"));
}

// --- static, environ, unix --------------------------------------------------

TEST(StaticTable, AnswersItsNameForEveryKey) {
    DICT* dict = dict_open("static:OK", O_RDONLY, 0);
    // Set to a nonzero value first, so that the check below shows that the lookup itself clears
    // dict_errno.
    dict_errno = 1;
    EXPECT_STREQ("OK", dict->lookup(dict, "anything"));
    EXPECT_EQ(0, dict_errno);
    EXPECT_STREQ("OK", dict->lookup(dict, ""));
    dict->close(dict);
}

TEST(EnvironTable, LooksUpAndSetsVariables) {
    DICT* dict = dict_open("environ:env", O_RDWR, 0);
    // The variable is set after the table was opened, so the lookup has to read the current
    // environment and not a snapshot from the open. The update is checked in the other direction,
    // through getenv.
    setenv("DICT_TABLES_TEST", "here", 1);
    EXPECT_STREQ("here", dict->lookup(dict, "DICT_TABLES_TEST"));
    dict->update(dict, "DICT_TABLES_TEST", "changed");
    EXPECT_STREQ("changed", getenv("DICT_TABLES_TEST"));
    EXPECT_EQ(nullptr, dict->lookup(dict, "DICT_TABLES_TEST_ABSENT"));
    dict->close(dict);
}

TEST(EnvironTable, NothingWhenRealAndEffectiveIdsDiffer) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to switch the effective group";
    struct group* grp = getgrnam("nogroup");
    if (grp == nullptr) grp = getgrnam("daemon");
    ASSERT_NE(nullptr, grp);
    setenv("DICT_TABLES_TEST", "secret", 1);
    // The group is switched in a child so that the test process keeps its own ids. setegid changes
    // the effective group and leaves the real one, which creates the difference. Exit status 0
    // means the variable was hidden, 1 that it was returned, and 2 that the switch failed.
    pid_t pid = fork();
    if (pid == 0) {
        if (setegid(grp->gr_gid) < 0) _exit(2);
        DICT* dict = dict_open("environ:env", O_RDONLY, 0);
        _exit(dict->lookup(dict, "DICT_TABLES_TEST") == nullptr ? 0 : 1);
    }
    int status;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST(UnixTable, PasswdAndGroupEntries) {
    DICT* pw = dict_open("unix:passwd.byname", O_RDONLY, 0);
    const char* root = pw->lookup(pw, "root");
    ASSERT_NE(nullptr, root);
    std::string line(root);
    // A passwd line has seven fields and therefore six colons. The prefix checked next requires
    // "x" in the password field, followed by user and group id 0.
    EXPECT_EQ(6, std::count(line.begin(), line.end(), ':')) << line;
    EXPECT_EQ(0u, line.find("root:x:0:0:")) << line;
    EXPECT_EQ(nullptr, pw->lookup(pw, "no-such-user-here"));
    EXPECT_EQ(0, dict_errno);
    pw->close(pw);

    DICT* gr = dict_open("unix:group.byname", O_RDONLY, 0);
    const char* group = gr->lookup(gr, "root");
    ASSERT_NE(nullptr, group);
    EXPECT_EQ(0u, std::string(group).find("root:x:0:"));
    gr->close(gr);
}

TEST(UnixTableDeathTest, UnknownMapIsFatal) {
    EXPECT_EXIT(dict_open("unix:shadow", O_RDONLY, 0), testing::ExitedWithCode(1),
                "dict_unix_open: unknown map name: shadow");
}

// --- proxy client -------------------------------------------------------------

// A table server on private/proxymap below a temporary directory: answers
// "open" with status 0 and lookups from a fixed map; key "busy" answers 2.
// It runs in a child process: the attribute layer keeps its scratch buffers
// per process (services are single-threaded), so a server thread beside the
// client would share them.
struct ProxyServer {
    std::string sock_path;
    int listen_fd = -1;
    pid_t pid = -1;
    int delay_ms = 0;
    // Both counters change in the forked child, so the parent's copies stay 0. The test learns the
    // counts from the exit status that Wait returns.
    int opens = 0;
    int connections = 0;

    // Forks the server; its exit status is the number of opens it served
    // on one connection, or 100 plus the number of connections.
    void Start() {
        pid = fork();
        // This returns in the parent, and also when fork fails and pid is -1, which the caller has
        // to check for.
        if (pid != 0) return;
        // The kernel kills the server if the test process dies first; otherwise it could stay
        // blocked in accept with nobody left to say "bye".
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        Run(this);
        // One connection with one open gives status 1, while a client that connected twice gives
        // 102. _exit skips the exit handlers and destructors inherited from the test process,
        // among them the removal of the temporary directory.
        _exit(connections == 1 ? opens : 100 + connections);
    }

    // The server's exit status, or -1 when it did not exit normally.
    int Wait() {
        int status;
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    }

    static void Run(ProxyServer* self) {
        usleep(self->delay_ms * 1000);
        self->listen_fd = unix_listen(self->sock_path.c_str(), 5, 0);
        // Accepting until the client says "bye": a client that reconnected
        // is then counted (and the test fails) instead of waiting for ever
        // on a server that is gone.
        bool bye = false;
        while (!bye) {
            int fd = accept(self->listen_fd, nullptr, nullptr);
            if (fd < 0) {
                if (errno == EINTR) continue;
                return;
            }
            self->connections++;
            bye = Serve(self, fd);
        }
    }

    // One connection; true when the client said "bye".
    static bool Serve(ProxyServer* self, int fd) {
        bool bye = false;
        VSTREAM* stream = vstream_fdopen(fd, O_RDWR);
        VSTRING* request = vstring_alloc(10);
        VSTRING* table = vstring_alloc(10);
        VSTRING* key = vstring_alloc(10);
        unsigned flags;
        for (;;) {
            // The request name is read by itself, with MORE because further attributes follow,
            // since it decides which ones to expect. Any result other than 1, such as end of
            // input, ends this connection with bye still false, and Run goes back to accepting.
            if (attr_scan0(stream, ATTR_FLAG_MORE | ATTR_FLAG_STRICT, ATTR_TYPE_STR, MAIL_ATTR_REQ,
                           request, ATTR_TYPE_END) != 1)
                break;
            if (strcmp(vstring_str(request), PROXY_REQ_OPEN) == 0) {
                // The table name and flags are read to take them off the stream before the reply;
                // the answer does not depend on them. The reply carries the FIXED flag, which the
                // client test later looks for in its own handle.
                attr_scan0(stream, ATTR_FLAG_STRICT, ATTR_TYPE_STR, MAIL_ATTR_TABLE, table,
                           ATTR_TYPE_NUM, MAIL_ATTR_FLAGS, &flags, ATTR_TYPE_END);
                self->opens++;
                attr_print0(stream, 0, ATTR_TYPE_NUM, MAIL_ATTR_STATUS, 0u, ATTR_TYPE_NUM,
                            MAIL_ATTR_FLAGS, (unsigned)DICT_FLAG_FIXED, ATTR_TYPE_END);
            } else {
                attr_scan0(stream, ATTR_FLAG_STRICT, ATTR_TYPE_STR, MAIL_ATTR_TABLE, table,
                           ATTR_TYPE_NUM, MAIL_ATTR_FLAGS, &flags, ATTR_TYPE_STR, MAIL_ATTR_KEY,
                           key, ATTR_TYPE_END);
                std::string k = vstring_str(key);
                // "found" gives 0 and "busy" gives 2, and other keys, "bye" included, give 1. On
                // the client side 1 becomes a plain miss with dict_errno 0, and 2 a null result
                // with dict_errno 1.
                unsigned status = k == "found" ? 0 : k == "busy" ? 2 : 1;
                attr_print0(stream, 0, ATTR_TYPE_NUM, MAIL_ATTR_STATUS, status, ATTR_TYPE_STR,
                            MAIL_ATTR_VALUE, status == 0 ? "the value" : "", ATTR_TYPE_END);
                if (k == "bye") {
                    // Leaving the loop skips the flush at its end, so the reply to "bye" is sent
                    // here; the client is still waiting for it.
                    vstream_fflush(stream);
                    bye = true;
                    break;
                }
            }
            vstream_fflush(stream);
        }
        vstream_fclose(stream);
        vstring_free(request);
        vstring_free(table);
        vstring_free(key);
        return bye;
    }
};

TEST(ProxyTableDeathTest, OpenNeedsReadOnly) {
    EXPECT_EXIT(dict_proxy_open("hash:/x", O_RDWR, 0), testing::ExitedWithCode(1),
                regex_escape("hash:/x: proxy map open requires O_RDONLY access mode"));
}

// Without "private/proxymap" here the endpoint is under queue_directory,
// which a process has only once it has read its parameters.
TEST(ProxyTableDeathTest, OpenBeforeTheParametersAreReadPanics) {
    TempDir dir;
    // The statement runs in the death test's child, so neither the changed directory nor the
    // cleared var_queue_dir reaches later tests. If chdir failed, exit status 2 would not match
    // the expected SIGABRT. msg_only also requires that this line is the entire stderr output.
    EXPECT_EXIT(
        {
            if (chdir(dir.path().c_str()) != 0) exit(2);
            var_queue_dir = nullptr;
            dict_proxy_open("hash:/x", O_RDONLY, 0);
        },
        testing::KilledBySignal(SIGABRT),
        vorn_test::msg_only("dict_proxy_open: queue_directory is not set (the parameter set is "
                            "not read: call mail_params_init first)"));
}

TEST(ProxyTable, NoProxyFlagOpensTheTableDirectly) {
    DICT* dict = dict_proxy_open("static:direct", O_RDONLY, DICT_FLAG_NO_PROXY);
    // The type is that of the table named in the argument, not of a proxy, and the lookup works
    // although no server is running.
    EXPECT_STREQ("static", dict->type);
    EXPECT_STREQ("direct", dict->lookup(dict, "x"));
    dict->close(dict);
}

TEST(ProxyTable, LookupsThroughALateServer) {
    TempDir dir;
    ASSERT_EQ(0, mkdir(dir.file("private").c_str(), 0700));
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof(cwd)));
    // The client looks for "private/proxymap" relative to the current directory, so the test moves
    // there while the server gets an absolute path. The old directory is restored at the end,
    // because the change applies to the whole process and this one is about to be removed.
    ASSERT_EQ(0, chdir(dir.path().c_str()));

    var_ipc_timeout = 10;
    var_ipc_idle_limit = 60;
    var_ipc_ttl_limit = 600;
    mail_connect_retry_delay = 1;

    ProxyServer server;
    server.sock_path = dir.file("private/proxymap");
    server.delay_ms = 1500;  // not there yet when the client first connects
    // The endpoint must exist for the client to choose "private": make a
    // placeholder that refuses connections until the server replaces it.
    WriteFile(server.sock_path, "");
    server.Start();
    ASSERT_GT(server.pid, 0);

    // The capture starts after the server was forked, so the text checked below comes from the
    // client. It must exist before the open, since that is when the failed first connection is
    // logged.
    vorn_test::LogCapture log;
    DICT* dict = dict_proxy_open("hash:/etc/some-table", O_RDONLY, DICT_FLAG_LOCK);
    // FIXED comes from the server's reply to the open request and LOCK from the flags passed in by
    // the caller, so the handle combines both sources.
    EXPECT_TRUE(dict->flags & DICT_FLAG_FIXED);
    EXPECT_TRUE(dict->flags & DICT_FLAG_LOCK);
    EXPECT_NE(std::string::npos, log.text().find("connect #1 to subsystem private/proxymap"));

    EXPECT_STREQ("the value", dict->lookup(dict, "found"));
    EXPECT_EQ(0, dict_errno);
    EXPECT_EQ(nullptr, dict->lookup(dict, "missing"));
    EXPECT_EQ(0, dict_errno);
    EXPECT_EQ(nullptr, dict->lookup(dict, "busy"));
    EXPECT_EQ(1, dict_errno);
    EXPECT_EQ(nullptr, dict->lookup(dict, "bye"));  // the server ends after this one
    dict->close(dict);

    ASSERT_EQ(0, chdir(cwd));
    EXPECT_EQ(1, server.Wait());  // one connection, one open, ended after "bye"
}

}  // namespace
