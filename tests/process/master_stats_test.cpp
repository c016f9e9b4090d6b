// The master's counters and their renderings, on service records built by
// hand (the end-to-end suite drives them through the real master).

#include "process/master_stats.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <regex>
#include <string>

#include "common/log_capture.h"
#include "common/shell_run.h"
#include "common/temp_path.h"
#include "util/argv.h"
#include "util/binhash.h"

namespace vorn {
namespace {

// Feeds the master's counters with service and process events and checks the JSON, the OpenMetrics
// text and the log lines that result. The fixture plays the master's part: add_service links a
// record into master_head, while spawn and reap keep master_child_table and the totals in the
// service record in step with the statistics calls. Those lists are process-wide, so each case
// starts and ends with them empty. The vectors servs and procs own the records, also those that a
// case has already taken out of the lists.
class MasterStatsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        master_stats_reset_for_testing();
        master_head = nullptr;
        master_child_table = binhash_create(0);
    }
    void TearDown() override {
        master_head = nullptr;
        // No free function is passed, because the process records are deleted from procs below,
        // which also holds those that reap has removed from the table.
        binhash_free(master_child_table, nullptr);
        master_child_table = nullptr;
        for (MASTER_SERV* serv : servs) {
            argv_free(serv->args);
            delete serv;
        }
        for (MASTER_PROC* proc : procs) delete proc;
        master_stats_reset_for_testing();
    }
    MASTER_SERV* add_service(const char* name, int type, const char* command, int max_proc) {
        MASTER_SERV* serv = new MASTER_SERV();
        // The name is borrowed, not copied, and TearDown does not free it. Callers pass string
        // literals, which outlive the record.
        serv->name = const_cast<char*>(name);
        serv->type = type;
        serv->max_proc = max_proc;
        serv->throttle_delay = 60;
        serv->args = argv_alloc(2);
        argv_add(serv->args, command, (char*)nullptr);
        serv->next = master_head;
        master_head = serv;
        servs.push_back(serv);
        // Comes last, when name, type, arguments and list link are all in place.
        master_stats_service_new(serv);
        return serv;
    }
    MASTER_PROC* spawn(MASTER_SERV* serv, int pid) {
        MASTER_PROC* proc = new MASTER_PROC{pid, 1, serv, 0};
        // The key is the raw bytes of the pid, so reap must delete with the same bytes and the
        // same length.
        binhash_enter(master_child_table, reinterpret_cast<const char*>(&proc->pid),
                      sizeof(proc->pid), reinterpret_cast<char*>(proc));
        procs.push_back(proc);
        serv->total_proc++;
        serv->avail_proc++;
        master_stats_spawned(proc);
        return proc;
    }
    void reap(MASTER_PROC* proc, int status) {
        master_stats_reaped(proc, status);
        proc->serv->total_proc--;
        // A busy process no longer counts as available. Taking one off for it again would drive
        // the number below zero, so only an idle process lowers it.
        if (proc->avail) proc->serv->avail_proc--;
        binhash_delete(master_child_table, reinterpret_cast<const char*>(&proc->pid),
                       sizeof(proc->pid), nullptr);
    }
    std::vector<MASTER_SERV*> servs;
    std::vector<MASTER_PROC*> procs;
};

TEST_F(MasterStatsTest, CountersFollowTheProcessEvents) {
    MASTER_SERV* echo = add_service("127.0.0.1:10030", MASTER_SERV_INET, "echod", 4);
    MASTER_PROC* a = spawn(echo, 101);
    MASTER_PROC* b = spawn(echo, 102);
    // Process a is taken twice and b once, which gives the 2 and 1 in the process list and the 3
    // connections of the service.
    for (MASTER_PROC* proc : {a, a, b}) {
        proc->avail = 0;
        master_stats_taken(proc);
    }
    // The loop changes only the process records; the service total is set by hand to agree with
    // them.
    echo->avail_proc = 0;
    // Ages are whole seconds since the spawn, so any number will do.
    std::string json = master_stats_json(time(nullptr));
    EXPECT_TRUE(std::regex_search(
        json,
        std::regex("\"processes\":2,\"available\":0,\"throttled\":false,"
                   "\"throttled_until\":null,\"started\":2,\"reaped\":0,"
                   "\"abnormal_exits\":0,\"connections\":3,\"process_list\":\\["
                   "\\{\"pid\":101,\"state\":\"busy\",\"age\":[0-9]+,\"connections\":2\\},"
                   "\\{\"pid\":102,\"state\":\"busy\",\"age\":[0-9]+,\"connections\":1\\}\\]")))
        << json;

    // The status is the raw wait status: 0 is a normal exit and 9 a death by signal 9. Two are
    // reaped and one is abnormal, while the 3 connections outlive the processes that served them.
    reap(a, 0);
    reap(b, 9);  // killed by SIGKILL
    json = master_stats_json(time(nullptr));
    EXPECT_NE(json.find("\"processes\":0,\"available\":0,\"throttled\":false,"
                        "\"throttled_until\":null,\"started\":2,\"reaped\":2,"
                        "\"abnormal_exits\":1,\"connections\":3,\"process_list\":[]"),
              std::string::npos)
        << json;
    std::string metrics = master_stats_openmetrics(time(nullptr));
    const std::string labels =
        "{service=\"127.0.0.1:10030\",transport=\"inet\",command=\"echod\"} ";
    // The newline put before each sample ties the match to the start of a line.
    for (const std::string& sample : {"vorn_service_processes_reaped_total" + labels + "2\n",
                                      "vorn_service_abnormal_exits_total" + labels + "1\n",
                                      "vorn_service_connections_total" + labels + "3\n"})
        EXPECT_NE(metrics.find("\n" + sample), std::string::npos) << sample << metrics;
    // With both processes reaped no sample for a single process may remain.
    EXPECT_EQ(metrics.find("vorn_process_busy{"), std::string::npos) << metrics;
}

