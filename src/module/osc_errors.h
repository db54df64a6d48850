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

// libstdc++ keeps each thread's exception state in thread-local storage that,
// in a library loaded at run time, is allocated on the thread's first throw. A
// first throw made because memory has run out then finds no memory for that
// state, and the C library aborts the process. Touching the state when a call
// begins, while memory is still there, makes sure an exception can always be
// thrown (and reach Python as MemoryError). After the first time on a thread it
// costs a thread-local lookup.
inline void prepare_thread_for_exceptions() {
    // Kept in a volatile: the library declares the call pure, so a result
    // left unused would let the compiler drop it.
    volatile int pending = std::uncaught_exceptions();
    static_cast<void>(pending);
}

// nanobind exception translator: OscDecodeError -> quillmere.exceptions.OscError.
// Any other exception leaves it untouched and goes on to the next translator.
void translate_osc_decode_error(const std::exception_ptr &exception, void *payload);

} // namespace quillmere
