// Host pieces of random sizes, the same sequence for the same seed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>

namespace qstest {

// Sizes drawn uniformly from [smallest, largest], each cut to what is left
// of the stream.
class RandomPieces {
public:
    RandomPieces(std::uint32_t seed, std::size_t smallest, std::size_t largest)
        : random_(seed), size_(smallest, largest) {}

    std::size_t Next(std::size_t remaining) { return std::min(remaining, size_(random_)); }

private:
    std::mt19937 random_;
    std::uniform_int_distribution<std::size_t> size_;
};

}  // namespace qstest
