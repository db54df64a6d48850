// A short way into encode_message for the usual call: positional arguments
// that are all exact bool, None, int, float, str or bytes. Such a call is
// sized in one pass and written in a second straight into the new bytes
// object, without nanobind's argument tuple, the std::string copy of the
// address or the intermediate buffers. Every other call (keywords, lists,
// subclasses, objects with to_datagram, an int out of range, text without a
// UTF-8 form, a blob too large) goes to nanobind's own entry point untouched,
// so names, signatures and every error text stay those of the general path.
#include "osc_encoder.h"

#include "../wire/osc_wire.h"

#include <bit>
#include <climits>
#include <cstring>

namespace nb = nanobind;

namespace quillmere {
namespace {

// nanobind's entry point for encode_message: the address of a function in
// nanobind's code, the same for every interpreter, set once when the module
// is made. It holds no Python object and nothing that a call changes.
vectorcallfunc general_encode_message = nullptr;

// Beyond this many arguments the per-argument tables below would need the
// heap; such calls are rare and take the general path.
constexpr Py_ssize_t kFastMaxArguments = 64;

struct FastArgument {
    const char *bytes; // str: its UTF-8; bytes: its data
    Py_ssize_t size;
};

// Sizes one argument; false when the general path must take the call.
bool size_fast_argument(PyObject *value, FastArgument &argument, size_t &data_size) {
    PyTypeObject *type = Py_TYPE(value);
    if (value == Py_True || value == Py_False || value == Py_None)
        return true;
    if (type == &PyLong_Type) {
        int overflow = 0;
        const long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (overflow != 0 || number < INT32_MIN || number > INT32_MAX)
            return false;
        data_size += 4;
        return true;
    }
    if (type == &PyFloat_Type) {
        data_size += 4;
        return true;
    }
    if (type == &PyUnicode_Type) {
        argument.bytes = PyUnicode_AsUTF8AndSize(value, &argument.size);
        if (argument.bytes == nullptr) {
            PyErr_Clear(); // no UTF-8 form: the general path reports it
            return false;
        }
        data_size += static_cast<size_t>(osc_string_size(static_cast<uint64_t>(argument.size)));
        return true;
    }
    if (type == &PyBytes_Type) {
        argument.bytes = PyBytes_AS_STRING(value);
        argument.size = PyBytes_GET_SIZE(value);
        if (!osc_blob_size_fits(static_cast<uint64_t>(argument.size)))
            return false;
        data_size += 4 + static_cast<size_t>(osc_padded_size(static_cast<uint64_t>(argument.size)));
        return true;
    }
    return false;
}

uint8_t *write_padded(uint8_t *out, const char *bytes, size_t n, size_t field_size) {
    std::memcpy(out, bytes, n);
    std::memset(out + n, 0, field_size - n);
    return out + field_size;
}

char fast_tag(PyObject *value) {
    if (value == Py_True) return 'T';
    if (value == Py_False) return 'F';
    if (value == Py_None) return 'N';
    PyTypeObject *type = Py_TYPE(value);
    if (type == &PyLong_Type) return 'i';
    if (type == &PyFloat_Type) return 'f';
    if (type == &PyUnicode_Type) return 's';
    return 'b';
}

uint8_t *write_fast_argument(uint8_t *out, PyObject *value, const FastArgument &argument) {
    switch (fast_tag(value)) {
    case 'i':
        // In range: checked while sizing.
        store_be32(out, static_cast<uint32_t>(static_cast<int32_t>(PyLong_AsLongLong(value))));
        return out + 4;
    case 'f':
        store_be32(out, std::bit_cast<uint32_t>(static_cast<float>(PyFloat_AS_DOUBLE(value))));
        return out + 4;
    case 's': {
        const auto n = static_cast<size_t>(argument.size);
        return write_padded(out, argument.bytes, n, static_cast<size_t>(osc_string_size(n)));
    }
    case 'b': {
        const auto n = static_cast<size_t>(argument.size);
        store_be32(out, static_cast<uint32_t>(n));
        return write_padded(out + 4, argument.bytes, n, static_cast<size_t>(osc_padded_size(n)));
    }
    default:
        return out; // T, F, N: no data
    }
}

PyObject *fast_encode_message(PyObject *function, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (kwnames != nullptr || nargs < 1 || nargs > kFastMaxArguments || Py_TYPE(args[0]) != &PyUnicode_Type)
        return general_encode_message(function, args, nargsf, kwnames);
    Py_ssize_t address_size = 0;
    const char *address = PyUnicode_AsUTF8AndSize(args[0], &address_size);
    if (address == nullptr) {
        PyErr_Clear();
        return general_encode_message(function, args, nargsf, kwnames);
    }

    FastArgument arguments[kFastMaxArguments];
    size_t data_size = 0;
    for (Py_ssize_t i = 1; i < nargs; ++i)
        if (!size_fast_argument(args[i], arguments[i], data_size))
            return general_encode_message(function, args, nargsf, kwnames);

    // The tag string is "," and one tag per argument.
    const auto address_field = static_cast<size_t>(osc_string_size(static_cast<uint64_t>(address_size)));
    const auto tags_field = static_cast<size_t>(osc_string_size(static_cast<uint64_t>(nargs)));
    const size_t total = address_field + tags_field + data_size;
    if (total > static_cast<size_t>(PY_SSIZE_T_MAX))
        return general_encode_message(function, args, nargsf, kwnames);
    PyObject *result = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(total));
    if (result == nullptr)
        return nullptr;
    auto *out = reinterpret_cast<uint8_t *>(PyBytes_AS_STRING(result));
    out = write_padded(out, address, static_cast<size_t>(address_size), address_field);
    uint8_t *tags = out;
    tags[0] = ',';
    for (Py_ssize_t i = 1; i < nargs; ++i)
        tags[i] = static_cast<uint8_t>(fast_tag(args[i]));
    std::memset(tags + nargs, 0, tags_field - static_cast<size_t>(nargs));
    out += tags_field;
    for (Py_ssize_t i = 1; i < nargs; ++i)
        out = write_fast_argument(out, args[i], arguments[i]);
    return result;
}

} // namespace

bool install_fast_encode_message(nb::handle function) {
    PyTypeObject *type = Py_TYPE(function.ptr());
    if (!PyType_HasFeature(type, Py_TPFLAGS_HAVE_VECTORCALL) || type->tp_vectorcall_offset <= 0)
        return false;
    auto *slot = reinterpret_cast<vectorcallfunc *>(reinterpret_cast<char *>(function.ptr()) +
                                                    type->tp_vectorcall_offset);
    if (*slot == nullptr || *slot == fast_encode_message)
        return *slot == fast_encode_message;
    general_encode_message = *slot;
    *slot = fast_encode_message;
    return true;
}

} // namespace quillmere
