// Preloaded into a program under test: its standard output is line-buffered from the start, so
// every line a library prints there is written at once, even when the program ends with _exit
// or its output is a pipe.
#include <cstdio>

namespace {

[[gnu::constructor]] void line_buffered_stdout() { std::setvbuf(stdout, nullptr, _IOLBF, 0); }

}  // namespace
