#include "input_ledger.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

namespace {

struct {
    std::atomic<std::uint64_t> copied{0};
    std::atomic<std::uint64_t> moved{0};
} inputCopyCounts;
#define QS_COUNT_INPUT(field, bytes) inputCopyCounts.field.fetch_add((bytes), std::memory_order_relaxed)

// The runtime reads the bitstream's bytes and never writes them.
mfxU8 noBytes[1];

// What a queued element costs besides its bytes: the list node and the
// element itself, rounded up for the allocator's own bookkeeping.
constexpr std::size_t kElementOverhead = 64 + sizeof(PendingBytes);
constexpr std::size_t kStartCodeBytes = 4;
// Bytes left behind when no sequence header follows: a start code may
// continue in the next input.
constexpr std::size_t kKeptTail = 3;
// More than any slice header needs up to its PPS id.
constexpr std::size_t kSliceHeaderBytes = 16;

// The first sequence header at or after `from`, with the zero byte of a
// four-byte start code when that lies at or after `from` too.
std::size_t SequenceHeaderAt(bool hevc, const mfxU8* data, std::size_t length, std::size_t from) {
    const std::size_t at = FindSequenceHeader(hevc, data, length, from);
    return at < length && at > from && data[at - 1] == 0 ? at - 1 : at;
}

}  // namespace

