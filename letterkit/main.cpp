// letterkit entry point.
#include "letterkit/letterkit.h"
#include "programs/program_help.h"

namespace {

const char help_text[] =
    "usage: letterkit FILE.eml\n"
    "\n"
    "letterkit - loads a stored mail message and prints its subject, sender and\n"
    "plain-text (or HTML) body. Without an argument it prints a short usage.\n"
    "\n"
    "options:\n"
    "  --help           print this text and exit\n";

}  // namespace

int main(int argc, char** argv) {
    // This must run first: letterkit_main takes argv[1] as a path whatever it holds, so --help
    // would otherwise be loaded as a file name.
    vorn::program_help(argc, argv, help_text);
    return vorn::letterkit_main(argc, argv);
}
