// A module whose start calls exit(), as a broken plug-in's does: its
// constructor runs inside dlopen, which holds the dynamic loader's locks.
#include <cstdlib>

namespace {

struct ExitAtLoad {
    ExitAtLoad() { std::exit(9); }
};
ExitAtLoad g_exitAtLoad;

}  // namespace
