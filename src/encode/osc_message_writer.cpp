/*
 * Builds one OSC message datagram natively from an address and a tuple of values. When it cannot,
 * it returns None or hands the call to the checked writer of a Python encode callable.
 * write_message first resolves the address field. An ArgumentWriter then walks the values,
 * appending one type tag per value to its tags buffer and the value's bytes to its data buffer.
 * Each step yields an Outcome, and the first one other than Written ends the walk and decides the
 * result. Only when every step is Written is the bytes object allocated once and filled from the
 * address field, the padded tags and the data. make_message_writer puts the encode callable, the
 * typed value classes and an interned "to_datagram" name into a MessageWriter owned by a capsule,
 * and returns a fastcall function whose self is that capsule.
 */
#include "osc_message_writer.h"
#include "osc_encoder.h"

#include "../decode/osc_message_reader.h"
#include "../decode/osc_typed_values.h"
#include "../module/osc_errors.h"
#include "../wire/osc_wire.h"

#include <bit>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

namespace nb = nanobind;

namespace quillmere {
namespace {

// As the package's writer: a scalar sits inside at most this many arrays.
constexpr int kMaxArrayDepth = 16;

// Written: the datagram's parts are complete. Refused: the package's writer
// reports the value. Delegated: a value of a kind written as before, by the
// checked writer of encode. Failed: a Python error is set.
enum class Outcome { Written, Refused, Delegated, Failed };

// The state shared by every call of one write function, owned by its capsule and deleted by
// free_writer when the capsule goes.
struct MessageWriter {
    // PyCFunction_NewEx keeps a pointer to this definition, so it must live as long as the
    // function; it does, because the capsule holding this struct is the function's self.
    PyMethodDef definition{};
    nb::object encode;
    TypedValueClasses typed;
    nb::object to_datagram_name;
};

// Checked by PyCapsule_GetPointer in write and free_writer: a capsule of another name gives null
// with an error set.
constexpr const char *kCapsuleName = "quillmere.MessageWriter";

// Exact type only: True and False are int subclasses and do not match, so they never reach the int
// paths through this test.
bool is_exact_int(PyObject *value) { return Py_IS_TYPE(value, &PyLong_Type); }

// An exact int from low to high, or false.
bool int_in(PyObject *value, long long low, long long high, long long &number) {
    if (value == nullptr || !is_exact_int(value))
        return false;
    int overflow = 0;
    // Past 64 bits this sets overflow to 1 or -1 instead of raising, so 2**63 gives false with no
    // Python error left set.
    number = PyLong_AsLongLongAndOverflow(value, &overflow);
    return overflow == 0 && number >= low && number <= high;
}

// The high half goes first, so 2**32 + 5 is stored as 00 00 00 01 00 00 00 05.
void append_be64(ByteBuffer &buffer, uint64_t value) {
    uint8_t *out = buffer.extend(8);
    store_be32(out, static_cast<uint32_t>(value >> 32));
    store_be32(out + 4, static_cast<uint32_t>(value));
}

// A blob this large is copied once more than the codec's encoder copies it
// (into the data part, then into the result): a message of plain values
// carrying one goes to the codec instead, which sizes the message first.
constexpr Py_ssize_t kLargeBlob = 4096;

// Values the codec's encoder writes as this writer does, without refusing
// any: exact bool, None, float, str and bytes, and exact ints of 32 bits.
bool all_plain(PyObject *values) {
    // One value outside the set makes the whole tuple not plain, for example an int past 32 bits,
    // a list or a typed value.
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(values); ++i) {
        PyObject *value = PyTuple_GET_ITEM(values, i);
        PyTypeObject *type = Py_TYPE(value);
        long long number = 0;
        if (!(value == Py_True || value == Py_False || value == Py_None || type == &PyFloat_Type ||
              type == &PyUnicode_Type || type == &PyBytes_Type || int_in(value, INT32_MIN, INT32_MAX, number)))
            return false;
    }
    return true;
}

class ArgumentWriter {
public:
    ArgumentWriter(const MessageWriter &writer, PyObject *top_values) : writer_(writer), top_values_(top_values) {
        // The leading ',' goes in first, so the tag string starts with it even for a message with
        // no values.
        tag(',');
    }

