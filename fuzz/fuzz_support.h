// Shared by the fuzz targets: a clean simulated machine per input, the
// record format of an input, and a failure that stops the fuzzer with the
// reason.
#pragma once

#include <orvane_quicksync_host.h>

#include "qstest/machine.h"

#include <qsemu/control.h>
#include <winsim/d3d_control.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" void __sanitizer_report_error_summary(const char* summary) __attribute__((weak));

namespace qsfuzz {

// A property the plug-in promises did not hold: print it and abort, so that
// libFuzzer keeps the input as a crash. The reason also goes where the
// sanitizers report, which stays open when a campaign discards the standard
// error stream (-close_fd_mask=2).
[[noreturn]] inline void Fail(const char* what, long long detail = 0) {
    char line[256];
    std::snprintf(line, sizeof line, "qsfuzz: %s (%lld)", what, detail);
    std::fprintf(stderr, "%s\n", line);
    if (__sanitizer_report_error_summary) __sanitizer_report_error_summary(line);
    std::abort();
}
inline void Check(bool ok, const char* what, long long detail = 0) {
    if (!ok) Fail(what, detail);
}

// Byte 0 of every input of the decoder target.
enum ConfigBits : std::uint8_t {
    kConfigHevc = 0x01,
    kConfigCopyOut = 0x02,
    kConfigD3D11 = 0x04,     // hide the adapter from Direct3D 9
    kConfigAbsorbAll = 0x08, // the runtime absorbs trailing start-code bytes too
    kConfigReleaseHalf = 0x10, // release every other kept buffer before Destroy
    kConfigChunked = 0x20,   // byte 1 is a piece size: each record is sent in pieces of it
};

// The simulated machine for one input: one Intel adapter, listed by
// Direct3D 9 unless the Direct3D 11 path is wanted; the runtime decodes on
// one thread and does its deferred work on the caller's thread, so that an
// input starts no thread (reproducible coverage, and microseconds instead
// of a thread start per session). The adapter has 4 MiB: the seeds' pools
// need well under one, and a header that claims a large picture fails its
// pool after a few surfaces, before the decoder writes into them. A start
// that fails so is tried again on every call, and each try makes and
// releases what fits: the smaller the adapter, the less each try costs.
inline void ResetMachine(bool d3d11, bool absorbAll) {
    qstest::ResetMachine(d3d11 ? qstest::Adapter::D3D11Only : qstest::Adapter::BothApis);
    winsim::SetVideoMemoryBytes(std::uint64_t{4} << 20);
    qsemu::SetDecoderThreads(1);
    qsemu::SetAbsorbEverything(absorbAll);
    qsemu::SetSynchronousWork(true);
}

// After an input's checks: the records of the platform and the runtime go
// too, so that an input frees what it allocated. libFuzzer takes an input
// with more allocations than frees for a leak and runs a full leak scan
// after it, which would cost more than the input itself.
inline void ForgetMachine() {
    qstest::ForgetMachine();
}

// After Destroy and the last release: nothing of the platform or the
// runtime is left.
inline void CheckNothingLeft() {
    Check(winsim::LiveObjects() == 0, "live platform objects after Destroy", winsim::LiveObjects());
    Check(qsemu::LiveSessions() == 0, "open sessions after Destroy", qsemu::LiveSessions());
    Check(qsemu::HeldSurfaces() == 0, "surfaces still locked by the runtime after Destroy",
          qsemu::HeldSurfaces());
    Check(winsim::LiveAlignedBlocks() == 0, "aligned blocks left after the last release",
          winsim::LiveAlignedBlocks());
}

// The input after its first bytes: records of [op][length, 16-bit little
// endian][length bytes]. A record cut short by the end of the input takes
// what is left.
struct Record {
    std::uint8_t op = 0;
    const std::uint8_t* data = nullptr;
    std::uint32_t length = 0;
};
// The op and length of the record at *at (before the end of the input),
// leaving *at after them; a length cut off by the end reads as 0.
struct RecordHeader {
    std::uint8_t op;
    std::size_t length;
};
inline RecordHeader ReadRecordHeader(const std::uint8_t* data, std::size_t size, std::size_t* at) {
    RecordHeader header{data[(*at)++], 0};
    if (*at + 2 <= size) {
        header.length = data[*at] | (static_cast<std::size_t>(data[*at + 1]) << 8);
        *at += 2;
    } else {
        *at = size;
    }
    return header;
}

inline std::vector<Record> SplitRecords(const std::uint8_t* data, std::size_t size) {
    std::vector<Record> records;
    std::size_t i = 0;
    while (i < size) {
        const RecordHeader header = ReadRecordHeader(data, size, &i);
        Record r;
        r.op = header.op;
        r.data = data + i;
        r.length = static_cast<std::uint32_t>(std::min(header.length, size - i));
        i += r.length;
        records.push_back(r);
    }
    return records;
}

inline void AppendRecord(std::vector<std::uint8_t>* out, std::uint8_t op, const std::uint8_t* data,
                         std::size_t length) {
    out->push_back(op);
    out->push_back(static_cast<std::uint8_t>(length & 0xFF));
    out->push_back(static_cast<std::uint8_t>(length >> 8));
    out->insert(out->end(), data, data + length);
}

// FNV-1a over the visible picture, eight bytes a step, rows at the frame's
// pitch: reads every byte the host may read, so AddressSanitizer sees a
// picture that is too small, and a changed byte changes the sum.
// Not steered by coverage: its loop says nothing about the plug-in and,
// instrumented, cost more than the decoding.
#if defined(__clang__)
__attribute__((no_sanitize("coverage")))
#endif
inline std::uint64_t PictureSum(const OutputFrame& frame) {
    constexpr std::uint64_t kPrime = 1099511628211ull;
    std::uint64_t h = 1469598103934665603ull;
    const std::uint8_t* planes[2] = {frame.plane0, frame.plane1};
    const std::uint32_t rows[2] = {frame.height, frame.height / 2};
    for (int p = 0; p < 2; ++p) {
        for (std::uint32_t r = 0; r < rows[p]; ++r) {
            const std::uint8_t* row = planes[p] + static_cast<std::ptrdiff_t>(r) * frame.pitch0;
            std::uint32_t x = 0;
            for (; x + 8 <= frame.width; x += 8) {
                std::uint64_t word;
                std::memcpy(&word, row + x, sizeof word);
                h = (h ^ word) * kPrime;
            }
            for (; x < frame.width; ++x) h = (h ^ row[x]) * kPrime;
        }
    }
    return h;
}

}  // namespace qsfuzz
