// SPDX-License-Identifier: MIT
// The entry of each fuzz target made with vt480_fuzz_target(... FEED HEADER FUNCTION ...): every
// input goes to FUZZ_FEED, which says what broke; a finding prints it and aborts. The seed
// corpus of fuzz_NAME is tests/corpus/NAME/, replayed by an ordinary test through the same
// function.
//
// Built only with -DVT480_FUZZ=ON. With clang it is a libFuzzer target:
//   fuzz_NAME -max_total_time=600 NEW_CORPUS_DIR tests/corpus/NAME
// With another compiler it only replays the files, and the files of the folders, named on its
// command line.

#include FUZZ_FEED_HEADER

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string problem = FUZZ_FEED(data, size);
    if (!problem.empty()) {
        std::fprintf(stderr, "%s: %s\n", FUZZ_NAME, problem.c_str());
        std::abort();
    }
    return 0;
}

#ifdef FUZZ_STANDALONE

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

void replay(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> read{std::istreambuf_iterator<char>(in), {}};
    // A copy of exactly the file's size, so that a read past its end is caught.
    const std::vector<std::uint8_t> exact(read);
    LLVMFuzzerTestOneInput(exact.data(), exact.size());
}

} // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path path(argv[i]);
        if (!std::filesystem::is_directory(path)) {
            replay(path);
            continue;
        }
        for (const auto &entry : std::filesystem::directory_iterator(path)) {
            if (entry.is_regular_file())
                replay(entry.path());
        }
    }
    return 0;
}

#endif
