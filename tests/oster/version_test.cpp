// Version texts and the seam rule: the public headers of the base library
// name no GMime, GLib or log4cxx header.
#include "oster/version.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace vorn {
namespace {

// Checks the version constants against the project line of the top CMakeLists.txt, and scans the
// headers directly inside oster for vendor includes. Both tests read whole files from the source
// tree through slurp, which gives an empty string for a file it cannot open.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(Version, ComesFromTheProjectVersion) {
    std::string top = slurp(std::string(VORN_SOURCE_DIR) + "/CMakeLists.txt");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(top, m, std::regex("project\\(vornserver VERSION ([0-9.]+)")));
    EXPECT_EQ(m[1].str(), var_server_version);
    std::string build = var_server_build_info;
    EXPECT_NE(std::string::npos, build.find(m[1].str()));
    EXPECT_TRUE(std::regex_search(
        build, std::regex("built [A-Z][a-z]{2} [ 0-9]{2} [0-9]{4} [0-9:]{8} with ")))
        << build;
    // Both travel as '|'-ended protocol fields.
    EXPECT_EQ(nullptr, strchr(var_server_version, '|'));
    EXPECT_EQ(nullptr, strchr(var_server_build_info, '|'));
}

TEST(PublicHeaders, ExposeNoVendorLibrary) {
    std::string dir = std::string(VORN_SOURCE_DIR) + "/oster";
    DIR* d = opendir(dir.c_str());
    ASSERT_NE(nullptr, d);
    // The closing [/.] ends the library name, so glib.h and gmime/gmime.h both match while a
    // longer name such as glibfoo.h does not.
    std::regex vendor("#\\s*include\\s*[<\"](gmime|glib|gobject|gio|log4cxx)[/.]");
    int headers = 0;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        // The length test must come first: for "." the expression size() - 2 would wrap around and
        // compare would throw.
        if (name.size() < 3 || name.compare(name.size() - 2, 2, ".h") != 0) continue;
        ++headers;
        EXPECT_FALSE(std::regex_search(slurp(dir + "/" + name), vendor)) << name;
    }
    closedir(d);
    // Keeps the test from passing on a directory where the loop found next to nothing to scan.
    EXPECT_GE(headers, 7);
}

}  // namespace
}  // namespace vorn
