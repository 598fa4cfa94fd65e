// The server's program, shared by the two executables: the one run from the build tree and the
// one cmake --install puts in place, which runs packaged (its folders are found beside it).
#pragma once

// Runs the server as `main` would and gives its exit status.
int corvid_main(int argc, char** argv, bool installed_build);
