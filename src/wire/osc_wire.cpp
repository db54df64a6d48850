#include "osc_wire.h"

namespace nb = nanobind;

namespace quillmere {

static_assert(osc_string_size(0) == 4 && osc_string_size(3) == 4 && osc_string_size(4) == 8);
static_assert(osc_padded_size(0) == 0 && osc_padded_size(5) == 8 &&
              osc_padded_size(0xFFFFFFFF) == UINT64_C(0x100000000));
static_assert(osc_blob_size_fits(UINT64_C(0xFFFFFFFF)) && !osc_blob_size_fits(UINT64_C(0x100000000)));

void check_osc_blob_size(uint64_t n) {
    if (!osc_blob_size_fits(n))
        throw nb::value_error("OSC blob exceeds the 4 GB size limit");
}

nb::object timetag_to_seconds(uint64_t tag) {
    if (tag == kTimeTagImmediately)
        return nb::none();
    // Seconds from the NTP epoch (1900) to the Unix epoch (1970).
    constexpr double kNtpToUnixSeconds = -2208988800.0;
    // One rounding of the whole tag, then an exact scaling by 2^-32.
    const double seconds = static_cast<double>(tag) * 0x1p-32 + kNtpToUnixSeconds;
    return nb::float_(seconds);
}

} // namespace quillmere
