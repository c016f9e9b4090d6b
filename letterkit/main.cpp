// letterkit entry point.
#include "letterkit/letterkit.h"

int main(int argc, char** argv) { return vorn::letterkit_main(argc, argv); }
