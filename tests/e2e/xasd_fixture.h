// Test fixture of the xasd end-to-end suites: an installation whose master
// runs xasd on a loopback port with the form application loaded, and a
// command runner with a time limit. Every process is stopped by the
// installation's destructor.
#ifndef VORN_TESTS_E2E_XASD_FIXTURE_H
#define VORN_TESTS_E2E_XASD_FIXTURE_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "common/shell_run.h"
#include "master_helper.h"

namespace vorn_e2e {

struct Outcome {
    int status;
    std::string out;
};

// A command line limited to 30 seconds: its exit status and stdout.
inline Outcome run_cmd(const std::string& cmd) {
    vorn_test::ShellRun run = vorn_test::run_shell("timeout 30 " + cmd);
    return {run.exit_status(), run.out};
}

class XasdFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!is_root()) GTEST_SKIP() << "the master needs root to switch to the mail owner";
        symlink((std::string(VORN_BIN_DIR) + "/xasd").c_str(), (inst.bin + "/xasd").c_str());
        port = free_port();
    }
    // Starts the master with xasd (extra appended to main.cf); false when
    // it did not start.
    bool start(const std::string& extra, const std::string& modules, const std::string& mappings) {
        inst.set_main_conf(
            "xasd_client_restrictions = permit_mynetworks, reject\n"
            "xasd_servlet_modules = " +
            modules + "\nxasd_servlet_mappings = " + mappings + "\nchat_timeout = 10s\n" + extra);
        inst.set_master_conf("127.0.0.1:" + std::to_string(port) +
                             " inet n - n - 2 xasd -n xasd\n");
        return inst.start();
    }
    static std::string formapp() { return std::string(VORN_BINARY_DIR) + "/lib/formapp.so"; }
    Installation inst;
    int port = 0;
};

}  // namespace vorn_e2e

#endif
