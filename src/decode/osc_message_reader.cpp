#include "osc_message_reader.h"

#include "osc_bundle.h"
#include "osc_decoder.h"
#include "osc_typed_values.h"
#include "../module/osc_errors.h"

#include <nanobind/stl/string.h>

#include <structmember.h>

#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <initializer_list>
#include <utility>

namespace nb = nanobind;

namespace quillmere {
namespace {

enum class PacketKind { Message, Bundle, Either };

struct MessageReader {
    // The callable's own name, text signature and docstring (the fallback's).
    PyMethodDef definition{};
    std::string name;
    std::string doc;
    nb::object message_class;
    nb::object bundle_class;
    nb::object fallback;
    // What it stands in for: OscMessage.from_datagram (a class, then a
    // message), OscBundle.from_datagram (a class, then a bundle) or
    // decode_datagram (either packet).
    PacketKind kind = PacketKind::Either;
    // The class's slots, as its member descriptors describe them.
    PyMemberDef *address = nullptr;
    PyMemberDef *args = nullptr;
    PyMemberDef *timestamp = nullptr;
    PyMemberDef *timetag = nullptr;
    PyMemberDef *contents = nullptr;
    // The typed value classes, for reading h t c S m r I here too; without
    // them such messages go to the fallback.
    std::optional<TypedValueClasses> typed;
};

constexpr const char *kCapsuleName = "quillmere.MessageReader";

PyMemberDef *slot_of(nb::handle cls, const char *name) {
    nb::object descriptor = nb::steal(PyObject_GetAttrString(cls.ptr(), name));
    if (!descriptor.is_valid())
        throw nb::python_error();
    if (!Py_IS_TYPE(descriptor.ptr(), &PyMemberDescr_Type))
        throw nb::type_error("the message and bundle classes must keep their fields in __slots__");
    return reinterpret_cast<PyMemberDescrObject *>(descriptor.ptr())->d_member;
}

// An object of `cls` with its slots set, without running __init__: what the
// decoder gives needs no checking.
nb::object with_slots(nb::handle cls, std::initializer_list<std::pair<PyMemberDef *, nb::handle>> slots) {
    auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    nb::object object = nb::steal(type->tp_alloc(type, 0));
    if (!object.is_valid())
        throw nb::python_error();
    for (const auto &[member, value] : slots)
        if (PyMember_SetOne(reinterpret_cast<char *>(object.ptr()), member, value.ptr()) != 0)
            throw nb::python_error();
    return object;
}

nb::object as_tuple(const nb::list &list) {
    nb::object tuple = nb::steal(PyList_AsTuple(list.ptr()));
    if (!tuple.is_valid())
        throw nb::python_error();
    return tuple;
}

// Unix seconds of a time tag, the float nearest to it: the difference from the
// Unix epoch is exact in 128 bits and rounded once, and scaling by 2^-32 is
// exact. None for "immediately".
nb::object exact_seconds(uint64_t tag) {
    if (tag == kTimeTagImmediately)
        return nb::none();
    constexpr __int128 kUnixEpochTag = static_cast<__int128>(2208988800) << 32;
    const auto since_unix_epoch = static_cast<__int128>(tag) - kUnixEpochTag;
    return owned(PyFloat_FromDouble(static_cast<double>(since_unix_epoch) * 0x1p-32));
}

// Whether a str holds a zero byte, which would end it early on the wire.
bool text_holds_zero(PyObject *text) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    const void *data = PyUnicode_DATA(text);
    switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND:
        return std::memchr(data, 0, static_cast<size_t>(length)) != nullptr;
    case PyUnicode_2BYTE_KIND:
        return std::char_traits<char16_t>::find(static_cast<const char16_t *>(data), static_cast<size_t>(length), 0) != nullptr;
    default:
        return std::char_traits<char32_t>::find(static_cast<const char32_t *>(data), static_cast<size_t>(length), 0) != nullptr;
    }
}

// Arrays deeper than the writers take are left to them to refuse.
constexpr int kMaxTextSearchDepth = 18;

