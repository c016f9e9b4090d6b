// Tests for the own address lists and mynetworks(): fixed interface lists
// injected in place of the machine's, plus one check on the real ones.

#include "config/own_inet_addr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/mail_params.h"
#include "common/forked_check.h"
#include "util/inet_addr_list.h"
#include "util/mymalloc.h"

using namespace vorn;

namespace {

// The interfaces the injected enumerator reports.
std::vector<std::pair<const char*, const char*>> fake_interfaces;

// Stands in for the interface enumerator: it appends to the caller's lists and returns the number
// of interfaces. The masks list may be null when only addresses are wanted. Each address and its
// mask are appended in the same step, so both have the same index.
int fake_local(INET_ADDR_LIST* addrs, INET_ADDR_LIST* masks) {
    for (const auto& ifc : fake_interfaces) {
        struct in_addr a, m;
        inet_pton(AF_INET, ifc.first, &a);
        inet_pton(AF_INET, ifc.second, &m);
        inet_addr_list_append(addrs, &a);
        if (masks) inet_addr_list_append(masks, &m);
    }
    return (int)fake_interfaces.size();
}

// The parameters own heap strings, so the old value is freed and the new one copied. Assigning a
// literal directly would make the next call free memory that was never allocated.
void set_param(char** var, const char* value) {
    if (*var) myfree(*var);
    *var = mystrdup(value);
}

class OwnInetAddrTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fake_interfaces = {{"127.0.0.1", "255.0.0.0"}, {"172.16.5.9", "255.255.255.0"}};
        own_inet_set_local_fn_for_testing(fake_local);
        // The address lists and the mynetworks() result are kept after first use. Without this
        // reset a test could see values computed from another test's interfaces or parameters.
        own_inet_reset_for_testing();
        set_param(&var_inet_interfaces, "all");
        set_param(&var_mynetworks_style, "subnet");
    }
    void TearDown() override {
        own_inet_reset_for_testing();
        // A null function brings back the machine's own enumerator.
        own_inet_set_local_fn_for_testing(nullptr);
    }
};

// inet_ntoa returns a static buffer that the next call overwrites. Copying it into a string lets
// an address and its mask be held at the same time.
std::string dotted(const struct in_addr& a) { return inet_ntoa(a); }

TEST_F(OwnInetAddrTest, MynetworksStyles) {
    struct {
        const char* style;
        const char* expect;
    } cases[] = {
        {"subnet", "127.0.0.0/8 172.16.5.0/24 "},
        {"class", "127.0.0.0/8 172.16.0.0/16 "},
        {"host", "127.0.0.1/32 172.16.5.9/32 "},
    };
    for (const auto& c : cases) {
        own_inet_reset_for_testing();
        set_param(&var_mynetworks_style, c.style);
        EXPECT_STREQ(mynetworks(), c.expect) << c.style;
    }
    // Computed once: a later style change does not show.
    set_param(&var_mynetworks_style, "subnet");
    EXPECT_STREQ(mynetworks(), "127.0.0.1/32 172.16.5.9/32 ");
}

TEST_F(OwnInetAddrTest, ClassStyleCoversEveryClass) {
    fake_interfaces = {{"10.1.2.3", "255.255.255.0"},
                       {"128.10.1.1", "255.255.0.0"},
                       {"192.0.2.77", "255.255.255.128"},
                       {"224.1.2.3", "255.255.255.255"}};
    set_param(&var_mynetworks_style, "class");
    EXPECT_STREQ(mynetworks(), "10.0.0.0/8 128.10.0.0/16 192.0.2.0/24 224.0.0.0/4 ");
    own_inet_reset_for_testing();
    set_param(&var_mynetworks_style, "subnet");
    EXPECT_STREQ(mynetworks(), "10.1.2.0/24 128.10.0.0/16 192.0.2.0/25 224.1.2.3/32 ");
}

