#include "osc_decoder.h"
#include "osc_typed_values.h"

#include "../wire/osc_reader.h"
#include "../wire/osc_wire.h"

#include <bit>
#include <cstring>
#include <string>
#include <string_view>
#include <optional>
#include <vector>

namespace nb = nanobind;

namespace quillmere {
namespace {

bool is_ascii(std::string_view text) {
    const char *p = text.data();
    const size_t n = text.size();
    size_t i = 0;
    for (; n - i >= 8; i += 8) {
        uint64_t word;
        std::memcpy(&word, p + i, 8);
        if ((word & 0x8080808080808080ull) != 0)
            return false;
    }
    for (; i < n; ++i)
        if (static_cast<unsigned char>(p[i]) & 0x80)
            return false;
    return true;
}

// Strict UTF-8; invalid bytes raise nanobind's conversion error. Addresses and
// most strings are ASCII: those are copied straight into a new compact str,
// which is what the UTF-8 decoder would make of them, without its dispatch.
nb::str osc_text(std::string_view text) {
    if (!is_ascii(text))
        return nb::str(text.data(), text.size());
    PyObject *result = PyUnicode_New(static_cast<Py_ssize_t>(text.size()), 127);
    if (result == nullptr)
        throw nb::python_error();
    std::memcpy(PyUnicode_1BYTE_DATA(result), text.data(), text.size());
    return nb::steal<nb::str>(result);
}

// The least number of payload bytes each tag needs: strings count only their
// shortest padded form, blobs only their size field. Tags that decoding will
// reject count nothing, so they are reported in tag order later; whether there
// is one is noted on the way (only tags outside the common ones are looked at).
struct TagSummary {
    uint64_t minimum_payload = 0;
    bool unknown_tag = false;
    // Arrays opened and not yet closed, and whether a ']' came with none
    // open: only the package's readers refuse such a tag string.
    uint64_t open_arrays = 0;
    bool stray_close = false;
    // Any '[' or ']' at all: the arguments are then read as nested lists.
    bool brackets = false;
};

bool is_known_tag(char tag);

// The tags read only where the typed value classes are given (_packets'
// readers); _osc's decoder refuses them.
bool is_typed_tag(char tag) {
    switch (tag) {
    case 'h': case 't': case 'c': case 'S': case 'm': case 'r': case 'I': return true;
    default: return false;
    }
}

// typed: whether the typed tags are read (and so counted) too.
[[gnu::always_inline]] inline TagSummary summarize_tags(std::string_view tags, bool typed = false) {
    TagSummary summary;
    for (size_t i = 1; i < tags.size(); ++i) {
        const char tag = tags[i];
        if (typed && is_typed_tag(tag)) {
            summary.minimum_payload += tag == 'I' ? 0 : (tag == 'h' || tag == 't') ? 8 : 4;
            continue;
        }
        switch (tag) {
        case 'i': case 'f': case 's': case 'b': summary.minimum_payload += 4; break;
        case 'd': summary.minimum_payload += 8; break;
        case '[':
            ++summary.open_arrays;
            summary.brackets = true;
            break;
        case ']':
            summary.brackets = true;
            summary.stray_close |= summary.open_arrays == 0;
            summary.open_arrays -= summary.open_arrays != 0;
            break;
        default: summary.unknown_tag |= !is_known_tag(tag); break;
        }
    }
    return summary;
}

uint64_t minimum_payload_size(std::string_view tags) {
    return summarize_tags(tags).minimum_payload;
}

bool is_known_tag(char tag) {
    switch (tag) {
    case 'i': case 'f': case 'd': case 's': case 'b':
    case 'T': case 'F': case 'N': case '[': case ']': return true;
    default: return false;
    }
}

// A cheap test, without throwing, of what decode_osc_message checks before it
// makes any Python object, plus the tag characters. Most blobs that are not
// OSC messages fail it, and then need no nested attempt at all: the attempt
// would fail and leave the blob as bytes anyway.
bool may_hold_osc_message(const uint8_t *data, uint64_t size) {
    OscReader reader(data, size);
    std::string_view address, tags;
    if (!reader.try_read_osc_string(address) || !reader.try_read_osc_string(tags))
        return false;
    if (!reader.has(minimum_payload_size(tags)))
        return false;
    for (size_t i = 1; i < tags.size(); ++i) {
        if (!is_known_tag(tags[i]))
            return false;
    }
    return true;
}

std::string unknown_tag_message(char tag) {
    std::string message = "Unable to parse type '";
    const auto byte = static_cast<unsigned char>(tag);
    if (byte < 0x80) {
        message += tag;
    } else {
        // A lone byte >= 0x80 is not UTF-8; show it escaped so the message
        // stays valid text.
        static constexpr char kHex[] = "0123456789abcdef";
        message += "\\x";
        message += kHex[byte >> 4];
        message += kHex[byte & 0xF];
    }
    message += "'";
    return message;
}

// A blob that holds an OSC bundle or message becomes an OscBundle or
// OscMessage; any failure of either attempt leaves it as bytes.
nb::object try_decode_nested_blob(const uint8_t *data, uint64_t size, int32_t depth,
                                  NestedDecodeCache &cache) {
    if (starts_with_bundle_header(data, size)) {
        try {
            return decode_nested_bundle(data, size, depth, cache);
        } catch (...) {
            PyErr_Clear();
        }
    }
    if (!may_hold_osc_message(data, size))
        return nb::object();
    try {
        return decode_nested_message(data, size, depth, cache);
    } catch (...) {
        PyErr_Clear();
    }
    return nb::object();
}

nb::object decode_osc_blob(OscReader &reader, int32_t depth, NestedDecodeCache &cache) {
    const uint32_t size = reader.read_u32("truncated blob size");
    // Unlike a string's, a blob's zero fill must lie inside the datagram.
    reader.require(size, "truncated blob data");
    const uint8_t *data = reader.take(osc_padded_size(size), "truncated blob data");
    if (depth <= kMaxBlobDecodeDepth) {
        if (nb::object nested = try_decode_nested_blob(data, size, depth + 1, cache);
            nested.is_valid())
            return nested;
    }
    return nb::bytes(data, size);
}

// A code that chr() takes: the package's reader refuses any other.
bool is_character(uint32_t code) { return code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF); }

PyObject *small_int(long value) {
    PyObject *number = PyLong_FromLong(value);
    if (number == nullptr)
        throw nb::python_error();
    return number;
}

// h t c S m r I as the package's reader gives them: h a plain int, the others
// the typed values of quillmere.values, 'I' always the same Impulse. Any
// failure raises; the caller's fallback reads the message again and says why.
nb::object decode_typed_argument(char tag, OscReader &reader, const TypedValueClasses &typed) {
    switch (tag) {
    case 'h': return owned(PyLong_FromLongLong(static_cast<int64_t>(reader.read_u64("truncated int64"))));
    case 't':
        return typed_value(typed.timetag,
                           {{typed.timetag_raw, PyLong_FromUnsignedLongLong(reader.read_u64("truncated time tag"))}});
    case 'c': {
        const uint32_t code = reader.read_u32("truncated char");
        if (!is_character(code))
            throw OscDecodeError("OSC char is not a character");
        return typed_value(typed.character, {{typed.char_value, PyUnicode_FromOrdinal(static_cast<int>(code))}});
    }
    case 'S': {
        nb::str text = osc_text(reader.read_osc_string());
        return typed_value(typed.symbol, {{typed.symbol_value, text.release().ptr()}});
    }
    case 'm':
    case 'r': {
        const uint8_t *bytes = reader.take(4, tag == 'm' ? "truncated MIDI message" : "truncated RGBA colour");
        const Py_ssize_t *offsets = tag == 'm' ? typed.midi : typed.rgba;
        return typed_value(tag == 'm' ? typed.midi_class : typed.rgba_class,
                           {{offsets[0], small_int(bytes[0])}, {offsets[1], small_int(bytes[1])},
                            {offsets[2], small_int(bytes[2])}, {offsets[3], small_int(bytes[3])}});
    }
    case 'I': return typed.impulse;
    default: throw OscDecodeError(unknown_tag_message(tag));
    }
}

// New references (null with a Python error set if one cannot be made).
inline PyObject *new_osc_int(OscReader &reader) {
    return PyLong_FromLong(static_cast<int32_t>(reader.read_u32("truncated int")));
}

inline PyObject *new_osc_float(OscReader &reader) {
    const auto value = std::bit_cast<float>(reader.read_u32("truncated float"));
    return PyFloat_FromDouble(static_cast<double>(value));
}

nb::object decode_osc_argument(char tag, OscReader &reader, int32_t depth,
                               NestedDecodeCache &cache, const TypedValueClasses *typed) {
    switch (tag) {
    case 'i': return owned(new_osc_int(reader));
    case 'f': return owned(new_osc_float(reader));
    case 'd': {
        const auto value = std::bit_cast<double>(reader.read_u64("truncated double"));
        return owned(PyFloat_FromDouble(value));
    }
    case 's': return osc_text(reader.read_osc_string());
    case 'b': return decode_osc_blob(reader, depth, cache);
    case 'T': return nb::borrow(Py_True);
    case 'F': return nb::borrow(Py_False);
    case 'N': return nb::none();
    default:
        if (typed != nullptr)
            return decode_typed_argument(tag, reader, *typed);
        throw OscDecodeError(unknown_tag_message(tag));
    }
}

void append_to(nb::handle list, nb::handle value) {
    if (PyList_Append(list.ptr(), value.ptr()) != 0)
        throw nb::python_error();
}

// Without arrays every tag after the ',' is one argument: the list is made at
// its final size and filled in place.
nb::list decode_osc_arguments_flat(std::string_view tags, OscReader &reader, int32_t depth,
                                   NestedDecodeCache &cache, const TypedValueClasses *typed) {
    // The first tag character (normally the comma) is no argument.
    const size_t count = tags.empty() ? 0 : tags.size() - 1;
    nb::list contents = nb::borrow<nb::list>(owned(PyList_New(static_cast<Py_ssize_t>(count))));
    // Slots not yet filled hold NULL, which the list's deallocation skips if
    // an argument fails.
    for (size_t i = 0; i < count; ++i) {
        // Ints, floats and strings, most of what messages carry, are read in
        // line; a call per argument costs about as much as reading it.
        PyObject *value;
        switch (const char tag = tags[i + 1]) {
        case 'i': value = new_osc_int(reader); break;
        case 'f': value = new_osc_float(reader); break;
        case 's': value = osc_text(reader.read_osc_string()).release().ptr(); break;
        default: value = decode_osc_argument(tag, reader, depth, cache, typed).release().ptr(); break;
        }
        if (value == nullptr)
            throw nb::python_error();
        PyList_SET_ITEM(contents.ptr(), static_cast<Py_ssize_t>(i), value);
    }
    return contents;
}

// Out of line: its vector of open arrays would otherwise weigh on the frame
// of every message's decode.
[[gnu::noinline]] nb::list decode_osc_arguments_nested(std::string_view tags, OscReader &reader, int32_t depth,
                                     NestedDecodeCache &cache, const TypedValueClasses *typed) {
    nb::list contents;
    // Arrays still open; each was appended to its parent when it opened.
    std::vector<nb::object> open_arrays;
    for (size_t i = 1; i < tags.size(); ++i) {
        nb::handle top = open_arrays.empty() ? nb::handle(contents) : open_arrays.back();
        const char tag = tags[i];
        if (tag == '[') {
            nb::object array = owned(PyList_New(0));
            append_to(top, array);
            open_arrays.push_back(std::move(array));
        } else if (tag == ']') {
            // A stray ']' with no open array is ignored.
            if (!open_arrays.empty())
                open_arrays.pop_back();
        } else {
            append_to(top, decode_osc_argument(tag, reader, depth, cache, typed));
        }
    }
    return contents;
}

// What the package's own readers ask of a tag string beyond the decoder's
// checks: a ',' first (a message whose ',' was lost would otherwise read as
// one without arguments) and every array closed that was opened.
bool is_well_formed_tag_string(std::string_view tags, const TagSummary &summary) {
    return !tags.empty() && tags[0] == ',' && summary.open_arrays == 0 && !summary.stray_close;
}

} // namespace