    // depth is 0 for a message's own values and grows by one inside each array. A scalar inside 17
    // nested arrays is at depth 17 and is refused.
    Outcome value(PyObject *value, int depth) {
        if (depth > kMaxArrayDepth)
            return Outcome::Refused;
        PyTypeObject *type = Py_TYPE(value);
        // Compared by identity before any type test, so bool never reaches the int path.
        if (value == Py_True || value == Py_False || value == Py_None) {
            tag(value == Py_True ? 'T' : value == Py_False ? 'F' : 'N');
            return Outcome::Written;
        }
        if (type == &PyLong_Type)
            return integer(value);
        if (type == &PyFloat_Type) {
            tag('f');
            // Narrowed to single precision: the 'f' argument keeps only a float's 32 bits, stored
            // big-endian.
            append_be32(data, std::bit_cast<uint32_t>(static_cast<float>(PyFloat_AS_DOUBLE(value))));
            return Outcome::Written;
        }
        if (type == &PyUnicode_Type)
            return text(value, 's');
        if (type == &PyBytes_Type) {
            // Only top-level blobs are delegated, and only when every top-level value is plain. A
            // 5000-byte bytes beside an int is delegated; the same bytes inside a list is written
            // here.
            if (depth == 0 && PyBytes_GET_SIZE(value) >= kLargeBlob && all_plain(top_values_))
                return Outcome::Delegated; // the codec sizes it first and copies the blob once
            return blob(value);
        }
        if (type == &PyList_Type || type == &PyTuple_Type)
            return array(value, depth);
        // typed_value sets outcome only when it returns true.
        if (Outcome outcome; typed_value(value, type, outcome))
            return outcome;
        // Subclasses of the built-in types: written as before.
        if (PyType_FastSubclass(type, Py_TPFLAGS_LONG_SUBCLASS | Py_TPFLAGS_UNICODE_SUBCLASS |
                                          Py_TPFLAGS_BYTES_SUBCLASS) ||
            PyType_IsSubtype(type, &PyFloat_Type))
            return Outcome::Delegated;
        // Any other object with this attribute is embedded as a blob of what its to_datagram()
        // returns.
        if (has_attribute(value, writer_.to_datagram_name.ptr()))
            return embedded(value);
        return Outcome::Delegated;
    }

    // The raw tag characters, unpadded; write_message pads them when it copies them out.
    ByteBuffer tags;
    // The argument bytes, already laid out as they go on the wire, copied out unchanged.
    ByteBuffer data;

private:
    void tag(char tag) { *tags.extend(1) = static_cast<uint8_t>(tag); }

    // 5 gives 'i' 00 00 00 05; -1 gives 'i' FF FF FF FF; 2**40 gives 'h' with eight bytes. Zero
    // never sets overflow.
    Outcome integer(PyObject *value) {
        int overflow = 0;
        const long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (overflow != 0)
            return Outcome::Refused; // past 64 bits
        if (number >= INT32_MIN && number <= INT32_MAX) {
            tag('i');
            append_be32(data, static_cast<uint32_t>(static_cast<int32_t>(number)));
        } else {
            tag('h');
            append_be64(data, static_cast<uint64_t>(number));
        }
        return Outcome::Written;
    }

    Outcome text(PyObject *value, char kind) {
        Py_ssize_t size = 0;
        // The UTF-8 buffer belongs to the str and stays valid while value lives, which lasts
        // through this call.
        const char *utf8 = PyUnicode_AsUTF8AndSize(value, &size);
        if (utf8 == nullptr) {
            PyErr_Clear(); // no UTF-8 form
            return Outcome::Refused;
        }
        if (std::memchr(utf8, 0, static_cast<size_t>(size)) != nullptr)
            return Outcome::Refused; // it would end early on the wire
        tag(kind);
        append_osc_string(data, {utf8, static_cast<size_t>(size)});
        return Outcome::Written;
    }

