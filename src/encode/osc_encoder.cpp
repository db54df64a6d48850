#include "osc_encoder.h"

#include "../module/osc_errors.h"
#include "../wire/osc_wire.h"

#include <nanobind/stl/string_view.h>

#include <bit>
#include <cstring>
#include <new>
#include <string_view>

namespace nb = nanobind;

namespace quillmere {
namespace {

// A scalar may sit inside at most this many nested arrays.
constexpr int32_t kMaxArrayDepth = 16;

// The type tag string and the argument data are built apart: on the wire the
// whole tag string comes first, and its length is known only at the end.
struct MessageArguments {
    MessageArguments() { append_tag(','); }

    void append_tag(char tag) { *tags.extend(1) = static_cast<uint8_t>(tag); }

    // The interned name "to_datagram", made on first need: one str object for
    // every lookup and call instead of a new one each time.
    nb::handle to_datagram_name() {
        if (!to_datagram_name_.is_valid()) {
            PyObject *name = PyUnicode_InternFromString("to_datagram");
            if (name == nullptr)
                throw nb::python_error();
            to_datagram_name_ = nb::steal(name);
        }
        return to_datagram_name_;
    }

    ByteBuffer tags;
    ByteBuffer data;

private:
    nb::object to_datagram_name_;
};

void encode_osc_argument(nb::handle value, MessageArguments &out, int32_t depth);

void encode_osc_int(nb::handle value, MessageArguments &out) {
    // Verifying conversion: values outside the 32-bit range fail, never wrap.
    const auto number = nb::cast<int32_t>(value);
    out.append_tag('i');
    append_be32(out.data, static_cast<uint32_t>(number));
}

void encode_osc_float(nb::handle value, MessageArguments &out) {
    // A float subclass is read as its float value; narrowing never fails
    // (out-of-range magnitudes become infinities, NaN stays NaN).
    const double wide = PyFloat_CheckExact(value.ptr()) ? PyFloat_AS_DOUBLE(value.ptr())
                                                        : PyFloat_AsDouble(value.ptr());
    out.append_tag('f');
    append_be32(out.data, std::bit_cast<uint32_t>(static_cast<float>(wide)));
}

void encode_osc_text(nb::handle value, MessageArguments &out) {
    // Fails for a str with no UTF-8 form (a lone surrogate).
    const auto text = nb::cast<std::string_view>(value);
    out.append_tag('s');
    append_osc_string(out.data, text);
}

void encode_osc_bytes(nb::handle value, MessageArguments &out) {
    const auto *data = reinterpret_cast<const uint8_t *>(PyBytes_AS_STRING(value.ptr()));
    const auto size = static_cast<uint64_t>(PyBytes_GET_SIZE(value.ptr()));
    append_osc_blob(out.data, data, size);
    out.append_tag('b');
}

// Objects such as OscMessage and OscBundle embed themselves as a blob.
void encode_osc_embedded_datagram(nb::handle value, MessageArguments &out) {
    PyObject *call_args[] = {value.ptr()};
    nb::object result = nb::steal(PyObject_VectorcallMethod(
        out.to_datagram_name().ptr(), call_args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!result.is_valid())
        throw nb::python_error();
    encode_osc_bytes(nb::cast<nb::bytes>(result), out);
}

void encode_osc_array(nb::handle value, MessageArguments &out, int32_t depth) {
    out.append_tag('[');
    nb::object iterator = nb::steal(PyObject_GetIter(value.ptr()));
    if (!iterator.is_valid())
        throw nb::python_error();
    while (nb::object item = nb::steal(PyIter_Next(iterator.ptr())))
        encode_osc_argument(item, out, depth + 1);
    if (PyErr_Occurred())
        throw nb::python_error();
    out.append_tag(']');
}

// The order of these rules settles mixed cases: bool before int (bool derives
// from int), str and bytes subclasses before to_datagram, to_datagram before
// list and tuple.
void encode_osc_argument(nb::handle value, MessageArguments &out, int32_t depth) {
    if (depth > kMaxArrayDepth)
        throw nb::value_error("OSC array nesting too deep");

    PyObject *object = value.ptr();
    PyTypeObject *type = Py_TYPE(object);
    if (type == &PyBool_Type) {
        out.append_tag(object == Py_True ? 'T' : 'F');
    } else if (object == Py_None) {
        out.append_tag('N');
    } else if (PyType_FastSubclass(type, Py_TPFLAGS_LONG_SUBCLASS)) {
        encode_osc_int(value, out);
    } else if (type == &PyFloat_Type || PyType_IsSubtype(type, &PyFloat_Type)) {
        encode_osc_float(value, out);
    } else if (PyType_FastSubclass(type, Py_TPFLAGS_UNICODE_SUBCLASS)) {
        encode_osc_text(value, out);
    } else if (PyType_FastSubclass(type, Py_TPFLAGS_BYTES_SUBCLASS)) {
        encode_osc_bytes(value, out);
    } else if (type == &PyList_Type || type == &PyTuple_Type) {
        // Exact lists and tuples can carry no to_datagram attribute, so the
        // lookup below would only fail.
        encode_osc_array(value, out, depth);
    } else if (has_attribute(object, out.to_datagram_name().ptr())) {
        encode_osc_embedded_datagram(value, out);
    } else if (PyType_FastSubclass(type, Py_TPFLAGS_LIST_SUBCLASS | Py_TPFLAGS_TUPLE_SUBCLASS)) {
        encode_osc_array(value, out, depth);
    } else {
        throw nb::type_error("Cannot encode OSC value");
    }
}

uint8_t *copy_osc_field(uint8_t *out, const uint8_t *bytes, size_t n, size_t field_size) {
    std::memcpy(out, bytes, n);
    std::memset(out + n, 0, field_size - n);
    return out + field_size;
}

// Encodes the arguments, then writes the datagram straight into a new bytes
// object: the address field (zero-filled to field_size), the padded type tag
// string and the argument data.
nb::bytes encode_osc_message(const uint8_t *address, size_t address_size, size_t field_size,
                             nb::args contents) {
    MessageArguments arguments;
    const size_t count = contents.size();
    for (size_t i = 0; i < count; ++i)
        encode_osc_argument(PyTuple_GET_ITEM(contents.ptr(), i), arguments, 0);

    const size_t tags_size = static_cast<size_t>(osc_string_size(arguments.tags.size()));
    const size_t data_size = arguments.data.size();
    // Each part is smaller than half the address space, so the sum cannot wrap.
    const size_t total = field_size + tags_size + data_size;
    if (total > static_cast<size_t>(PY_SSIZE_T_MAX))
        throw std::bad_alloc();
    nb::object result = nb::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(total)));
    if (!result.is_valid())
        throw nb::python_error();
    auto *out = reinterpret_cast<uint8_t *>(PyBytes_AS_STRING(result.ptr()));
    out = copy_osc_field(out, address, address_size, field_size);
    out = copy_osc_field(out, arguments.tags.data(), arguments.tags.size(), tags_size);
    if (data_size != 0)
        std::memcpy(out, arguments.data.data(), data_size);
    return nb::borrow<nb::bytes>(result);
}

} // namespace

nb::bytes encode_message(const std::string &address, nb::args contents) {
    prepare_thread_for_exceptions();
    return encode_osc_message(reinterpret_cast<const uint8_t *>(address.data()), address.size(),
                              static_cast<size_t>(osc_string_size(address.size())), contents);
}

nb::bytes encode_message_int(int32_t address, nb::args contents) {
    prepare_thread_for_exceptions();
    uint8_t field[4];
    store_be32(field, static_cast<uint32_t>(address));
    return encode_osc_message(field, sizeof field, sizeof field, contents);
}

} // namespace quillmere
