// The one place where received bytes are read. Every read first compares the
// bytes that remain with the bytes that are needed ("remaining < needed"), so
// no offset arithmetic on an untrusted size can wrap, and nothing is ever read
// at or past the end of the datagram.
#pragma once

#include "../module/osc_errors.h"
#include "osc_wire.h"

#include <cstdint>
#include <cstring>
#include <string_view>

namespace quillmere {

class OscReader {
public:
    OscReader(const uint8_t *data, uint64_t size, uint64_t offset = 0)
        : data_(data), size_(size), offset_(offset) {}


    // The offset may stand up to 3 bytes past the end after a string whose
    // zero fill was cut off; nothing then remains.
    uint64_t remaining() const { return offset_ < size_ ? size_ - offset_ : 0; }

    bool at_end() const { return remaining() == 0; }

    // An offset already past the end fails even when nothing more is needed.
    void require(uint64_t needed, const char *error) const {
        if (!has(needed))
            throw OscDecodeError(error);
    }

    // Returns the next `needed` bytes and steps past them.
    const uint8_t *take(uint64_t needed, const char *error) {
        require(needed, error);
        const uint8_t *p = data_ + offset_;
        offset_ += needed;
        return p;
    }

    uint32_t read_u32(const char *error) { return load_be32(take(4, error)); }
    uint64_t read_u64(const char *error) { return load_be64(take(8, error)); }

    // A padded OSC string: the text runs to the first zero byte, and the next
    // part starts after the zero fill to a multiple of 4. The fill bytes are
    // not looked at and may lie past the end of the datagram.
    std::string_view read_osc_string() {
        std::string_view text;
        if (!try_read_osc_string(text))
            throw OscDecodeError("OSC string missing null terminator");
        return text;
    }

    // As read_osc_string, but reports a missing terminator by returning false
    // (the reader then stays where it was).
    bool try_read_osc_string(std::string_view &text) {
        const uint64_t left = remaining();
        const uint8_t *start = data_ + offset_;
        const uint8_t *zero = find_zero(start, static_cast<size_t>(left));
        if (zero == nullptr)
            return false;
        const auto n = static_cast<uint64_t>(zero - start);
        offset_ += osc_string_size(n);
        text = {reinterpret_cast<const char *>(start), static_cast<size_t>(n)};
        return true;
    }

    bool has(uint64_t needed) const { return offset_ <= size_ && size_ - offset_ >= needed; }

private:
    // The first zero byte in p[0, n), or null. Most OSC strings (addresses,
    // type tags, short texts) end within a few words: those are looked at in
    // place, four bytes at a time, where a call to memchr would cost more
    // than the search; memchr takes whatever is longer.
    static const uint8_t *find_zero(const uint8_t *p, size_t n) {
        constexpr size_t kInPlace = 32;
        const size_t in_place = n < kInPlace ? n : kInPlace;
        size_t i = 0;
        for (; in_place - i >= 4; i += 4) {
            uint32_t word;
            std::memcpy(&word, p + i, 4);
            if (((word - 0x01010101u) & ~word & 0x80808080u) != 0)
                break; // a zero byte among these four
        }
        for (; i < in_place; ++i) {
            if (p[i] == 0)
                return p + i;
        }
        if (n == in_place)
            return nullptr;
        return static_cast<const uint8_t *>(std::memchr(p + i, 0, n - i));
    }

    const uint8_t *data_;
    uint64_t size_;
    uint64_t offset_;
};

} // namespace quillmere
