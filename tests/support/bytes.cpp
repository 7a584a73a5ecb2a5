/*
 * Reads and writes whole files as raw bytes, joins byte strings, and pulls the checksums out of a
 * framemd5 listing.
 */
#include "qstest/bytes.h"

#include <fstream>
#include <iterator>

namespace qstest {

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Flushing first makes a failed write of buffered bytes show in the result.
    return static_cast<bool>(out.flush());
}

std::vector<std::string> ReadFrameMd5s(const std::string& path) {
    std::vector<std::string> md5s;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        // The last column, after ", " (the columns are padded with spaces).
        const std::size_t last = line.find_last_of(", ");
        // The search matches either character, so "0, 1,  ab12" is cut after its last space and
        // gives "ab12"; a line with neither is kept whole.
        md5s.push_back(line.substr(last == std::string::npos ? 0 : last + 1));
    }
    return md5s;
}

}  // namespace qstest
