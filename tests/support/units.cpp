/*
 * Finds Annex B start codes and groups the NAL units behind them into access units. NalStarts
 * gives the offsets; AccessUnits and FirstSlice classify each with NalType and IsSlice.
 */
#include "qstest/units.h"

namespace qstest {

std::vector<std::size_t> NalStarts(const std::vector<std::uint8_t>& s) {
    std::vector<std::size_t> starts;
    // The bound keeps a header byte at i + 3, so NalType can read it for every offset returned.
    for (std::size_t i = 0; i + 4 <= s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            // For 00 00 00 01 at offset 0 the match comes at i = 1 and 0 is stored.
            starts.push_back(i > 0 && s[i - 1] == 0 ? i - 1 : i);
            i += 2;
        }
    }
    return starts;
}

unsigned NalType(const std::vector<std::uint8_t>& s, std::size_t start, bool hevc) {
    const std::size_t header = s[start + 2] == 1 ? start + 3 : start + 4;
    return hevc ? (s[header] >> 1) & 0x3F : s[header] & 0x1F;
}

bool IsSlice(unsigned type, bool hevc) {
    return hevc ? type < 32 : (type == 1 || type == 5);
}

std::vector<Span> AccessUnits(const std::vector<std::uint8_t>& s, bool hevc) {
    std::vector<std::size_t> begins{0};
    bool previousSlice = false;
    for (std::size_t start : NalStarts(s)) {
        if (previousSlice && start != begins.back()) begins.push_back(start);
        previousSlice = IsSlice(NalType(s, start, hevc), hevc);
    }
    std::vector<Span> units;
    // begins already holds 0, so an empty stream would otherwise give one empty unit.
    if (s.empty()) return units;
    for (std::size_t k = 0; k < begins.size(); ++k) {
        const std::size_t end = k + 1 < begins.size() ? begins[k + 1] : s.size();
        units.emplace_back(begins[k], end - begins[k]);
    }
    return units;
}

std::size_t FirstSlice(const std::vector<std::uint8_t>& s, bool hevc) {
    for (std::size_t start : NalStarts(s)) {
        if (IsSlice(NalType(s, start, hevc), hevc)) return start;
    }
    return s.size();
}

}  // namespace qstest