namespace {

// decline_unknown_tags: a tag string with a tag this decoder does not read
// gives no message (nullopt) instead of the error it would raise. typed: the
// typed value classes, for a decoder that reads h t c S m r I too.
std::optional<DecodedMessage> decode_message_fields(const uint8_t *data, uint64_t size, int32_t depth,
                                                    NestedDecodeCache &cache, bool decline_unknown_tags,
                                                    const TypedValueClasses *typed) {
    OscReader reader(data, size);
    const std::string_view address = reader.read_osc_string();
    const std::string_view tags = reader.read_osc_string();
    const TagSummary summary = summarize_tags(tags, typed != nullptr);
    if (decline_unknown_tags && (summary.unknown_tag || !is_well_formed_tag_string(tags, summary)))
        return std::nullopt;
    // Rejects a datagram that cannot hold its declared arguments before any
    // Python object is made.
    reader.require(summary.minimum_payload, "payload too small for type tags");

    nb::list contents = summary.brackets ? decode_osc_arguments_nested(tags, reader, depth, cache, typed)
                                         : decode_osc_arguments_flat(tags, reader, depth, cache, typed);
    // The address is made last, so a malformed argument is reported before
    // an address that is not UTF-8.
    return DecodedMessage{osc_text(address), std::move(contents)};
}

} // namespace

