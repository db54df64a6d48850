// OSC message and bundle datagrams to Python values.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>

namespace quillmere {

// Nested decoding: blobs of messages at this depth or less are tried as OSC
// messages and bundles; a bundle deeper than kMaxBundleDepth is refused.
inline constexpr int32_t kMaxBlobDecodeDepth = 15;
inline constexpr int32_t kMaxBundleDepth = 16;

struct DecodedMessage {
    nanobind::str address;
    nanobind::list contents;
};

// Module functions.
nanobind::tuple decode_message(nanobind::bytes datagram);
nanobind::tuple decode_bundle(nanobind::bytes datagram);

// Decodes one message read in place from data[0, size).
DecodedMessage decode_osc_message(const uint8_t *data, uint64_t size, int32_t depth);

// Build quillmere.osc.OscBundle / OscMessage objects from the bytes of a blob
// or bundle element. They throw on every problem; the caller decides what a
// failure means.
nanobind::object decode_nested_bundle(const uint8_t *data, uint64_t size, int32_t depth);
nanobind::object decode_nested_message(const uint8_t *data, uint64_t size, int32_t depth);

} // namespace quillmere
