// Python values to one OSC message datagram.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>

namespace quillmere {

nanobind::bytes encode_message(const std::string &address, nanobind::args contents);
nanobind::bytes encode_message_int(int32_t address, nanobind::args contents);

} // namespace quillmere
