// master: the supervisor of a service installation (see process/master.h).

#include "process/master.h"

int main(int argc, char** argv) { vorn::master_main(argc, argv); }
