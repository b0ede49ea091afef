// SPDX-License-Identifier: MIT
// fuzz_reply: the check of a reply's bytes (meterlink's replycheck), fed any bytes as the line's
// answer to each kind of request the tools make. The seed corpus is tests/corpus/reply/, which
// tst_replycheck replays as an ordinary test.
//
// Built only with -DVT480_FUZZ=ON. With clang it is a libFuzzer target:
//   fuzz_reply -max_total_time=600 NEW_CORPUS_DIR tests/corpus/reply
// With another compiler it only replays the files named on its command line.
// A finding prints what failed and aborts.

#include "replyfeed.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string problem = replyfeed::feed(data, size);
    if (!problem.empty()) {
        std::fprintf(stderr, "fuzz_reply: %s\n", problem.c_str());
        std::abort();
    }
    return 0;
}

#ifdef FUZZ_STANDALONE
int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        const std::vector<std::uint8_t> read{std::istreambuf_iterator<char>(in), {}};
        // A copy of exactly the file's size, so that a read past its end is caught.
        const std::vector<std::uint8_t> exact(read);
        LLVMFuzzerTestOneInput(exact.data(), exact.size());
    }
    return 0;
}
#endif
