// The typed values of quillmere.values (Int64, Double, TimeTag, Char, Symbol,
// Midi, Rgba, Impulse) as the native reader and writer of _packets see them:
// the classes, recognised by identity, and where each keeps its fields.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <initializer_list>

namespace quillmere {

struct TypedValueClasses {
    nanobind::object int64, double_, timetag, character, symbol, midi_class, rgba_class, impulse_class;
    // The one Impulse that every 'I' reads as, as the package's reader gives.
    nanobind::object impulse;
    // Byte offsets of the fields' slots in their objects.
    Py_ssize_t int64_value = 0, double_value = 0, timetag_raw = 0, char_value = 0, symbol_value = 0;
    Py_ssize_t midi[4] = {}, rgba[4] = {};
};

// From the tuple (Int64, Double, TimeTag, Char, Symbol, Midi, Rgba, Impulse,
// the Impulse that reads give). TypeError if a class keeps a field anywhere
// but in a plain slot.
TypedValueClasses typed_value_classes(nanobind::handle values);

// A field of a typed value (borrowed), or nullptr if it was never set.
inline PyObject *field_of(PyObject *value, Py_ssize_t offset) {
    return *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(value) + offset);
}

// A new object of `cls` with its fields set from new references (stolen),
// made without running its checks: what the reader took off the wire needs
// none, as the package's reader makes them.
inline nanobind::object typed_value(nanobind::handle cls, std::initializer_list<std::pair<Py_ssize_t, PyObject *>> fields) {
    auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    PyObject *object = type->tp_alloc(type, 0);
    if (object == nullptr) {
        for (const auto &[offset, field] : fields)
            Py_XDECREF(field);
        throw nanobind::python_error();
    }
    nanobind::object owned = nanobind::steal(object);
    bool failed = false;
    for (const auto &[offset, field] : fields) {
        // A fresh object's slots are empty.
        *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(object) + offset) = field;
        failed |= field == nullptr;
    }
    if (failed)
        throw nanobind::python_error();
    return owned;
}

} // namespace quillmere
