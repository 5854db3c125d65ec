#pragma once

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

namespace zolvik::bench {

//! What the desktop benchmarks take from their command line: "--seconds N" and "--program PATH".
struct BenchArguments {
    std::chrono::seconds length;
    std::string program;
};

inline BenchArguments read_bench_arguments(int argc, char** argv, long default_seconds) {
    BenchArguments args{std::chrono::seconds(default_seconds), {}};
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0) args.length = std::chrono::seconds(std::atol(argv[i + 1]));
        if (std::strcmp(argv[i], "--program") == 0) args.program = argv[i + 1];
    }
    return args;
}

}  // namespace zolvik::bench
