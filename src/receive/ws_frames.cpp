/*
 * Splits a bytes buffer into WebSocket binary payloads without copying headers. The loop checks
 * each frame's first two bytes, reads its 7-bit, 16-bit or 64-bit length and checks it against
 * max_frame and the bytes left. It then copies or unmasks the payload into a new bytes object and
 * steps past it. It stops at the first frame it does not take.
 */
#include "ws_frames.h"

#include <cstdint>
#include <cstring>

namespace nb = nanobind;

namespace quillmere {

namespace {

constexpr uint8_t kFinBinary = 0x82;  // FIN, no reserved bits, opcode 2

}  // namespace

nb::tuple ws_binary_frames(nb::bytes data, size_t start, size_t max_frame, bool masked) {
    const auto *base = reinterpret_cast<const uint8_t *>(data.c_str());
    const size_t size_all = data.size();
    // A start past the end is clamped to the end, so no frame is read and the returned position is
    // data's size.
    const uint8_t *p = base + (start < size_all ? start : size_all);
    const uint8_t *const end = base + size_all;
    nb::list payloads;
    while (end - p >= 2) {
        if (p[0] != kFinBinary || static_cast<bool>(p[1] & 0x80) != masked)
            break;
        uint64_t size = p[1] & 0x7F;
        size_t head = 2;
        // 126 means a 16-bit big-endian length follows and 127 a 64-bit one; for example, bytes
        // 0xFE 0x01 0x00 give a masked frame of 256 bytes with a 4-byte header plus the mask key.
        if (size == 126) {
            if (end - p < 4)
                break;
            size = (static_cast<uint64_t>(p[2]) << 8) | p[3];
            head = 4;
        } else if (size == 127) {
            if (end - p < 10)
                break;
            size = 0;
            for (int i = 0; i < 8; ++i)
                size = (size << 8) | p[2 + i];
            head = 10;
        }
        if (masked)
            head += 4;
        // Checked before completeness, so an oversized frame stops the loop even while its bytes
        // are still arriving.
        if (size > max_frame)
            break;
        // The size is untrusted: compared with what is left, never added to p.
        const auto left = static_cast<size_t>(end - p);
        if (head > left || size > left - head)
            break;
        const uint8_t *payload = p + head;
        const auto n = static_cast<size_t>(size);
        PyObject *made = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
        if (made == nullptr)
            throw nb::python_error();
        nb::bytes out = nb::steal<nb::bytes>(made);
        auto *to = reinterpret_cast<uint8_t *>(PyBytes_AS_STRING(made));
        if (masked) {
            // The 4-byte mask key sits just before the payload; i & 3 cycles through it.
            const uint8_t *mask = payload - 4;
            for (size_t i = 0; i < n; ++i)
                to[i] = payload[i] ^ mask[i & 3];
        } else if (n) {
            std::memcpy(to, payload, n);
        }
        payloads.append(out);
        p = payload + n;
    }
    return nb::make_tuple(payloads, static_cast<size_t>(p - base));
}

}  // namespace quillmere