DecodedMessage decode_osc_message(const uint8_t *data, uint64_t size, int32_t depth,
                                  NestedDecodeCache &cache) {
    return *decode_message_fields(data, size, depth, cache, false, nullptr);
}

std::optional<DecodedMessage> decode_osc_message_or_decline(const uint8_t *data, uint64_t size,
                                                            NestedDecodeCache &cache,
                                                            const TypedValueClasses *typed) {
    return decode_message_fields(data, size, 0, cache, true, typed);
}

nb::tuple decode_message(nb::bytes datagram) {
    prepare_thread_for_exceptions();
    const auto *data = reinterpret_cast<const uint8_t *>(PyBytes_AS_STRING(datagram.ptr()));
    const auto size = static_cast<uint64_t>(PyBytes_GET_SIZE(datagram.ptr()));
    NestedDecodeCache cache;
    DecodedMessage message = decode_osc_message(data, size, 0, cache);
    return nb::make_tuple(message.address, message.contents);
}

namespace {

// nanobind's entry point for decode_message: the address of a function in
// nanobind's code, set once when the module is made. It holds no Python
// object and nothing that a call changes.
vectorcallfunc general_decode_message = nullptr;

// A short way into decode_message for the usual call, one positional exact
// bytes: no argument conversion and no nanobind result cast, the tuple built
// in place. A malformed datagram raises OscError with its text here, as the
// registered translator would; any other failure (text that is not UTF-8, no
// memory) and every other call go to nanobind's entry point, so that their
// errors stay those of the general path.
PyObject *fast_decode_message(PyObject *function, PyObject *const *args, size_t nargsf,
                              PyObject *kwnames) {
    if (kwnames != nullptr || PyVectorcall_NARGS(nargsf) != 1 || Py_TYPE(args[0]) != &PyBytes_Type)
        return general_decode_message(function, args, nargsf, kwnames);
    try {
        prepare_thread_for_exceptions();
        const auto *data = reinterpret_cast<const uint8_t *>(PyBytes_AS_STRING(args[0]));
        const auto size = static_cast<uint64_t>(PyBytes_GET_SIZE(args[0]));
        NestedDecodeCache cache;
        DecodedMessage message = decode_osc_message(data, size, 0, cache);
        PyObject *result = PyTuple_New(2);
        if (result == nullptr)
            throw nb::python_error();
        PyTuple_SET_ITEM(result, 0, message.address.release().ptr());
        PyTuple_SET_ITEM(result, 1, message.contents.release().ptr());
        return result;
    } catch (const OscDecodeError &) {
        try {
            translate_osc_decode_error(std::current_exception(), nullptr);
        } catch (...) {
            PyErr_Clear();
        }
        if (PyErr_Occurred())
            return nullptr;
    } catch (...) {
        PyErr_Clear();
    }
    return general_decode_message(function, args, nargsf, kwnames);
}

} // namespace

bool install_fast_decode_message(nb::handle function) {
    PyTypeObject *type = Py_TYPE(function.ptr());
    if (!PyType_HasFeature(type, Py_TPFLAGS_HAVE_VECTORCALL) || type->tp_vectorcall_offset <= 0)
        return false;
    auto *slot = reinterpret_cast<vectorcallfunc *>(reinterpret_cast<char *>(function.ptr()) +
                                                    type->tp_vectorcall_offset);
    if (*slot == nullptr || *slot == fast_decode_message)
        return *slot == fast_decode_message;
    general_decode_message = *slot;
    *slot = fast_decode_message;
    return true;
}

} // namespace quillmere
