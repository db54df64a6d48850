// Failures of the decoders and how they reach Python.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace quillmere {

// Thrown by the decoders for a malformed datagram. It carries nothing but the
// message; the translator turns it into quillmere.exceptions.OscError.
class OscDecodeError : public std::runtime_error {
public:
    explicit OscDecodeError(const char *message) : std::runtime_error(message) {}
    explicit OscDecodeError(const std::string &message) : std::runtime_error(message) {}
};

// nanobind exception translator: OscDecodeError -> quillmere.exceptions.OscError.
// Any other exception leaves it untouched and goes on to the next translator.
void translate_osc_decode_error(const std::exception_ptr &exception, void *payload);

} // namespace quillmere
