// Every byte of input the decoder object holds, in one place: the host's
// bytes as admitted (queued elements, or the host's own buffer viewed in
// place during a call), the bitstream the runtime is shown, what a stall
// carries over, what a refusal drops, the copy the AVC header parse reads,
// and the parameter sets kept for streams that start without their own.
//
// One budget bounds all of it (kBudget); the decode operation checks it after
// each admission and each retained leftover, and past it drops to the next
// sequence header. Admission is transactional: it builds the call's
// elements aside and commits them with operations that cannot fail, so an
// allocation failure leaves the ledger as it was. A call that held nothing
// before it (before start-up) can also be rolled back whole.
//
// State of one decoder object, used on the host's calling thread.
#pragma once

#include "nal_scan.h"

#include <mfxstructures.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <vector>

// Bytes the input ledger has copied in and moved within its elements since
// the process started, over every decoder object, for the benchmarks
// (bench/input_copies_bench.cpp). Relaxed counters: one add per copy.
struct InputCopyCounts {
    std::uint64_t copied;
    std::uint64_t moved;
};
InputCopyCounts InputCopies();

// One queued input: an owned byte array whose consumed head is dropped by
// advancing its start, so trimming after each picture moves nothing. An
// element that ends a stream (its bytes are the last before an end marker)
// says so; the decoder is drained when it is used up.
class PendingBytes {
public:
    PendingBytes(const mfxU8* first, const mfxU8* last) : bytes_(first, last), start_(0) {}

    mfxU8* data() { return bytes_.data() + start_; }
    const mfxU8* data() const { return bytes_.data() + start_; }
    std::size_t size() const { return bytes_.size() - start_; }
    bool empty() const { return size() == 0; }
    const mfxU8* begin() const { return data(); }
    const mfxU8* end() const { return bytes_.data() + bytes_.size(); }
    std::size_t capacity() const { return bytes_.capacity(); }
    void DropFront(std::size_t count) { start_ += count < size() ? count : size(); }
    void DropBack(std::size_t count) { bytes_.resize(bytes_.size() - (count < size() ? count : size())); }
    operator std::vector<mfxU8>() const { return std::vector<mfxU8>(begin(), end()); }
    // The other element's bytes after these (amortised: the array grows in
    // place); it ends a stream if the other one did.
    void Append(const PendingBytes& next);
    // Bytes put before these ones.
    void Prepend(const std::vector<mfxU8>& bytes);
    // The capacity that appending `count` bytes with ReserveBack would
    // take: doubled, so that many small appends cost amortised time.
    std::size_t CapacityFor(std::size_t count) const;
    // Room for `count` more bytes at the end; the only step of an append
    // that may throw, and it changes nothing when it does.
    void ReserveBack(std::size_t count) { bytes_.reserve(CapacityFor(count)); }
    // Bytes after these ones, for which ReserveBack made room: allocates
    // nothing.
    void AppendReserved(const mfxU8* first, const mfxU8* last) { bytes_.insert(bytes_.end(), first, last); }
    // A few bytes put back before these ones: in place of the consumed head
    // when it is long enough, otherwise the array grows (may throw).
    void PutBack(const mfxU8* bytes, std::size_t count);

    bool endsStream() const { return endsStream_; }
    void EndStream() { endsStream_ = true; }
    // Parameter sets from the store are in front of this stream already.
    bool setsInFront() const { return setsInFront_; }

private:
    std::vector<mfxU8> bytes_;
    std::size_t start_;  // bytes of bytes_ already consumed
    bool endsStream_ = false;
    bool setsInFront_ = false;
};

// The latest parameter set of each kind and id, as a decoder keeps them: a
// new one replaces the old one of its id, and each is stored once.
class ParameterSetStore {
public:
    explicit ParameterSetStore(bool hevc) : hevc_(hevc) {}

    // Takes the set (a NAL unit behind a four-byte start code) as the latest
    // of its id. Sets whose id cannot be read, or that would take the store
    // past kMaxBytes, are not kept. Moves only; never allocates.
    void Keep(std::vector<mfxU8>&& set);
    // The sets a stream needs whose first picture is the slice NAL unit
    // given (header byte first): VPS, SPS (and its extension), then every
    // PPS of that SPS. Empty when the slice's PPS or its SPS is unknown.
    std::vector<mfxU8> For(const mfxU8* slice, std::size_t length) const;
    std::size_t Bytes() const { return bytes_; }

