// memq-bench's command line: its usage, and the options read from it. Every
// mistake ends the process there, with one line that names it (status 2),
// before anything has run. Single-threaded.
#pragma once

#include "harness.h"

namespace bench {

// The options of this command line, every program it names checked to be
// one that can be started; --help prints the usage and exits with status 0.
options parse(int argc, char **argv);

}  // namespace bench
