// The server as run from the build tree.
#include "corvid_main.hpp"

int main(int argc, char** argv) { return corvid_main(argc, argv, /*installed_build=*/false); }