void PendingBytes::Append(const PendingBytes& next) {
    if (start_ != 0) {
        bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    bytes_.insert(bytes_.end(), next.begin(), next.end());
    QS_COUNT_INPUT(moved, next.size());
    endsStream_ = endsStream_ || next.endsStream_;
}

void PendingBytes::Prepend(const std::vector<mfxU8>& bytes) {
    std::vector<mfxU8> joined;
    joined.reserve(bytes.size() + size());
    joined.insert(joined.end(), bytes.begin(), bytes.end());
    joined.insert(joined.end(), begin(), end());
    bytes_.swap(joined);
    QS_COUNT_INPUT(moved, bytes_.size());
    start_ = 0;
    setsInFront_ = true;
}

std::size_t PendingBytes::CapacityFor(std::size_t count) const {
    const std::size_t needed = bytes_.size() + count;
    return needed <= bytes_.capacity() ? bytes_.capacity() : std::max(needed, 2 * bytes_.capacity());
}

void PendingBytes::PutBack(const mfxU8* bytes, std::size_t count) {
    if (start_ >= count) {
        start_ -= count;
        std::memcpy(bytes_.data() + start_, bytes, count);
    } else {
        bytes_.insert(bytes_.begin() + static_cast<std::ptrdiff_t>(start_), bytes, bytes + count);
        QS_COUNT_INPUT(moved, size());
    }
}

// ---------------------------------------------------------------------------
// Parameter sets by id.

unsigned ParameterSetStore::Refers(bool hevc, const std::vector<mfxU8>& set) {
    unsigned id = 0;
    unsigned refers = 0;
    if (set.size() <= kStartCodeBytes ||
        !nal::ParameterSetIds(hevc, set.data() + kStartCodeBytes, set.size() - kStartCodeBytes, &id, &refers)) {
        return kIds;
    }
    return refers;
}

void ParameterSetStore::Keep(std::vector<mfxU8>&& set) {
    if (set.size() <= kStartCodeBytes) {
        return;
    }
    const mfxU8* nalUnit = set.data() + kStartCodeBytes;
    const nal::SetKind kind = nal::ParameterSetKind(hevc_, NalType(hevc_, nalUnit[0]));
    unsigned id = 0;
    unsigned refers = 0;
    if (kind == nal::SetKind::None ||
        !nal::ParameterSetIds(hevc_, nalUnit, set.size() - kStartCodeBytes, &id, &refers)) {
        return;
    }
    std::vector<mfxU8>& slot = slots_[static_cast<int>(kind)][id];
    const std::size_t bytes = bytes_ - slot.capacity() + set.capacity();
    if (bytes > kMaxBytes) {
        return;
    }
    slot = std::move(set);
    bytes_ = bytes;
}

std::vector<mfxU8> ParameterSetStore::For(const mfxU8* slice, std::size_t length) const {
    std::vector<mfxU8> sets;
    unsigned ppsId = 0;
    if (!nal::SlicePpsId(hevc_, slice, length, &ppsId)) {
        return sets;
    }
    const unsigned spsId = Refers(hevc_, Of(nal::SetKind::Pps)[ppsId]);
    if (spsId >= kIds || Of(nal::SetKind::Sps)[spsId].empty()) {
        return sets;
    }
    const std::vector<mfxU8>& sps = Of(nal::SetKind::Sps)[spsId];
    if (hevc_) {
        const unsigned vpsId = Refers(hevc_, sps);
        if (vpsId < kIds) {
            const std::vector<mfxU8>& vps = Of(nal::SetKind::Vps)[vpsId];
            sets.insert(sets.end(), vps.begin(), vps.end());
        }
    }
    sets.insert(sets.end(), sps.begin(), sps.end());
    const std::vector<mfxU8>& extension = Of(nal::SetKind::SpsExtension)[spsId];
    sets.insert(sets.end(), extension.begin(), extension.end());
    for (const std::vector<mfxU8>& pps : Of(nal::SetKind::Pps)) {
        if (!pps.empty() && Refers(hevc_, pps) == spsId) {
            sets.insert(sets.end(), pps.begin(), pps.end());
        }
    }
    return sets;
}

// ---------------------------------------------------------------------------
// Admission.

InputLedger::InputLedger(bool hevc)
    : hevc_(hevc), scanner_(hevc), saved_{NalScanner(hevc), 0, 0, 0}, store_(hevc) {}

InputLedger::~InputLedger() {
    delete[] probe_;
}

void InputLedger::Admit(const mfxU8* data, std::size_t length, bool streamOpen) {
    EndCall();
    markers_.clear();
    newSets_.clear();
    endings_.clear();
    trimBack_ = 0;
    endBack_ = false;
    overBudget_ = false;
    growBack_ = false;
    NalScanner::Mark before = scanner_.Save();
    Elements staged;
    std::list<PendingSet> sets;
    try {
        scanner_.Scan(data, length, &markers_, &newSets_);
        const bool copies = !markers_.empty() || !elements_.empty();
        if ((copies || !newSets_.empty()) && !MakeRoom(AdmissionCost(length, copies))) {
            // Not even alone would the call's bytes fit: they are not taken.
            overBudget_ = true;
            return;
        }
        if (!markers_.empty()) {
            StageSegments(data, length, streamOpen, &staged);
        } else if (copies && length != 0 && CanGrowBack()) {
            // Pieces that wait behind the front join one element: the
            // ledger's bookkeeping stays proportional to the streams it
            // holds, not to the pieces they came in.
            elements_.back().ReserveBack(length);
            growBack_ = true;
        } else if (copies && length != 0) {
            staged.emplace_back(data, data + length);
        }
        StageSets(&sets);
    } catch (...) {
        // The call's bytes were never admitted: the scan forgets them too.
        scanner_.Restore(std::move(before));
        throw;
    }

    // Nothing below allocates.
    for (const PendingBytes& element : staged) {
        QS_COUNT_INPUT(copied, element.size());
    }
    if (growBack_) {
        elements_.back().AppendReserved(data, data + length);
        QS_COUNT_INPUT(copied, length);
    }
    CommitAdmission(&staged);
    if (!sets.empty()) {
        AddPendingSets(&sets);
    }
    admittedStreams_ += endings_.size();
    if (markers_.empty() && elements_.empty() && length != 0) {
        host_ = data;
        hostLength_ = length;
    }
}

bool InputLedger::CanGrowBack() const {
    return elements_.size() > 1 && !elements_.back().endsStream();
}

std::size_t InputLedger::AdmissionCost(std::size_t length, bool copies) const {
    std::size_t cost = copies ? length + (markers_.size() + 1) * kElementOverhead : 0;
    if (copies && markers_.empty() && CanGrowBack()) {
        // The back element's array may double instead.
        const PendingBytes& back = elements_.back();
        cost = std::max(cost, back.CapacityFor(length) - back.capacity());
    }
    for (const std::vector<mfxU8>& set : newSets_) {
        cost += set.capacity() + kElementOverhead;
    }
    return cost;
}

bool InputLedger::MakeRoom(std::size_t needed) {
    if (needed > kBudget) {
        DropOverBudget(0);
        overBudget_ = true;
        return false;
    }
    if (HeldBytes() + needed > kBudget) {
        DropOverBudget(needed);
        overBudget_ = true;
    }
    return true;
}

void InputLedger::StageSets(std::list<PendingSet>* sets) {
    for (std::size_t i = 0; i < newSets_.size(); ++i) {
        std::vector<mfxU8>& set = newSets_[i];
        unsigned id = 0;
        unsigned refers = 0;
        const mfxU8* nalUnit = set.data() + kStartCodeBytes;
        if (!nal::ParameterSetIds(hevc_, nalUnit, set.size() - kStartCodeBytes, &id, &refers)) {
            continue;
        }
        // A set belongs to the stream its place among the call's markers says.
        const auto stream = static_cast<std::uint64_t>(
            std::count_if(endings_.begin(), endings_.end(), [i](std::size_t before) { return before <= i; }));
        sets->push_back(PendingSet{admittedStreams_ + stream,
                                   nal::ParameterSetKind(hevc_, NalType(hevc_, nalUnit[0])), id, std::move(set)});
    }
}

void InputLedger::StageSegments(const mfxU8* data, std::size_t length, bool streamOpen, Elements* staged) {
    bool open = !elements_.empty() ? !elements_.back().endsStream() : streamOpen;
    std::size_t from = 0;
    for (const NalScanner::Marker& marker : markers_) {
        if (marker.continuation) {
            from = marker.end;
            continue;
        }
        // Zeros before a start code belong to no unit, and a decoder that
        // keeps them waiting for a following start code would wait forever.
        std::size_t cut = marker.start > 0 ? static_cast<std::size_t>(marker.start) : 0;
        while (cut > from && data[cut - 1] == 0) {
            --cut;
        }
        if (cut > from) {
            staged->emplace_back(data + from, data + cut);
            open = true;
        } else if (marker.start < 0 && staged->empty() && !elements_.empty() && !elements_.back().endsStream()) {
            trimBack_ = static_cast<std::size_t>(-marker.start);  // its start code began in queued bytes
        }
        if (open) {
            // With nothing queued the decoder has taken the whole stream: an
            // empty element marks the end.
            if (!staged->empty()) {
                staged->back().EndStream();
            } else if (!elements_.empty() && !elements_.back().endsStream()) {
                endBack_ = true;
            } else {
                staged->emplace_back(noBytes, noBytes);
                staged->back().EndStream();
            }
            endings_.push_back(marker.parameterSetsBefore);
            open = false;
        }
        from = marker.end;
    }
    if (length > from) {
        staged->emplace_back(data + from, data + length);
    }
}

void InputLedger::CommitAdmission(Elements* staged) {
    if (trimBack_ != 0 && !elements_.empty()) {
        ForgetTaken();
        PendingBytes& back = elements_.back();
        back.DropBack(trimBack_);
        while (!back.empty() && back.data()[back.size() - 1] == 0) {
            back.DropBack(1);
        }
    }
    if (endBack_) {
        elements_.back().EndStream();
    }
    elements_.splice(elements_.end(), *staged);
}

void InputLedger::AddPendingSets(std::list<PendingSet>* staged) {
    // Sets come in stream order: only the last stream's can be replaced, and
    // an index by kind and id finds them.
    while (!staged->empty()) {
        PendingSet& set = staged->front();
        if (!tailValid_ || set.stream != tailStream_) {
            ++tailGeneration_;
            tailStream_ = set.stream;
            tailValid_ = true;
        }
        TailSlot& same = tail_[static_cast<std::size_t>(set.kind) * kSetIds + set.id];
        if (same.generation == tailGeneration_) {
            same.set->bytes = std::move(set.bytes);
            staged->pop_front();
        } else {
            pendingSets_.splice(pendingSets_.end(), *staged, staged->begin());
            same = TailSlot{std::prev(pendingSets_.end()), tailGeneration_};
        }
    }
}

void InputLedger::Checkpoint() {
    saved_.scanner = scanner_;
    saved_.pendingSets = pendingSets_.size();
    saved_.admitted = admittedStreams_;
    saved_.front = frontStream_;
}

void InputLedger::Rollback() {
    std::swap(scanner_, saved_.scanner);
    elements_.clear();
    while (pendingSets_.size() > saved_.pendingSets) {
        pendingSets_.pop_back();
    }
    tailValid_ = false;
    admittedStreams_ = saved_.admitted;
    frontStream_ = saved_.front;
    ForgetTaken();
    EndCall();
}

// ---------------------------------------------------------------------------
// The runtime's view.

void InputLedger::NoteTaken(const mfxBitstream& bitstream) {
    const bool viewed = viewingHost_ ? bitstream.Data == host_
                                     : !elements_.empty() && bitstream.Data == elements_.front().data();
    if (!viewed || bitstream.Data == noBytes) {
        return;
    }
    const std::size_t to = std::min(bitstream.DataOffset, bitstream.MaxLength);
    for (std::size_t at = to >= viewFrom_ + 3 ? to - 3 : viewFrom_; at < to; ++at) {
        if (takenLength_ == taken_.size()) {
            taken_ = {taken_[1], taken_[2], 0};
            --takenLength_;
        }
        taken_[takenLength_++] = bitstream.Data[at];
    }
    viewFrom_ = static_cast<mfxU32>(std::max<std::size_t>(to, viewFrom_));
}

bool InputLedger::TakenEndsWith(const mfxU8* bytes, std::size_t count) const {
    return count <= takenLength_ && std::memcmp(taken_.data() + takenLength_ - count, bytes, count) == 0;
}

void InputLedger::View(mfxBitstream& bitstream, std::size_t offset) {
    std::memset(&bitstream, 0, sizeof bitstream);
    viewingHost_ = false;
    viewFrom_ = 0;
    if (!elements_.empty()) {
        PendingBytes& front = elements_.front();
        bitstream.Data = front.empty() ? noBytes : front.data();
        bitstream.DataLength = static_cast<mfxU32>(front.size());
        bitstream.MaxLength = bitstream.DataLength;
    } else if (host_ && hostLength_ > offset) {
        bitstream.Data = const_cast<mfxU8*>(host_);
        bitstream.DataOffset = static_cast<mfxU32>(offset);
        bitstream.DataLength = static_cast<mfxU32>(hostLength_ - offset);
        bitstream.MaxLength = static_cast<mfxU32>(hostLength_);
        viewingHost_ = true;
        viewFrom_ = bitstream.DataOffset;
    } else {
        bitstream.Data = noBytes;
    }
}

bool InputLedger::Advance(mfxBitstream& bitstream) {
    NoteTaken(bitstream);
    if (viewingHost_ || elements_.empty()) {
        host_ = nullptr;
        hostLength_ = 0;
        View(bitstream);
        return false;
    }
    elements_.pop_front();
    View(bitstream);
    return !elements_.empty();
}

void InputLedger::Retain(mfxBitstream& bitstream) {
    // What the decoder has not consumed runs from DataOffset to the end of
    // the viewed buffer.
    NoteTaken(bitstream);
    const mfxU32 offset = std::min(bitstream.DataOffset, bitstream.MaxLength);
    if (viewingHost_) {
        viewingHost_ = false;
        const mfxU8* rest = bitstream.Data + offset;
        const mfxU8* end = bitstream.Data + bitstream.MaxLength;
        host_ = nullptr;
        hostLength_ = 0;
        std::memset(&bitstream, 0, sizeof bitstream);
        bitstream.Data = noBytes;
        if (rest != end) {
            KeepHostBytes(rest, static_cast<std::size_t>(end - rest));
        }
        return;
    }
    if (!elements_.empty() && bitstream.Data == elements_.front().data() && bitstream.MaxLength != 0) {
        PendingBytes& front = elements_.front();
        if (bitstream.DataLength == 0 && !front.endsStream()) {
            elements_.pop_front();
        } else {
            // Used up or not, an element that ends a stream stays until the
            // end is acted on.
            front.DropFront(bitstream.DataLength == 0 ? front.size() : offset);
        }
    }
    // The bytes may move: the bitstream must not be read again.
    std::memset(&bitstream, 0, sizeof bitstream);
    bitstream.Data = noBytes;
}

void InputLedger::KeepHostBytes(const mfxU8* bytes, std::size_t length) {
    if (HeldBytes() + length + kElementOverhead > kBudget) {
        // Too many to keep: from the next sequence header after the stop
        // point, if that fits, else only the last bytes.
        overBudget_ = true;
        ForgetTaken();
        std::size_t at = SequenceHeaderAt(hevc_, bytes, length, 1);
        if (at == length || HeldBytes() + (length - at) + kElementOverhead > kBudget) {
            at = length > kKeptTail ? length - kKeptTail : 0;
        }
        bytes += at;
        length -= at;
    }
    elements_.emplace_back(bytes, bytes + length);
    QS_COUNT_INPUT(copied, length);
}

void InputLedger::DropEndedFront() {
    ForgetTaken();
    if (!elements_.empty()) {
        elements_.pop_front();
    }
    ++frontStream_;
}

bool InputLedger::RestoreStartCode(bool headerSaid) {
    static constexpr mfxU8 kStartCode[kStartCodeBytes] = {0x00, 0x00, 0x00, 0x01};
    if (elements_.empty()) {
        return false;
    }
    PendingBytes& front = elements_.front();
    const mfxU8* bytes = front.data();
    const std::size_t length = front.size();
    // The bytes of the start code still there.
    std::size_t left = 0;
    if (length >= 2 && bytes[0] == 0x00 && bytes[1] == 0x01) {
        left = 2;
    } else if (length >= 1 && bytes[0] == 0x01) {
        left = 1;
    }
    const std::size_t headerBytes = hevc_ ? 2 : 1;
    if (length < left + headerBytes) {
        return false;
    }
    const mfxU8 header = bytes[left];
    // The forbidden bit clear, a sequence header's type, and for HEVC a
    // temporal id that is not zero.
    if ((header & 0x80) != 0 || !IsSequenceHeaderNal(hevc_, NalType(hevc_, header)) ||
        (hevc_ && (bytes[left + 1] & 0x07) == 0)) {
        return false;
    }
    // Otherwise the bytes taken last hold the rest of a three-byte code.
    if (!headerSaid && !TakenEndsWith(kStartCode + 1, 3 - left)) {
        return false;
    }
    front.PutBack(kStartCode, kStartCodeBytes - left);
    ForgetTaken();
    return true;
}

bool InputLedger::CarryStalled(mfxBitstream& bitstream) {
    auto next = elements_.begin();
    if (viewingHost_ || elements_.empty() || ++next == elements_.end()) {
        Retain(bitstream);
        return false;
    }
    // The only place where bytes of two inputs are joined: the next
    // element's bytes go behind the few the decoder holds back.
    NoteTaken(bitstream);
    PendingBytes& front = elements_.front();
    front.DropFront(std::min(bitstream.DataOffset, bitstream.MaxLength));
    front.Append(*next);
    elements_.erase(next);
    View(bitstream);
    return true;
}

// ---------------------------------------------------------------------------
// Header search and drops.

void InputLedger::JoinCurrentStream() {
    PendingBytes& front = elements_.front();
    while (!front.endsStream() && elements_.size() > 1) {
        auto next = std::next(elements_.begin());
        front.Append(*next);
        elements_.erase(next);
    }
}

void InputLedger::ApplySetsBefore(std::uint64_t stream) {
    while (!pendingSets_.empty() && pendingSets_.front().stream < stream) {
        store_.Keep(std::move(pendingSets_.front().bytes));
        pendingSets_.pop_front();
        tailValid_ = false;
    }
}

bool InputLedger::PutSetsInFront(bool inPlace, std::size_t picture) {
    const mfxU8* bytes = inPlace ? host_ : elements_.front().data();
    const std::size_t length = inPlace ? hostLength_ : elements_.front().size();
    const std::vector<mfxU8> sets = store_.For(bytes + picture, length - picture);
    if (sets.empty()) {
        return false;
    }
    if (inPlace) {
        elements_.emplace_back(host_, host_ + hostLength_);
        host_ = nullptr;
        hostLength_ = 0;
    }
    elements_.front().Prepend(sets);
    return true;
}

std::size_t InputLedger::KeptFrom(const mfxU8* bytes, std::size_t length, std::size_t picture, bool ended) const {
    // A random-access picture whose slice header has not fully arrived may
    // still get the stored parameter sets: it waits from its start code.
    if (picture < length && length - picture < kSliceHeaderBytes && !ended) {
        const std::size_t code = picture >= 3 ? picture - 3 : 0;
        return code > 0 && bytes[code - 1] == 0 ? code - 1 : code;
    }
    const std::size_t at = SequenceHeaderAt(hevc_, bytes, length, 0);
    if (at < length || ended) {
        return at;
    }
    return length > kKeptTail ? length - kKeptTail : 0;
}

bool InputLedger::PrepareHeaderSearch(mfxBitstream& bitstream) {
    ForgetTaken();
    for (;;) {
        ApplySetsBefore(frontStream_);
        if (elements_.empty()) {
            if (!host_) {
                View(bitstream);
                return false;
            }
            const std::size_t picture = StartingPicture(hevc_, host_, hostLength_);
            if (picture < hostLength_ && PutSetsInFront(true, picture)) {
                continue;
            }
            View(bitstream, KeptFrom(host_, hostLength_, picture, false));
            return true;
        }
        JoinCurrentStream();
        PendingBytes& front = elements_.front();
        std::size_t picture = front.size();
        if (!front.setsInFront()) {
            picture = StartingPicture(hevc_, front.data(), front.size());
            if (picture < front.size() && PutSetsInFront(false, picture)) {
                picture = front.size();
            }
        }
        const std::size_t at = KeptFrom(front.data(), front.size(), picture, front.endsStream());
        if (at == front.size() && front.endsStream()) {
            // A whole stream without a header: nothing of it can be decoded.
            DropEndedFront();
            continue;
        }
        front.DropFront(at);
        View(bitstream);
        return true;
    }
}

std::size_t InputLedger::DropToNextSequenceHeader(std::size_t from) {
    ForgetTaken();
    std::size_t dropped = 0;
    while (!elements_.empty()) {
        PendingBytes& front = elements_.front();
        const std::size_t at = SequenceHeaderAt(hevc_, front.data(), front.size(), std::min(from, front.size()));
        if (at < front.size()) {
            front.DropFront(at);
            return dropped + at;
        }
        if (front.endsStream()) {
            // The next stream starts behind this one's end marker, which
            // stays for the header search to act on.
            dropped += front.size();
            front.DropFront(front.size());
            return dropped;
        }
        if (elements_.size() == 1) {
            const std::size_t keep = std::min(front.size(), kKeptTail);
            dropped += front.size() - keep;
            front.DropFront(front.size() - keep);
            return dropped;
        }
        dropped += front.size();
        elements_.pop_front();
        from = 0;
    }
    return dropped;
}

void InputLedger::DropOverBudget(std::size_t room) {
    // The oldest whole elements first, counted off one by one, then the
    // front to its next sequence header; dropped heads are freed, or the
    // count would not fall.
    ForgetTaken();
    std::size_t held = HeldBytes();
    while (held + room > kBudget && elements_.size() > 1) {
        held -= elements_.front().capacity() + kElementOverhead;
        if (elements_.front().endsStream()) {
            ++frontStream_;
        }
        elements_.pop_front();
    }
    if (held + room > kBudget && !elements_.empty()) {
        DropToNextSequenceHeader(1);
        PendingBytes& front = elements_.front();
        PendingBytes compact(front.begin(), front.end());
        if (front.endsStream()) {
            compact.EndStream();
        }
        front = std::move(compact);
    }
    if (HeldBytes() + room > kBudget) {
        // Sets of streams that no longer wait.
        pendingSets_.clear();
        tailValid_ = false;
    }
}

bool InputLedger::OverBudget() const {
    return overBudget_ || HeldBytes() > kBudget;
}

std::size_t InputLedger::HeldBytes() const {
    std::size_t bytes = store_.Bytes() + probeCapacity_;
    if (elements_.empty() && pendingSets_.empty()) {
        return bytes;
    }
    for (const PendingBytes& element : elements_) {
        bytes += element.capacity() + kElementOverhead;
    }
    for (const PendingSet& set : pendingSets_) {
        bytes += set.bytes.capacity() + kElementOverhead;
    }
    return bytes;
}

mfxU8* InputLedger::Probe(std::size_t size) {
    if (probeCapacity_ < size) {
        mfxU8* grown = new (std::nothrow) mfxU8[size];
        if (!grown) {
            return nullptr;
        }
        delete[] probe_;
        probe_ = grown;
        probeCapacity_ = size;
    }
    return probe_;
}

void InputLedger::EndProbe() {
    if (probeCapacity_ > kMaxKeptProbe) {
        delete[] probe_;
        probe_ = nullptr;
        probeCapacity_ = 0;
    }
}

InputCopyCounts InputCopies() {
    return {inputCopyCounts.copied.load(std::memory_order_relaxed), inputCopyCounts.moved.load(std::memory_order_relaxed)};
}
