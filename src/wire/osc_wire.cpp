/*
 * Holds the out-of-line parts of the OSC wire helpers: compile-time checks of the size formulas,
 * heap growth for ByteBuffer, the blob size check, and the NTP-to-Unix time conversion.
 */
#include "osc_wire.h"

#include <cstdint>
#include <new>

namespace nb = nanobind;

namespace quillmere {

// A string always needs at least one zero byte, so 3 text bytes take 4 and 4 text bytes take 8.
static_assert(osc_string_size(0) == 4 && osc_string_size(3) == 4 && osc_string_size(4) == 8);
static_assert(osc_padded_size(0) == 0 && osc_padded_size(5) == 8 &&
              osc_padded_size(0xFFFFFFFF) == UINT64_C(0x100000000));
static_assert(osc_blob_size_fits(UINT64_C(0xFFFFFFFF)) && !osc_blob_size_fits(UINT64_C(0x100000000)));

void ByteBuffer::grow(size_t n) {
    if (n > SIZE_MAX - size_)
        throw std::bad_alloc();
    const size_t needed = size_ + n;
    // Capped at SIZE_MAX so doubling cannot wrap; e.g. size 200, capacity 256, n 300 gives needed
    // 500, doubled 512, capacity 512.
    const size_t doubled = capacity_ > SIZE_MAX / 2 ? SIZE_MAX : capacity_ * 2;
    const size_t capacity = needed > doubled ? needed : doubled;
    auto heap = std::make_unique_for_overwrite<uint8_t[]>(capacity);
    // Copies before heap_ is replaced, because data_ may point into the old heap block that the
    // move frees.
    std::memcpy(heap.get(), data_, size_);
    heap_ = std::move(heap);
    data_ = heap_.get();
    capacity_ = capacity;
}

void check_osc_blob_size(uint64_t n) {
    if (!osc_blob_size_fits(n))
        throw nb::value_error("OSC blob exceeds the 4 GB size limit");
}

nb::object timetag_to_seconds(uint64_t tag) {
    // Tag 1 is the reserved "immediately" value, so it yields None rather than a time.
    if (tag == kTimeTagImmediately)
        return nb::none();
    // Seconds from the NTP epoch (1900) to the Unix epoch (1970).
    constexpr double kNtpToUnixSeconds = -2208988800.0;
    // One rounding of the whole tag, then an exact scaling by 2^-32.
    const double seconds = static_cast<double>(tag) * 0x1p-32 + kNtpToUnixSeconds;
    return nb::float_(seconds);
}

} // namespace quillmere
