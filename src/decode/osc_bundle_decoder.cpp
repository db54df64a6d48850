/*
 * Splits a bundle datagram into its time tag, converted by timetag_to_seconds, and a list of each
 * element's bytes in datagram order; elements are copied, never decoded, so nested bundles stay
 * raw.
 */
#include "osc_bundle.h"
#include "osc_decoder.h"

namespace nb = nanobind;

namespace quillmere {

nb::tuple decode_bundle(nb::bytes datagram) {
    prepare_thread_for_exceptions();
    const auto *data = reinterpret_cast<const uint8_t *>(PyBytes_AS_STRING(datagram.ptr()));
    const auto size = static_cast<uint64_t>(PyBytes_GET_SIZE(datagram.ptr()));

    // A datagram without the bundle header raises OscDecodeError before any field is read.
    check_bundle_header(data, size);
    OscReader reader(data, size);
    nb::object timestamp = read_bundle_timestamp(reader);

    nb::list elements;
    for_each_bundle_element(reader, [&](const uint8_t *element, uint64_t n) {
        elements.append(nb::bytes(element, static_cast<size_t>(n)));
    });
    return nb::make_tuple(timestamp, elements);
}

} // namespace quillmere
