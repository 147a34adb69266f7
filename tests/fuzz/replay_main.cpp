// Runs a fuzz target once over every file of the folders (or the files)
// named on the command line, without libFuzzer, so that every build with
// tests replays the corpus. A finding aborts, which fails the run.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

std::vector<std::filesystem::path> inputs_named(char** names)
{
    std::vector<std::filesystem::path> inputs;
    for (; *names != nullptr; ++names) {
        const std::filesystem::path name(*names);
        if (!std::filesystem::is_directory(name)) {
            inputs.push_back(name);
            continue;
        }
        for (const auto& entry : std::filesystem::directory_iterator(name))
            if (entry.is_regular_file())
                inputs.push_back(entry.path());
    }
    return inputs;
}

} // namespace

int main(int, char** argv)
{
    const std::vector<std::filesystem::path> inputs = inputs_named(argv + 1);
    for (const std::filesystem::path& path : inputs) {
        std::ifstream file(path, std::ios::binary);
        if (!file) {
            std::cerr << "cannot read " << path.string() << std::endl;
            return 1;
        }
        const std::vector<char> bytes {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        std::cerr << path.string() << std::endl;
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }
    std::cerr << "replayed " << inputs.size() << " inputs" << std::endl;
    // An empty corpus would replay nothing and pass.
    return inputs.empty() ? 1 : 0;
}
