// The server as cmake --install puts it: its tw/, web/vendor/ and lib/ are found beside it.
#include "corvid_main.hpp"

int main(int argc, char** argv) { return corvid_main(argc, argv, /*installed_build=*/true); }