    Outcome blob(PyObject *value) {
        const auto size = static_cast<uint64_t>(PyBytes_GET_SIZE(value));
        // A blob too large for its size field is refused, so the package's writer reports it.
        if (!osc_blob_size_fits(size))
            return Outcome::Refused;
        tag('b');
        append_osc_blob(data, reinterpret_cast<const uint8_t *>(PyBytes_AS_STRING(value)), size);
        return Outcome::Written;
    }

    // A list's length is read again at every item: to_datagram() of an item
    // may change it.
    Outcome array(PyObject *values, int depth) {
        // When an item stops the walk, this returns with '[' unbalanced. This is harmless, because
        // write_message builds bytes only when every outcome is Written.
        tag('[');
        // Only exact lists and tuples reach here, so the Fast accessors need no converted
        // sequence.
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(values); ++i) {
            // A new reference is held because to_datagram() of an item could remove this very item
            // from a list while it is being written.
            nb::object item = nb::borrow(PySequence_Fast_GET_ITEM(values, i));
            const Outcome outcome = value(item.ptr(), depth + 1);
            if (outcome != Outcome::Written)
                return outcome;
        }
        tag(']');
        return Outcome::Written;
    }

    Outcome embedded(PyObject *value) {
        // A failing call leaves its Python error set and yields Failed, which write_message turns
        // into a raised exception.
        nb::object result = nb::steal(PyObject_CallMethodNoArgs(value, writer_.to_datagram_name.ptr()));
        if (!result.is_valid())
            return Outcome::Failed;
        // PyBytes_Check also accepts a bytes subclass; any other result is refused.
        if (!PyBytes_Check(result.ptr()))
            return Outcome::Refused;
        return blob(result.ptr());
    }

    // The typed values, by class: true if `type` is one of them.
    bool typed_value(PyObject *value, PyTypeObject *type, Outcome &outcome) {
        const TypedValueClasses &typed = writer_.typed;
        // Matched by identity of the exact class: a subclass of a typed class falls through to the
        // later checks.
        auto is = [type](const nb::object &cls) { return reinterpret_cast<PyObject *>(type) == cls.ptr(); };
        long long number = 0;
        // Stays Delegated if a field fails its check, so the codec's path deals with that value.
        outcome = Outcome::Delegated; // a field that its checks would not have let in
        if (is(typed.int64)) {
            if (int_in(field_of(value, typed.int64_value), LLONG_MIN, LLONG_MAX, number)) {
                tag('h');
                append_be64(data, static_cast<uint64_t>(number));
                outcome = Outcome::Written;
            }
        } else if (is(typed.double_)) {
            PyObject *number_field = field_of(value, typed.double_value);
            if (number_field != nullptr && PyFloat_CheckExact(number_field)) {
                tag('d');
                // Keeps all 64 bits of the double, unlike a plain float, which is written as 'f'.
                append_be64(data, std::bit_cast<uint64_t>(PyFloat_AS_DOUBLE(number_field)));
                outcome = Outcome::Written;
            }
        } else if (is(typed.timetag)) {
            PyObject *raw = field_of(value, typed.timetag_raw);
            if (raw != nullptr && is_exact_int(raw)) {
                // A negative or too large value raises here; the error is cleared and the value is
                // delegated.
                const unsigned long long tag_bits = PyLong_AsUnsignedLongLong(raw);
                if (tag_bits == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
                    PyErr_Clear();
                } else {
                    tag('t');
                    append_be64(data, tag_bits);
                    outcome = Outcome::Written;
                }
            }
        } else if (is(typed.character)) {
            PyObject *character = field_of(value, typed.char_value);
            if (character != nullptr && PyUnicode_CheckExact(character) && PyUnicode_GET_LENGTH(character) == 1) {
                tag('c');
                // The code point as a 32-bit big-endian number, so 'A' gives 00 00 00 41.
                append_be32(data, PyUnicode_READ_CHAR(character, 0));
                outcome = Outcome::Written;
            }
        } else if (is(typed.symbol)) {
            PyObject *symbol = field_of(value, typed.symbol_value);
            if (symbol != nullptr && PyUnicode_CheckExact(symbol))
                outcome = text(symbol, 'S');
        } else if (is(typed.midi_class) || is(typed.rgba_class)) {
            const bool midi = is(typed.midi_class);
            const Py_ssize_t *offsets = midi ? typed.midi : typed.rgba;
            uint8_t bytes[4];
            // A field outside 0..255 returns before anything is tagged, leaving outcome Delegated.
            for (int i = 0; i < 4; ++i) {
                if (!int_in(field_of(value, offsets[i]), 0, 255, number))
                    return true;
                bytes[i] = static_cast<uint8_t>(number);
            }
            tag(midi ? 'm' : 'r');
            data.append(bytes, 4);
            outcome = Outcome::Written;
        } else if (is(typed.impulse_class)) {
            // Impulse carries a tag and no data bytes.
            tag('I');
            outcome = Outcome::Written;
        } else {
            return false;
        }
        return true;
    }

