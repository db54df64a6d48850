// OSC 1.0 byte layouts: big-endian numbers, zero-padded strings and blobs,
// the bundle header and the NTP time tag. Writers append to a ByteBuffer and
// never rewrite what is already there; readers take raw pointers that the
// caller has already bounds-checked (see osc_reader.h).
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace quillmere {

using ByteBuffer = std::vector<uint8_t>;

// "#bundle" and its terminating zero byte open every bundle.
inline constexpr uint8_t kBundleHeader[8] = {'#', 'b', 'u', 'n', 'd', 'l', 'e', 0};
inline constexpr uint64_t kBundleHeaderSize = 8;
// Header plus the 64-bit time tag.
inline constexpr uint64_t kBundlePrefixSize = 16;
// The time tag that means "immediately".
inline constexpr uint64_t kTimeTagImmediately = 1;

// Bytes an OSC string of n text bytes occupies: the text, then 1 to 4 zero bytes.
constexpr uint64_t osc_string_size(uint64_t n) { return (n & ~uint64_t{3}) + 4; }

// Bytes a blob's data occupies once zero-filled to a multiple of 4. Computed in
// 64 bits so that sizes near 2^32 cannot wrap.
constexpr uint64_t osc_padded_size(uint64_t n) { return (n + 3) & ~uint64_t{3}; }

// A blob's size field is an unsigned 32-bit number.
constexpr bool osc_blob_size_fits(uint64_t n) { return n <= UINT64_C(0xFFFFFFFF); }

// Fails with ValueError "OSC blob exceeds the 4 GB size limit" when n does not
// fit the blob's 32-bit size field.
void check_osc_blob_size(uint64_t n);

inline void append_be32(ByteBuffer &buffer, uint32_t value) {
    const uint8_t bytes[4] = {
        static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
        static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    buffer.insert(buffer.end(), bytes, bytes + 4);
}

// Appends the text (all of it, zero bytes included) and its zero fill.
inline void append_osc_string(ByteBuffer &buffer, std::string_view text) {
    const auto *data = reinterpret_cast<const uint8_t *>(text.data());
    buffer.insert(buffer.end(), data, data + text.size());
    buffer.resize(buffer.size() + (osc_string_size(text.size()) - text.size()), 0);
}

// Appends size field, data and zero fill; nothing at all if n is too large.
inline void append_osc_blob(ByteBuffer &buffer, const uint8_t *data, uint64_t n) {
    check_osc_blob_size(n);
    append_be32(buffer, static_cast<uint32_t>(n));
    buffer.insert(buffer.end(), data, data + n);
    buffer.resize(buffer.size() + (osc_padded_size(n) - n), 0);
}

inline uint32_t load_be32(const uint8_t *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) |
           uint32_t{p[3]};
}

inline uint64_t load_be64(const uint8_t *p) {
    return (uint64_t{load_be32(p)} << 32) | uint64_t{load_be32(p + 4)};
}

inline bool starts_with_bundle_header(const uint8_t *data, uint64_t n) {
    return n >= kBundleHeaderSize && std::memcmp(data, kBundleHeader, kBundleHeaderSize) == 0;
}

// NTP time tag to None (immediately) or a float of Unix seconds.
nanobind::object timetag_to_seconds(uint64_t tag);

} // namespace quillmere