bool values_hold_zero_text(PyObject *values, int depth) {
    if (depth > kMaxTextSearchDepth)
        return false;
    PyObject *const *items = PySequence_Fast_ITEMS(values);
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(values);
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject *value = items[i];
        if (PyUnicode_Check(value)) {
            if (text_holds_zero(value))
                return true;
        } else if (PyList_Check(value) || PyTuple_Check(value)) {
            if (values_hold_zero_text(value, depth + 1))
                return true;
        }
    }
    return false;
}

// As OscMessage.from_datagram reads one message, alone or as a bundle element.
// A message with types beyond the decoder's is left to the package's reader.
nb::object message_object(const MessageReader &reader, const uint8_t *data, uint64_t size) {
    NestedDecodeCache cache;
    std::optional<DecodedMessage> decoded =
        decode_osc_message_or_decline(data, size, cache, reader.typed ? &*reader.typed : nullptr);
    if (!decoded)
        return nb::object();
    return with_slots(reader.message_class,
                      {{reader.address, decoded->address}, {reader.args, as_tuple(decoded->contents)}});
}

// As OscBundle.from_datagram reads a bundle: the time tag kept as it came.
nb::object bundle_object(const MessageReader &reader, const uint8_t *data, uint64_t size, int32_t depth) {
    if (depth > kMaxBundleDepth)
        throw OscDecodeError("OSC bundle nesting exceeds maximum depth");
    check_bundle_header(data, size);
    OscReader bundle(data, size);
    bundle.take(kBundleHeaderSize, "datagram is not a bundle");
    const uint64_t tag = bundle.read_u64("truncated bundle timestamp");
    nb::object timestamp = exact_seconds(tag);
    nb::object timetag = nb::steal(PyLong_FromUnsignedLongLong(tag));
    if (!timetag.is_valid())
        throw nb::python_error();
    nb::list elements;
    bool declined = false;
    for_each_bundle_element(bundle, [&](const uint8_t *element, uint64_t n) {
        if (declined)
            return;
        nb::object packet = starts_with_bundle_header(element, n) ? bundle_object(reader, element, n, depth + 1)
                                                                  : message_object(reader, element, n);
        if (!packet.is_valid())
            declined = true;
        else
            elements.append(packet);
    });
    if (declined)
        return nb::object();
    return with_slots(reader.bundle_class, {{reader.timestamp, timestamp},
                                            {reader.timetag, timetag},
                                            {reader.contents, as_tuple(elements)}});
}

// The packet's object, or nullptr (no Python error set) when the datagram is
// not one this path takes: the fallback then reads it and reports why.
PyObject *build_packet(const MessageReader &reader, PyObject *datagram) {
    const auto *data = reinterpret_cast<const uint8_t *>(PyBytes_AS_STRING(datagram));
    const auto size = static_cast<uint64_t>(PyBytes_GET_SIZE(datagram));
    const bool bundle = starts_with_bundle_header(data, size);
    if (reader.kind != PacketKind::Either && bundle != (reader.kind == PacketKind::Bundle))
        return nullptr;
    try {
        // An invalid object: declined, for the fallback to read.
        return (bundle ? bundle_object(reader, data, size, 0) : message_object(reader, data, size)).release().ptr();
    } catch (const nb::python_error &) {
    } catch (const std::exception &) {
        // A text that is not UTF-8 leaves Python's error set as well.
        PyErr_Clear();
    }
    return nullptr;
}

// The one keyword the message readers take changes nothing for a message that
// decodes; bundle readers take none.
bool keywords_allowed(const MessageReader &reader, PyObject *kwnames) {
    return kwnames == nullptr ||
           (reader.kind != PacketKind::Bundle && PyTuple_GET_SIZE(kwnames) == 1 &&
            PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, 0), "allow_missing_type_tags") == 0);
}