TEST_F(MasterStatsTest, ThrottlesAndReloadsAreLoggedWithServiceNames) {
    MASTER_SERV* keep = add_service("private/proxymap", MASTER_SERV_UNIX, "proxymap", 0);
    MASTER_SERV* gone = add_service("127.0.0.1:10031", MASTER_SERV_INET, "xpsd", 4);
    vorn_test::LogCapture log;
    // Taken before the throttle starts, so the deadline must lie between this time plus 60 and the
    // time after rendering plus 60, even if the clock ticks in between.
    time_t before = time(nullptr);
    keep->flags |= MASTER_SERV_THROTTLED;
    master_stats_throttled(keep);
    std::string json = master_stats_json(time(nullptr));
    size_t until = json.find("\"throttled\":true,\"throttled_until\":");
    ASSERT_NE(until, std::string::npos) << json;
    // 35 is the length of the text searched for above, so the conversion starts at the first digit
    // of the deadline.
    long deadline = strtol(json.c_str() + until + 35, nullptr, 10);
    EXPECT_GE(deadline, before + 60);
    EXPECT_LE(deadline, time(nullptr) + 60);
    keep->flags &= ~MASTER_SERV_THROTTLED;
    master_stats_unthrottled(keep);

    // The throttle that holds a service while it is stopped is not news.
    master_stats_stopping(gone);
    master_stats_throttled(gone);
    master_stats_unthrottled(gone);

    master_stats_reload_begin();
    // The service added last is the head, so this unlinks gone before its removal is reported.
    // TearDown still deletes it through servs.
    master_head = keep;
    keep->next = nullptr;
    master_stats_service_gone(gone);
    MASTER_SERV* added = add_service("127.0.0.1:10032", MASTER_SERV_INET, "xasd", 4);
    (void)added;
    // The summary line compares the service sets: keep and the new one make 2 services, and keep
    // is named under neither added nor removed.
    master_stats_reload_end();
    EXPECT_EQ(master_stats_generation(), 1);

    std::string text = log.text();
    EXPECT_EQ(log.count("service private/proxymap: throttled for 60 seconds"), 1) << text;
    EXPECT_EQ(log.count("service private/proxymap: throttle released"), 1) << text;
    EXPECT_EQ(log.count("127.0.0.1:10031: throttle"), 0) << text;
    EXPECT_EQ(log.count("reload 1: 2 services; added: inet:127.0.0.1:10032; removed: "
                        "inet:127.0.0.1:10031\n"),
              1)
        << text;
    EXPECT_NE(master_stats_json(time(nullptr)).find("\"generation\":1,\"last_reload\":"),
              std::string::npos);
}

// Service names and commands come from master.conf; whatever bytes they
// hold, the JSON stays valid and the label values stay on one line; a byte
// outside well-formed UTF-8 becomes U+FFFD, a well-formed sequence stays.
TEST_F(MasterStatsTest, OddNamesStayValidJsonAndOpenMetrics) {
    // The byte e9 opens a three-byte sequence, but c3 cannot continue it, so e9 alone is replaced.
    // The pair c3 a9 is well formed and stays as one character.
    add_service("a\"b\\c\nd\x01\xe9\xc3\xa9", MASTER_SERV_UNIX, "cmd\"x", 1);
    vorn_test::TempFile json(master_stats_json(time(nullptr)));
    ASSERT_NE(json.path()[0], 0);
    // A real JSON parser does the judging. ascii() keeps the output free of locale effects, and
    // standard error is merged so that a parse failure shows up in the comparison.
    vorn_test::ShellRun r = vorn_test::run_shell(
        std::string("/usr/bin/python3 -c 'import json,sys; s = json.load(open(sys.argv[1]))"
                    "[\"services\"][0]; print(ascii(s[\"name\"]), ascii(s[\"command\"]))' ") +
        json.path() + " 2>&1");
    EXPECT_EQ(r.out, "'a\"b\\\\c\\nd\\x01\\ufffd\\xe9' 'cmd\"x'\n");

    std::string metrics = master_stats_openmetrics(time(nullptr));
    // Label values escape only the quote, the backslash and the newline. The control byte 01
    // passes through as it is, unlike in JSON, where it must be escaped.
    EXPECT_NE(metrics.find("\nvorn_service_process_limit{service=\"a\\\"b\\\\c\\nd\x01"
                           "\xef\xbf\xbd\xc3\xa9\","
                           "transport=\"unix\",command=\"cmd\\\"x\"} 1\n"),
              std::string::npos)
        << metrics;
    EXPECT_EQ(metrics.compare(metrics.size() - 6, 6, "# EOF\n"), 0);
}

}  // namespace
}  // namespace vorn
