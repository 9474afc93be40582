#pragma once

// How the benchmark programs' own console reporters write. The library's
// --benchmark_color flag only reaches the reporter it makes itself, so a
// program that hands in its own decides here, the same way: colour on a
// terminal, none in a file or pipe, and the flag's word when one is given.

#include <unistd.h>

#include <cstring>
#include <string>

#include <benchmark/benchmark.h>

namespace zefbench {

// Reads argv before benchmark::Initialize, which removes the flags it knows.
inline benchmark::ConsoleReporter::OutputOptions ConsoleOutput(int argc, char** argv) {
    constexpr char kColorFlag[] = "--benchmark_color=";
    bool color = isatty(STDOUT_FILENO) != 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], kColorFlag, sizeof kColorFlag - 1) != 0) {
            continue;
        }
        const std::string value = argv[i] + sizeof kColorFlag - 1;
        if (value == "false" || value == "no" || value == "0") {
            color = false;
        } else if (value == "true" || value == "yes" || value == "1") {
            color = true;
        }
    }
    return color ? benchmark::ConsoleReporter::OO_ColorTabular
                 : benchmark::ConsoleReporter::OO_Tabular;
}

}  // namespace zefbench