    static constexpr std::size_t kMaxBytes = 256 * 1024;

private:
    static constexpr std::size_t kIds = 256;
    using Slots = std::array<std::vector<mfxU8>, kIds>;
    const Slots& Of(nal::SetKind kind) const { return slots_[static_cast<int>(kind)]; }
    static unsigned Refers(bool hevc, const std::vector<mfxU8>& set);

    bool hevc_;
    std::array<Slots, 4> slots_;  // by nal::SetKind
    std::size_t bytes_ = 0;
};

class InputLedger {
public:
    using Elements = std::list<PendingBytes>;

    // Everything the ledger holds stays within this many bytes, counted as
    // allocated (element arrays and their bookkeeping, parameter sets, the
    // header parse's copy). Parameter sets are a few hundred bytes and an
    // access unit rarely above one MiB: more waiting than this is not a
    // stream that a decoder can use.
    static constexpr std::size_t kBudget = 4u << 20;

    explicit InputLedger(bool hevc);
    ~InputLedger();
    InputLedger(const InputLedger&) = delete;
    InputLedger& operator=(const InputLedger&) = delete;

    // Scans the host's bytes for end markers and parameter sets and admits
    // them: copied behind the queued elements when anything is queued or
    // they hold a marker, otherwise viewed in place until the call ends. A
    // marker ends a stream only when there is one to end: queued bytes not
    // yet ended, bytes before it, or `streamOpen` (the decoder is running);
    // any other marker is taken and does nothing. Throws std::bad_alloc
    // with nothing changed.
    void Admit(const mfxU8* data, std::size_t length, bool streamOpen);
    // Before the Admit of a call that holds nothing yet: what Rollback goes
    // back to.
    void Checkpoint();
    // Forgets everything of the call since Checkpoint: elements, scan state,
    // parameter sets, stream count.
    void Rollback();
    // The call is over: the host's bytes are no longer viewed.
    void EndCall() { host_ = nullptr, hostLength_ = 0, viewingHost_ = false; }
    // The budget check of this call is done with.
    void ClearOverBudget() { overBudget_ = false; }

    // The bitstream views the front element, else the host's bytes in place
    // (from `offset`), else nothing.
    void View(mfxBitstream& bitstream, std::size_t offset = 0);
    bool Empty() const { return elements_.empty(); }
    bool FrontEndsStream() const { return !elements_.empty() && elements_.front().endsStream(); }
    // A used-up front element goes, and the next is viewed: true when there
    // is one. The host's bytes in place are used up with the call.
    bool Advance(mfxBitstream& bitstream);
    // Keeps exactly the bytes the bitstream has not consumed; the bitstream
    // views nothing afterwards. May throw std::bad_alloc (copying the host's
    // bytes), which loses only those.
    void Retain(mfxBitstream& bitstream);
    // The front element (used up) ends a stream: it goes, and the stream
    // count moves on.
    void DropEndedFront();
    // The runtime stopped at a sequence header (the front's first bytes)
    // after it had taken some of its start code: a runtime may absorb the
    // zeros of a start code before it knows what follows. The front gets its
    // four-byte start code back, so that the header search sees the header.
    // Only when what is left is the end of a start code (`00 01`, `01` or
    // nothing) and a sequence header's NAL header, and either the runtime
    // said that a header starts there (`headerSaid`: a new sequence) or the
    // bytes it took last end in the rest of that start code. True when a
    // start code was put back. May throw std::bad_alloc.
    bool RestoreStartCode(bool headerSaid);
    // The runtime took nothing of the viewed bytes and waits for more: true
    // when the next element was joined to them and is viewed; false when
    // they were retained for the next call.
    bool CarryStalled(mfxBitstream& bitstream);

    // For a header search: the current stream's queued bytes joined into the
    // front element, with the stored parameter sets put in front once when
    // it starts at a random-access picture without its own, and the bytes
    // before its first sequence header dropped (a stream that ends without
    // one goes whole). Then viewed, in place when nothing is queued. False
    // when nothing is left to search.
    bool PrepareHeaderSearch(mfxBitstream& bitstream);
    // Drops the oldest bytes up to the next sequence header at or after
    // `from` bytes into the front, or to the end of its stream; without
    // either, only the last 3 bytes stay (a start code may continue).
    // Returns the bytes dropped.
    std::size_t DropToNextSequenceHeader(std::size_t from);
    // Drops the oldest bytes until the ledger, with `room` more, is within
    // its budget again, ending at a sequence header (or the last 3 bytes).
    void DropOverBudget(std::size_t room = 0);
    // The ledger holds more than its budget, or had to drop bytes (or not
    // take them) to stay within it in this call.
    bool OverBudget() const;
    std::size_t HeldBytes() const;

