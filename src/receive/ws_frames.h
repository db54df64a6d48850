// WebSocket frames (RFC 6455): the fast path of quillmere.ws.frames.FrameReader.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>

namespace quillmere {

// Reads whole, unfragmented binary frames from data[start:], unmasking a
// client's, and stops at the first frame that is anything else (a control or
// text frame, a fragment, reserved bits, the wrong masking, a payload above
// max_frame, or a frame not yet complete), which the Python reader then takes.
// Returns (payloads, position of the first frame not taken).
nanobind::tuple ws_binary_frames(nanobind::bytes data, size_t start, size_t max_frame, bool masked);

}  // namespace quillmere
