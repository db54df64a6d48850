#include "osc_encoder.h"

#include "../wire/osc_wire.h"

#include <nanobind/stl/string_view.h>

#include <bit>
#include <string_view>

namespace nb = nanobind;

namespace quillmere {
namespace {

// A scalar may sit inside at most this many nested arrays.
constexpr int32_t kMaxArrayDepth = 16;

// The type tag string and the argument data are built apart: on the wire the
// whole tag string comes first, and its length is known only at the end.
struct MessageArguments {
    std::string tags{","};
    ByteBuffer data;
};

void encode_osc_argument(nb::handle value, MessageArguments &out, int32_t depth);

void encode_osc_int(nb::handle value, MessageArguments &out) {
    // Verifying conversion: values outside the 32-bit range fail, never wrap.
    const auto number = nb::cast<int32_t>(value);
    out.tags += 'i';
    append_be32(out.data, static_cast<uint32_t>(number));
}

void encode_osc_float(nb::handle value, MessageArguments &out) {
    // A float subclass is read as its float value; narrowing never fails
    // (out-of-range magnitudes become infinities, NaN stays NaN).
    const double wide = PyFloat_AsDouble(value.ptr());
    out.tags += 'f';
    append_be32(out.data, std::bit_cast<uint32_t>(static_cast<float>(wide)));
}

void encode_osc_text(nb::handle value, MessageArguments &out) {
    // Fails for a str with no UTF-8 form (a lone surrogate).
    const auto text = nb::cast<std::string_view>(value);
    out.tags += 's';
    append_osc_string(out.data, text);
}

void encode_osc_bytes(nb::handle value, MessageArguments &out) {
    const auto *data = reinterpret_cast<const uint8_t *>(PyBytes_AS_STRING(value.ptr()));
    const auto size = static_cast<uint64_t>(PyBytes_GET_SIZE(value.ptr()));
    append_osc_blob(out.data, data, size);
    out.tags += 'b';
}

// Objects such as OscMessage and OscBundle embed themselves as a blob.
void encode_osc_embedded_datagram(nb::handle value, MessageArguments &out) {
    nb::str method_name("to_datagram");
    PyObject *call_args[] = {value.ptr()};
    nb::object result = nb::steal(PyObject_VectorcallMethod(
        method_name.ptr(), call_args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!result.is_valid())
        throw nb::python_error();
    encode_osc_bytes(nb::cast<nb::bytes>(result), out);
}

void encode_osc_array(nb::handle value, MessageArguments &out, int32_t depth) {
    out.tags += '[';
    nb::object iterator = nb::steal(PyObject_GetIter(value.ptr()));
    if (!iterator.is_valid())
        throw nb::python_error();
    while (nb::object item = nb::steal(PyIter_Next(iterator.ptr())))
        encode_osc_argument(item, out, depth + 1);
    if (PyErr_Occurred())
        throw nb::python_error();
    out.tags += ']';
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
        out.tags += object == Py_True ? 'T' : 'F';
    } else if (object == Py_None) {
        out.tags += 'N';
    } else if (PyType_FastSubclass(type, Py_TPFLAGS_LONG_SUBCLASS)) {
        encode_osc_int(value, out);
    } else if (type == &PyFloat_Type || PyType_IsSubtype(type, &PyFloat_Type)) {
        encode_osc_float(value, out);
    } else if (PyType_FastSubclass(type, Py_TPFLAGS_UNICODE_SUBCLASS)) {
        encode_osc_text(value, out);
    } else if (PyType_FastSubclass(type, Py_TPFLAGS_BYTES_SUBCLASS)) {
        encode_osc_bytes(value, out);
    } else if (PyObject_HasAttrString(object, "to_datagram")) {
        encode_osc_embedded_datagram(value, out);
    } else if (PyType_FastSubclass(type, Py_TPFLAGS_LIST_SUBCLASS | Py_TPFLAGS_TUPLE_SUBCLASS)) {
        encode_osc_array(value, out, depth);
    } else {
        throw nb::type_error("Cannot encode OSC value");
    }
}

nb::bytes finish_message(ByteBuffer &output, nb::args contents) {
    MessageArguments arguments;
    const size_t count = contents.size();
    for (size_t i = 0; i < count; ++i)
        encode_osc_argument(PyTuple_GET_ITEM(contents.ptr(), i), arguments, 0);
    append_osc_string(output, arguments.tags);
    output.insert(output.end(), arguments.data.begin(), arguments.data.end());
    return nb::bytes(output.data(), output.size());
}

} // namespace

nb::bytes encode_message(const std::string &address, nb::args contents) {
    ByteBuffer output;
    append_osc_string(output, address);
    return finish_message(output, contents);
}

nb::bytes encode_message_int(int32_t address, nb::args contents) {
    ByteBuffer output;
    append_be32(output, static_cast<uint32_t>(address));
    return finish_message(output, contents);
}

} // namespace quillmere