    // The bytes the bitstream views, from its offset on.
    const mfxU8* Viewed(const mfxBitstream& bitstream) const { return bitstream.Data + bitstream.DataOffset; }
    // A buffer of at least `size` bytes for the header parse's copy, kept
    // from call to call up to kMaxKeptProbe; null when it cannot be had.
    mfxU8* Probe(std::size_t size);
    void EndProbe();

    const Elements& elements() const { return elements_; }
    Elements& elements() { return elements_; }

private:
    // A parameter set of a stream behind the front one, kept aside until
    // that stream starts; the latest of each kind and id per stream.
    struct PendingSet {
        std::uint64_t stream;  // the ordinal of the stream that sent it
        nal::SetKind kind;
        unsigned id;
        std::vector<mfxU8> bytes;
    };
    struct Saved {
        NalScanner scanner;
        std::size_t pendingSets;
        std::uint64_t admitted;
        std::uint64_t front;
    };
    static constexpr std::size_t kMaxKeptProbe = 64 * 1024;

    void StageSegments(const mfxU8* data, std::size_t length, bool streamOpen, Elements* staged);
    // Whether the call's bytes (no marker among them) can go at the end of
    // the back element instead of an element of their own: it is not the
    // viewed front, and its stream has not ended.
    bool CanGrowBack() const;
    void CommitAdmission(Elements* staged);
    void JoinCurrentStream();
    // Parameter sets of streams before the front's take effect.
    void ApplySetsBefore(std::uint64_t stream);
    bool PutSetsInFront(bool inPlace, std::size_t picture);
    // Where a header search keeps the bytes from, given where a starting
    // picture that got no parameter sets begins.
    std::size_t KeptFrom(const mfxU8* bytes, std::size_t length, std::size_t picture, bool ended) const;
    void StageSets(std::list<PendingSet>* sets);
    // What admitting the scanned call would add to the ledger.
    std::size_t AdmissionCost(std::size_t length, bool copies) const;
    // Drops the oldest bytes so that `needed` more fit; false when they
    // could not fit at all.
    bool MakeRoom(std::size_t needed);
    // Copies the host's unconsumed bytes, as many as the budget allows.
    void KeepHostBytes(const mfxU8* bytes, std::size_t length);
    void AddPendingSets(std::list<PendingSet>* staged);

    // The last bytes the runtime took, up to 3, in stream order and right
    // before the front's first byte; forgotten when bytes go otherwise.
    void NoteTaken(const mfxBitstream& bitstream);
    void ForgetTaken() { takenLength_ = 0; }
    bool TakenEndsWith(const mfxU8* bytes, std::size_t count) const;

    bool hevc_;
    Elements elements_;
    std::array<mfxU8, 3> taken_{};
    std::size_t takenLength_ = 0;
    mfxU32 viewFrom_ = 0;  // where the viewed bytes began
    const mfxU8* host_ = nullptr;  // the call's bytes, while viewed in place
    std::size_t hostLength_ = 0;
    bool viewingHost_ = false;
    NalScanner scanner_;
    Saved saved_;
    std::vector<NalScanner::Marker> markers_;  // reused by every admission
    std::vector<std::vector<mfxU8>> newSets_;
    std::list<PendingSet> pendingSets_;
    // The last stream's pending sets by kind and id: a slot holds one only
    // when it was written in the current generation, so that forgetting
    // them all is one increment, not a pass over every slot.
    static constexpr std::size_t kSetIds = 256;
    struct TailSlot {
        std::list<PendingSet>::iterator set;
        std::uint64_t generation = 0;
    };
    std::array<TailSlot, 4 * kSetIds> tail_;
    std::uint64_t tailStream_ = 0;
    std::uint64_t tailGeneration_ = 1;
    bool tailValid_ = false;
    bool overBudget_ = false;
    bool growBack_ = false;  // the last Admit's bytes go at the end of the back element
    ParameterSetStore store_;
    std::uint64_t admittedStreams_ = 0;  // streams ended by admitted markers
    std::uint64_t frontStream_ = 0;      // the ordinal of the stream at the front
    // How the last Admit's markers change what was already queued.
    std::size_t trimBack_ = 0;
    bool endBack_ = false;
    std::vector<std::size_t> endings_;  // sets before each marker that ended a stream
    mfxU8* probe_ = nullptr;
    std::size_t probeCapacity_ = 0;
};
