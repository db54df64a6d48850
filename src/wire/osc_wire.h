// OSC 1.0 byte layouts: big-endian numbers, zero-padded strings and blobs,
// the bundle header and the NTP time tag. Writers append to a ByteBuffer and
// never rewrite what is already there; readers take raw pointers that the
// caller has already bounds-checked (see osc_reader.h).
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

namespace quillmere {

// A growable byte array for the encoder. Its first kInlineSize bytes live
// inside the object, so a typical message is encoded without any heap
// allocation; beyond that it grows geometrically on the heap. Bytes are only
// ever appended.
class ByteBuffer {
public:
    static constexpr size_t kInlineSize = 256;

    ByteBuffer() = default;
    ByteBuffer(const ByteBuffer &) = delete;
    ByteBuffer &operator=(const ByteBuffer &) = delete;

    const uint8_t *data() const { return data_; }
    size_t size() const { return size_; }

    void append(const uint8_t *bytes, size_t n) {
        uint8_t *out = extend(n);
        if (n != 0)
            std::memcpy(out, bytes, n);
    }

    void append_zeros(size_t n) {
        uint8_t *out = extend(n);
        if (n != 0)
            std::memset(out, 0, n);
    }

    // Makes room for n more bytes and returns where they go.
    uint8_t *extend(size_t n) {
        if (capacity_ - size_ < n)
            grow(n);
        uint8_t *out = data_ + size_;
        size_ += n;
        return out;
    }

private:
    // Throws std::bad_alloc (MemoryError in Python) when n more bytes cannot
    // be had, including when the new size would not fit in size_t.
    void grow(size_t n);

    uint8_t inline_[kInlineSize];
    std::unique_ptr<uint8_t[]> heap_;
    uint8_t *data_ = inline_;
    size_t size_ = 0;
    size_t capacity_ = kInlineSize;
};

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

// Writes value big-endian into out[0, 4).
inline void store_be32(uint8_t *out, uint32_t value) {
    out[0] = static_cast<uint8_t>(value >> 24);
    out[1] = static_cast<uint8_t>(value >> 16);
    out[2] = static_cast<uint8_t>(value >> 8);
    out[3] = static_cast<uint8_t>(value);
}

inline void append_be32(ByteBuffer &buffer, uint32_t value) { store_be32(buffer.extend(4), value); }

// Appends the text (all of it, zero bytes included) and its zero fill.
inline void append_osc_string(ByteBuffer &buffer, std::string_view text) {
    buffer.append(reinterpret_cast<const uint8_t *>(text.data()), text.size());
    buffer.append_zeros(static_cast<size_t>(osc_string_size(text.size()) - text.size()));
}

// Appends size field, data and zero fill; nothing at all if n is too large.
inline void append_osc_blob(ByteBuffer &buffer, const uint8_t *data, uint64_t n) {
    check_osc_blob_size(n);
    append_be32(buffer, static_cast<uint32_t>(n));
    buffer.append(data, static_cast<size_t>(n));
    buffer.append_zeros(static_cast<size_t>(osc_padded_size(n) - n));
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