TEST_F(OwnInetAddrTest, FatalStylesAndClasses) {
    struct {
        const char* style;
        const char* iface;
        const char* message;
    } cases[] = {
        {"subnet, host", "127.0.0.1",
         "bad mynetworks_style value: subnet, host; specify exactly one value"},
        {"network", "127.0.0.1", "unknown mynetworks mask style value \"network\" in \"network\""},
        {"class", "240.0.0.1", "mynetworks: bad address class: 240.0.0.1"},
    };
    for (const auto& c : cases) {
        auto r = vorn_test::run_in_child([&] {
            // These changes are made in the forked child, so they do not carry over to the next
            // case.
            fake_interfaces = {{c.iface, "255.255.255.0"}};
            set_param(&var_mynetworks_style, c.style);
            mynetworks();
        });
        EXPECT_TRUE(r.exited && r.status == 1) << c.style << ": " << r.output;
        EXPECT_NE(r.output.find(vorn_test::msg_line(c.message)), std::string::npos)
            << c.style << ": " << r.output;
    }
}

TEST_F(OwnInetAddrTest, NamedInterfacesTakeTheirMasks) {
    // The parameter gives addresses without masks, so each mask has to come from the interface
    // with the same address.
    set_param(&var_inet_interfaces, "172.16.5.9, 127.0.0.1 172.16.5.9");
    INET_ADDR_LIST* addrs = own_inet_addr_list();
    INET_ADDR_LIST* masks = own_inet_mask_list();
    // Duplicates removed, sorted by raw value; masks at the same index.
    ASSERT_EQ(addrs->used, 2);
    ASSERT_EQ(masks->used, 2);
    // The raw value is in network byte order, so how it sorts depends on the machine. The checks
    // therefore pair each address with its mask and accept either order.
    for (int i = 0; i < 2; i++) {
        std::string a = dotted(addrs->addrs[i]);
        std::string m = dotted(masks->addrs[i]);
        if (a == "127.0.0.1")
            EXPECT_EQ(m, "255.0.0.0");
        else
            EXPECT_EQ(a + " " + m, "172.16.5.9 255.255.255.0");
    }
    EXPECT_STREQ(mynetworks(), addrs->addrs[0].s_addr == htonl(0x7f000001)
                                   ? "127.0.0.0/8 172.16.5.0/24 "
                                   : "172.16.5.0/24 127.0.0.0/8 ");
}

// The .invalid domain is reserved and never resolves, which makes the lookup failure repeatable.
// With no interfaces at all, the error is about the missing interfaces even when an address is
// named.
TEST_F(OwnInetAddrTest, BadInterfaceNamesAreFatal) {
    struct {
        const char* interfaces;
        std::vector<std::pair<const char*, const char*>> local;
        const char* message;
    } cases[] = {
        {"192.0.2.200",
         {{"127.0.0.1", "255.0.0.0"}},
         "parameter inet_interfaces: no local interface found for 192.0.2.200"},
        {"no-such-host.invalid",
         {{"127.0.0.1", "255.0.0.0"}},
         "config variable inet_interfaces: host not found: no-such-host.invalid"},
        {"all", {}, "could not find any active network interfaces"},
        {"127.0.0.1", {}, "could not find any active network interfaces"},
    };
    for (const auto& c : cases) {
        auto r = vorn_test::run_in_child([&] {
            fake_interfaces = c.local;
            set_param(&var_inet_interfaces, c.interfaces);
            own_inet_addr_list();
        });
        EXPECT_TRUE(r.exited && r.status == 1) << c.interfaces << ": " << r.output;
        EXPECT_NE(r.output.find(vorn_test::msg_line(c.message)), std::string::npos)
            << c.interfaces << ": " << r.output;
    }
}

TEST_F(OwnInetAddrTest, RealInterfacesIncludeLoopback) {
    own_inet_set_local_fn_for_testing(nullptr);
    // Needed after the switch to the real enumerator, so that nothing computed earlier is reused.
    own_inet_reset_for_testing();
    std::string nets = mynetworks();
    // The added leading blank lets the search find the block in first place too, while still
    // requiring a whole entry and not the tail of another.
    EXPECT_NE((" " + nets).find(" 127.0.0.0/8 "), std::string::npos) << nets;
}

}  // namespace
