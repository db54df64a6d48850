// Python values to one OSC message datagram.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>

namespace quillmere {

nanobind::bytes encode_message(const std::string &address, nanobind::args contents);
nanobind::bytes encode_message_int(int32_t address, nanobind::args contents);

// Puts a shorter way in front of the encode_message function object for the
// usual call (see osc_fast_encode.cpp); every other call still reaches
// nanobind's dispatcher. Returns false, changing nothing, if the object does
// not take calls through a vectorcall slot.
bool install_fast_encode_message(nanobind::handle function);

// Whether object has the attribute; a lookup that raises counts as none.
// Python 3.13's PyObject_HasAttr would also print the exception as "ignored".
inline bool has_attribute(PyObject *object, PyObject *name) {
#if PY_VERSION_HEX >= 0x030D0000
    const int found = PyObject_HasAttrWithError(object, name);
    if (found < 0)
        PyErr_Clear();
    return found > 0;
#else
    return PyObject_HasAttr(object, name) != 0;
#endif
}

} // namespace quillmere