PyObject *read_message(PyObject *capsule, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    auto *reader = static_cast<MessageReader *>(PyCapsule_GetPointer(capsule, kCapsuleName));
    if (reader == nullptr)
        return nullptr;
    prepare_thread_for_exceptions();
    const bool takes_class = reader->kind != PacketKind::Either;
    const Py_ssize_t data_index = takes_class ? 1 : 0;
    nb::handle own_class = reader->kind == PacketKind::Bundle ? reader->bundle_class : reader->message_class;
    if (nargs == data_index + 1 && keywords_allowed(*reader, kwnames) && PyBytes_CheckExact(args[data_index]) &&
        (!takes_class || args[0] == own_class.ptr())) {
        if (PyObject *packet = build_packet(*reader, args[data_index]))
            return packet;
    }
    // The path that knows every case: it decodes again and raises or
    // recovers as the class layer does.
    return PyObject_Vectorcall(reader->fallback.ptr(), args, static_cast<size_t>(nargs), kwnames);
}

void free_reader(PyObject *capsule) {
    delete static_cast<MessageReader *>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

} // namespace

namespace {

struct CheckedWriter {
    PyMethodDef definition{};
    nb::object encode;
};

constexpr const char *kWriterCapsuleName = "quillmere.CheckedWriter";

// write(address, values): None if the address or a str among the values
// holds a zero byte, else encode(address, *values). One call from Python
// for both: every message the classes write comes this way.
PyObject *write_checked(PyObject *capsule, PyObject *const *args, Py_ssize_t nargs) {
    auto *writer = static_cast<CheckedWriter *>(PyCapsule_GetPointer(capsule, kWriterCapsuleName));
    if (writer == nullptr)
        return nullptr;
    if (nargs != 2 || !PyTuple_Check(args[1])) {
        PyErr_SetString(PyExc_TypeError, "write() takes an address and a tuple of values");
        return nullptr;
    }
    return checked_write(writer->encode.ptr(), args[0], args[1]);
}

void free_writer(PyObject *capsule) {
    delete static_cast<CheckedWriter *>(PyCapsule_GetPointer(capsule, kWriterCapsuleName));
}

} // namespace