    const MessageWriter &writer_;
    PyObject *top_values_; // the message's values (a tuple), borrowed for the call
};

// Copies n bytes and zero-fills the rest of the field, which needs n <= field_size. For "/a" with
// a 4-byte field, the bytes written are '/', 'a', 0, 0.
uint8_t *copy_field(uint8_t *out, const uint8_t *bytes, size_t n, size_t field_size) {
    // memcpy is skipped for zero bytes, so a null source pointer never reaches it.
    if (n != 0)
        std::memcpy(out, bytes, n);
    std::memset(out + n, 0, field_size - n);
    return out + field_size;
}

// The address field: a str's padded UTF-8 or an int's 4 bytes. Refused for
// what the package's writer reports, Delegated for other addresses.
Outcome address_field(PyObject *address, const char *&bytes, size_t &size, size_t &field_size, uint8_t (&number)[4]) {
    if (Py_IS_TYPE(address, &PyUnicode_Type)) {
        Py_ssize_t length = 0;
        bytes = PyUnicode_AsUTF8AndSize(address, &length);
        if (bytes == nullptr) {
            PyErr_Clear();
            return Outcome::Refused;
        }
        size = static_cast<size_t>(length);
        if (std::memchr(bytes, 0, size) != nullptr)
            return Outcome::Refused;
        field_size = static_cast<size_t>(osc_string_size(size));
        return Outcome::Written;
    }
    long long value = 0;
    // bool is not an exact int, so a True or False address is delegated rather than written as 1
    // or 0.
    if (is_exact_int(address)) {
        if (!int_in(address, INT32_MIN, INT32_MAX, value))
            return Outcome::Refused;
        store_be32(number, static_cast<uint32_t>(static_cast<int32_t>(value)));
        bytes = reinterpret_cast<const char *>(number);
        size = field_size = 4;
        return Outcome::Written;
    }
    return Outcome::Delegated;
}

