// proxymap under the real master: the attribute protocol spoken by hand.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "config/dict.h"
#include "config/dict_proxy.h"
#include "config/mail_conf_file.h"
#include "master_helper.h"

namespace vorn_e2e {
namespace {

using Attrs = std::vector<std::pair<std::string, std::string>>;

// One request: name NUL value NUL ... NUL.
std::string encode(const Attrs& attrs) {
    std::string out;
    for (const auto& a : attrs) {
        out += a.first;
        out += '\0';
        out += a.second;
        out += '\0';
    }
    out += '\0';
    return out;
}

// Reads one reply and splits it into attributes.
Attrs exchange(int fd, const Attrs& request) {
    send_all(fd, encode(request));
    Attrs out;
    std::string got;
    // A reply ends with an empty name: two NULs in a row at a name position.
    for (int round = 0; round < 50; round++) {
        got += read_until(fd, std::string("\0", 1), 200);
        std::vector<std::string> words;
        size_t start = 0;
        bool complete = false;
        for (size_t pos; (pos = got.find('\0', start)) != std::string::npos; start = pos + 1) {
            std::string word = got.substr(start, pos - start);
            if (words.size() % 2 == 0 && word.empty()) {
                complete = true;
                break;
            }
            words.push_back(word);
        }
        if (complete) {
            for (size_t n = 0; n + 1 < words.size(); n += 2)
                out.emplace_back(words[n], words[n + 1]);
            return out;
        }
    }
    return out;
}

class ProxymapTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!is_root()) GTEST_SKIP() << "the master needs root to switch to the mail owner";
        inst.set_main_conf("proxymap_tables = static:found, static:other\n");
        inst.set_master_conf("proxymap unix - - n - - proxymap\n");
        ASSERT_TRUE(inst.start()) << inst.log();
    }
    Installation inst;
};

TEST_F(ProxymapTest, AnswersOnlyForApprovedTables) {
    int fd = connect_unix(inst.dir + "/private/proxymap");
    ASSERT_GE(fd, 0);

    Attrs open_ok = exchange(fd, {{"request", "open"}, {"table", "static:found"}, {"flags", "0"}});
    ASSERT_EQ(open_ok.size(), 2u) << inst.log();
    EXPECT_EQ(open_ok[0], (std::pair<std::string, std::string>("status", "0")));
    EXPECT_EQ(open_ok[1].first, "flags");

    EXPECT_EQ(
        exchange(
            fd, {{"request", "lookup"}, {"table", "static:found"}, {"flags", "0"}, {"key", "any"}}),
        (Attrs{{"status", "0"}, {"value", "found"}}));
    // Not listed in proxymap_tables: refused, and never opened.
    EXPECT_EQ(exchange(fd, {{"request", "open"}, {"table", "unix:passwd.byname"}, {"flags", "0"}}),
              (Attrs{{"status", "4"}, {"flags", "0"}}));
    EXPECT_EQ(exchange(fd, {{"request", "lookup"},
                            {"table", "unix:passwd.byname"},
                            {"flags", "0"},
                            {"key", "root"}}),
              (Attrs{{"status", "4"}, {"value", ""}}));
    // Malformed and unknown requests are bad requests; the session goes on.
    EXPECT_EQ(exchange(fd, {{"request", "lookup"}, {"table", "static:found"}}),
              (Attrs{{"status", "3"}, {"value", ""}}));
    EXPECT_EQ(exchange(fd, {{"request", "frobnicate"}, {"x", "y"}}), (Attrs{{"status", "3"}}));
    EXPECT_EQ(
        exchange(fd,
                 {{"request", "lookup"}, {"table", "static:other"}, {"flags", "0"}, {"key", "k"}}),
        (Attrs{{"status", "0"}, {"value", "other"}}));
    close(fd);
    EXPECT_NE(inst.count_in_log("request for unapproved table: \"unix:passwd.byname\""), 0)
        << inst.log();
}

// The library's own proxy client against the server.
TEST_F(ProxymapTest, ProxyClientLooksUpThroughTheServer) {
    // The client runs in the death-test child: its working directory and
    // environment must not outlive the test in the suite's own process.
    auto enter_installation = [this] {
        setenv("MAIL_CONFIG", inst.dir.c_str(), 1);
        setenv("VORN_MSG_EXIT_DELAY", "0", 1);
        if (chdir(inst.dir.c_str()) < 0) _exit(127);
    };
    EXPECT_EXIT(
        {
            enter_installation();
            vorn::mail_conf_read();
            vorn::DICT* dict = vorn::dict_proxy_open("static:found", O_RDONLY, 0);
            const char* value = dict->lookup(dict, "some key");
            fprintf(stderr, "value=%s\n", value ? value : "(null)");
            exit(value != nullptr && strcmp(value, "found") == 0 ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "value=found");
    // A table the server does not serve ends the client.
    EXPECT_EXIT(
        {
            enter_installation();
            vorn::mail_conf_read();
            vorn::dict_proxy_open("unix:passwd.byname", O_RDONLY, 0);
            exit(0);
        },
        ::testing::ExitedWithCode(1),
        "proxymap service is not configured for table \"unix:passwd.byname\"");
}

}  // namespace
}  // namespace vorn_e2e
