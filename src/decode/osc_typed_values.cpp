/*
 * Turns the tuple of typed value classes into a TypedValueClasses record: each of the first eight
 * entries must be a class, and the ninth must be an exact instance of the eighth. For every field
 * it then records the byte offset of that field's slot, found through the class's member
 * descriptor, so that field_of and typed_value can read and set fields directly without attribute
 * lookups.
 */
#include "osc_typed_values.h"

#include <structmember.h>

namespace nb = nanobind;

namespace quillmere {
namespace {

// The byte offset of a field kept in a plain object slot of `cls`.
Py_ssize_t slot_offset(nb::handle cls, const char *name) {
    // Looked up on the class, a __slots__ field yields its member descriptor; a property or plain
    // class attribute yields something else.
    nb::object descriptor = nb::steal(PyObject_GetAttrString(cls.ptr(), name));
    if (!descriptor.is_valid())
        throw nb::python_error();
    if (!Py_IS_TYPE(descriptor.ptr(), &PyMemberDescr_Type))
        throw nb::type_error("the typed value classes must keep their fields in __slots__");
    const PyMemberDef *member = reinterpret_cast<PyMemberDescrObject *>(descriptor.ptr())->d_member;
    // Only an object slot holds a PyObject pointer at the offset, which field_of dereferences.
    if (member->type != T_OBJECT_EX)
        throw nb::type_error("the typed value classes must keep their fields in object slots");
    return member->offset;
}

nb::object class_at(nb::handle values, Py_ssize_t index) {
    // Borrowed: the caller's tuple keeps each class alive, and the new reference lets it outlive
    // the tuple.
    nb::object cls = nb::borrow(PyTuple_GET_ITEM(values.ptr(), index));
    if (!PyType_Check(cls.ptr()))
        throw nb::type_error("the typed value classes must be classes");
    return cls;
}

} // namespace

TypedValueClasses typed_value_classes(nb::handle values) {
    if (!PyTuple_Check(values.ptr()) || PyTuple_GET_SIZE(values.ptr()) != 9)
        throw nb::type_error("values must be the tuple (Int64, Double, TimeTag, Char, Symbol, Midi, Rgba, "
                             "Impulse, an Impulse)");
    TypedValueClasses typed;
    typed.int64 = class_at(values, 0);
    typed.double_ = class_at(values, 1);
    typed.timetag = class_at(values, 2);
    typed.character = class_at(values, 3);
    typed.symbol = class_at(values, 4);
    typed.midi_class = class_at(values, 5);
    typed.rgba_class = class_at(values, 6);
    typed.impulse_class = class_at(values, 7);
    typed.impulse = nb::borrow(PyTuple_GET_ITEM(values.ptr(), 8));
    // An exact type check, so an instance of an Impulse subclass is refused.
    if (!Py_IS_TYPE(typed.impulse.ptr(), reinterpret_cast<PyTypeObject *>(typed.impulse_class.ptr())))
        throw nb::type_error("the last of values must be an Impulse");
    typed.int64_value = slot_offset(typed.int64, "value");
    typed.double_value = slot_offset(typed.double_, "value");
    typed.timetag_raw = slot_offset(typed.timetag, "raw");
    typed.char_value = slot_offset(typed.character, "value");
    typed.symbol_value = slot_offset(typed.symbol, "value");
    const char *midi[] = {"port", "status", "data1", "data2"};
    const char *rgba[] = {"red", "green", "blue", "alpha"};
    for (int i = 0; i < 4; ++i) {
        typed.midi[i] = slot_offset(typed.midi_class, midi[i]);
        typed.rgba[i] = slot_offset(typed.rgba_class, rgba[i]);
    }
    return typed;
}

} // namespace quillmere