PyObject *write_message(const MessageWriter &writer, PyObject *address, PyObject *values) {
    const char *address_bytes = nullptr;
    size_t address_size = 0, field_size = 0;
    uint8_t number[4];
    Outcome outcome = address_field(address, address_bytes, address_size, field_size, number);
    // Built even when the address is not Written; the loop below then writes no value.
    ArgumentWriter arguments(writer, values);
    for (Py_ssize_t i = 0; outcome == Outcome::Written && i < PyTuple_GET_SIZE(values); ++i)
        outcome = arguments.value(PyTuple_GET_ITEM(values, i), 0);
    // Refused gives None, so the Python side reports the reason. Delegated runs the checked writer
    // on the original address and values, and the buffers written so far are dropped.
    switch (outcome) {
    case Outcome::Refused: Py_RETURN_NONE;
    case Outcome::Delegated: return checked_write(writer.encode.ptr(), address, values);
    case Outcome::Failed: return nullptr;
    case Outcome::Written: break;
    }
    const size_t tags_size = static_cast<size_t>(osc_string_size(arguments.tags.size()));
    const size_t data_size = arguments.data.size();
    // Each part is smaller than half the address space, so the sum cannot wrap.
    const size_t total = field_size + tags_size + data_size;
    // A total beyond what a bytes object can hold is reported as MemoryError.
    if (total > static_cast<size_t>(PY_SSIZE_T_MAX))
        return PyErr_NoMemory();
    // Created without contents; copy_field and the memcpy below write every one of its bytes.
    PyObject *result = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(total));
    if (result == nullptr)
        return nullptr;
    auto *out = reinterpret_cast<uint8_t *>(PyBytes_AS_STRING(result));
    out = copy_field(out, reinterpret_cast<const uint8_t *>(address_bytes), address_size, field_size);
    out = copy_field(out, arguments.tags.data(), arguments.tags.size(), tags_size);
    if (data_size != 0)
        std::memcpy(out, arguments.data.data(), data_size);
    return result;
}

PyObject *write(PyObject *capsule, PyObject *const *args, Py_ssize_t nargs) {
    // The capsule is the function's self, set by PyCFunction_NewEx.
    auto *writer = static_cast<MessageWriter *>(PyCapsule_GetPointer(capsule, kCapsuleName));
    if (writer == nullptr)
        return nullptr;
    // Positional only, because of METH_FASTCALL. A tuple subclass passes PyTuple_Check, but any
    // other values object is rejected here.
    if (nargs != 2 || !PyTuple_Check(args[1])) {
        PyErr_SetString(PyExc_TypeError, "write() takes an address and a tuple of values");
        return nullptr;
    }
    // Done before any step can throw, so running out of memory still reaches Python as
    // MemoryError.
    prepare_thread_for_exceptions();
    try {
        return write_message(*writer, args[0], args[1]);
    } catch (nb::python_error &error) {
        // A Python error raised as a C++ exception by a helper is put back into Python's error
        // state, so returning null raises it.
        error.restore();
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    }
    return nullptr;
}

// The capsule's destructor; deleting the struct releases its references to encode, the classes and
// the name.
void free_writer(PyObject *capsule) {
    delete static_cast<MessageWriter *>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

} // namespace

nb::object make_message_writer(nb::handle encode, nb::handle values) {
    if (!PyCallable_Check(encode.ptr()))
        throw nb::type_error("encode must be callable");
    // Held by unique_ptr until the capsule exists, so a throw before then frees it.
    auto writer = std::make_unique<MessageWriter>();
    writer->encode = nb::borrow(encode);
    writer->typed = typed_value_classes(values);
    // Interned, so attribute lookups with it skip hashing the name.
    PyObject *name = PyUnicode_InternFromString("to_datagram");
    if (name == nullptr)
        throw nb::python_error();
    writer->to_datagram_name = nb::steal(name);
    writer->definition.ml_name = "write";
    // ml_meth is declared as a PyCFunction, so the fastcall function is stored cast to that type
    // through a plain function pointer type.
    writer->definition.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(write));
    writer->definition.ml_flags = METH_FASTCALL;
    writer->definition.ml_doc = "write(address, values, /)\n--\n\n"
                                "The datagram, or None where the package's writer must say why not.";
    nb::object capsule = nb::steal(PyCapsule_New(writer.get(), kCapsuleName, free_writer));
    if (!capsule.is_valid())
        throw nb::python_error();
    // From here on the capsule owns the struct: if making the function fails, dropping the capsule
    // frees it through free_writer.
    MessageWriter *kept = writer.release();
    nb::object function = nb::steal(PyCFunction_NewEx(&kept->definition, capsule.ptr(), nullptr));
    if (!function.is_valid())
        throw nb::python_error();
    return function;
}

} // namespace quillmere