PyObject *checked_write(PyObject *encode, PyObject *address, PyObject *values) {
    if ((PyUnicode_Check(address) && text_holds_zero(address)) || values_hold_zero_text(values, 0))
        Py_RETURN_NONE;
    const Py_ssize_t count = PyTuple_GET_SIZE(values);
    // The address and the values side by side, with the slot in front that
    // PY_VECTORCALL_ARGUMENTS_OFFSET lets the callee use.
    constexpr Py_ssize_t kOnStack = 32;
    if (count + 2 <= kOnStack) {
        PyObject *stack[kOnStack];
        stack[1] = address;
        std::memcpy(stack + 2, PySequence_Fast_ITEMS(values), static_cast<size_t>(count) * sizeof(PyObject *));
        return PyObject_Vectorcall(encode, stack + 1,
                                   static_cast<size_t>(count + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    }
    std::unique_ptr<PyObject *[]> heap(new (std::nothrow) PyObject *[static_cast<size_t>(count) + 1]);
    if (!heap)
        return PyErr_NoMemory();
    heap[0] = address;
    std::memcpy(heap.get() + 1, PySequence_Fast_ITEMS(values), static_cast<size_t>(count) * sizeof(PyObject *));
    return PyObject_Vectorcall(encode, heap.get(), static_cast<size_t>(count + 1), nullptr);
}

nb::object make_checked_writer(nb::handle encode) {
    if (!PyCallable_Check(encode.ptr()))
        throw nb::type_error("encode must be callable");
    auto writer = std::make_unique<CheckedWriter>();
    writer->encode = nb::borrow(encode);
    writer->definition.ml_name = "write";
    writer->definition.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(write_checked));
    writer->definition.ml_flags = METH_FASTCALL;
    writer->definition.ml_doc = "write(address, values, /)\n--\n\nNone if a text holds a zero byte, else the datagram.";
    nb::object capsule = nb::steal(PyCapsule_New(writer.get(), kWriterCapsuleName, free_writer));
    if (!capsule.is_valid())
        throw nb::python_error();
    CheckedWriter *kept = writer.release();
    nb::object function = nb::steal(PyCFunction_NewEx(&kept->definition, capsule.ptr(), nullptr));
    if (!function.is_valid())
        throw nb::python_error();
    return function;
}

namespace {

nb::tuple read_fields(nb::bytes datagram, const TypedValueClasses *typed) {
    prepare_thread_for_exceptions();
    const auto *data = reinterpret_cast<const uint8_t *>(PyBytes_AS_STRING(datagram.ptr()));
    const auto size = static_cast<uint64_t>(PyBytes_GET_SIZE(datagram.ptr()));
    NestedDecodeCache cache;
    std::optional<DecodedMessage> decoded = decode_osc_message_or_decline(data, size, cache, typed);
    if (!decoded)
        throw OscDecodeError(typed != nullptr
                                 ? "OSC message left to the package's reader (unknown type tags, or a type tag "
                                   "string without ',' or with unbalanced arrays)"
                                 : "OSC message left to the package's reader (extended type tags, or a type tag "
                                   "string without ',' or with unbalanced arrays)");
    return nb::make_tuple(decoded->address, decoded->contents);
}

} // namespace

nb::tuple message_fields(nb::bytes datagram) { return read_fields(datagram, nullptr); }

nb::object make_fields_reader(nb::handle values) {
    auto typed = std::make_shared<const TypedValueClasses>(typed_value_classes(values));
    return nb::cpp_function([typed](nb::bytes datagram) { return read_fields(datagram, typed.get()); },
                            nb::name("message_fields"), nb::arg("datagram"),
                            nb::sig("def message_fields(datagram: bytes) -> tuple[str, list[typing.Any]]"),
                            "Decode an OSC message datagram whose type tag string begins with ',' and "
                            "balances its arrays, the typed values included, as the package's reader "
                            "reads it. Returns (address, contents); raises OscError for any other.");
}

nb::object make_message_reader(nb::handle message_class, nb::handle bundle_class, nb::handle fallback,
                               const std::string &signature, const std::string &reads, nb::handle values) {
    if (!PyType_Check(message_class.ptr()) || !PyType_Check(bundle_class.ptr()))
        throw nb::type_error("message_class and bundle_class must be classes");
    if (!PyCallable_Check(fallback.ptr()))
        throw nb::type_error("fallback must be callable");
    auto reader = std::make_unique<MessageReader>();
    reader->message_class = nb::borrow(message_class);
    reader->bundle_class = nb::borrow(bundle_class);
    reader->fallback = nb::borrow(fallback);
    if (reads == "message")
        reader->kind = PacketKind::Message;
    else if (reads == "bundle")
        reader->kind = PacketKind::Bundle;
    else if (reads != "packet")
        throw nb::value_error("reads must be \"message\", \"bundle\" or \"packet\"");
    reader->name = nb::cast<std::string>(fallback.attr("__name__"));
    nb::object doc = fallback.attr("__doc__");
    // "name(signature)\n--\n\n" first: what inspect.signature() reads.
    reader->doc = reader->name + signature + "\n--\n\n" + (doc.is_none() ? "" : nb::cast<std::string>(doc));
    reader->definition.ml_name = reader->name.c_str();
    reader->definition.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(read_message));
    reader->definition.ml_flags = METH_FASTCALL | METH_KEYWORDS;
    reader->definition.ml_doc = reader->doc.c_str();
    reader->address = slot_of(message_class, "address");
    reader->args = slot_of(message_class, "args");
    reader->timestamp = slot_of(bundle_class, "_timestamp");
    reader->timetag = slot_of(bundle_class, "_timetag");
    reader->contents = slot_of(bundle_class, "_contents");
    if (!values.is_none())
        reader->typed = typed_value_classes(values);
    nb::object capsule = nb::steal(PyCapsule_New(reader.get(), kCapsuleName, free_reader));
    if (!capsule.is_valid())
        throw nb::python_error();
    MessageReader *kept = reader.release();
    nb::object function = nb::steal(PyCFunction_NewEx(&kept->definition, capsule.ptr(), fallback.attr("__module__").ptr()));
    if (!function.is_valid())
        throw nb::python_error();
    return function;
}

} // namespace quillmere
