// Runs a fuzz target's entry point once on each file named on the command line, without libFuzzer.
// Linked with protocol_fuzzer.cpp it makes the kept seed corpus an ordinary regression test
// (tests/protocol): a seed that crashes or traps the target fails its test.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// Optional in a fuzz target, as with libFuzzer.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: " << argv[0] << " SEED...\n";
        return 2;
    }
    if (LLVMFuzzerInitialize != nullptr) {
        int initArgc = argc;
        char** initArgv = argv;
        LLVMFuzzerInitialize(&initArgc, &initArgv);
    }
    for (int i = 1; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        if (!in) {
            std::cerr << "cannot read " << argv[i] << "\n";
            return 1;
        }
        const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        // A copy of exactly the seed's size, as libFuzzer hands over its input, so that a
        // sanitizer build sees any read past the end.
        const std::unique_ptr<std::uint8_t[]> data(new std::uint8_t[bytes.size()]);
        std::copy(bytes.begin(), bytes.end(), data.get());
        std::cout << argv[i] << ": " << bytes.size() << " bytes" << std::endl;
        LLVMFuzzerTestOneInput(data.get(), bytes.size());
    }
    return 0;
}
