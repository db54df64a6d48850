// Bundle framing shared by decode_bundle and the nested bundle decoder.
#pragma once

#include "../wire/osc_reader.h"
#include "../wire/osc_wire.h"

namespace quillmere {

inline void check_bundle_header(const uint8_t *data, uint64_t size) {
    if (!starts_with_bundle_header(data, size))
        throw OscDecodeError("datagram is not a bundle");
}

// Reads the time tag after the header; leaves the reader at the first element.
inline nanobind::object read_bundle_timestamp(OscReader &reader) {
    reader.take(kBundleHeaderSize, "datagram is not a bundle");
    return timetag_to_seconds(reader.read_u64("truncated bundle timestamp"));
}

// Calls on_element(data, size) for each element in datagram order. Elements
// follow each other directly; a size need not be a multiple of 4.
template <typename OnElement>
void for_each_bundle_element(OscReader &reader, OnElement &&on_element) {
    while (!reader.at_end()) {
        const uint32_t size = reader.read_u32("truncated bundle element size");
        const uint8_t *element = reader.take(size, "truncated bundle element");
        on_element(element, uint64_t{size});
    }
}

} // namespace quillmere
