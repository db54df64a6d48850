// Blobs that carry OSC messages and bundles become objects of the package's
// classes. The classes are looked up on every call, never cached, so the
// module keeps no state and follows a reloaded or patched quillmere.osc.
#include "osc_bundle.h"
#include "osc_decoder.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace quillmere {
namespace {

nb::object osc_class(const char *name) {
    // sys.modules first: once the package is imported (the usual case) that
    // lookup is what an import would return, at a fraction of its cost. A
    // missing module, or one blocked with None, goes through the import
    // machinery, which imports it or raises as an import would.
    nb::str module_name("quillmere.osc");
    PyObject *module = PyImport_GetModule(module_name.ptr());
    if (module == nullptr && PyErr_Occurred())
        throw nb::python_error();
    if (module == nullptr || module == Py_None) {
        Py_XDECREF(module);
        return nb::module_::import_("quillmere.osc").attr(name);
    }
    return nb::steal(module).attr(name);
}

nb::object build_nested_bundle(const uint8_t *data, uint64_t size, int32_t depth,
                               NestedDecodeCache &cache) {
    if (depth > kMaxBundleDepth)
        throw OscDecodeError("OSC bundle nesting exceeds maximum depth");
    check_bundle_header(data, size);
    nb::object bundle_class = osc_class("OscBundle");

    OscReader reader(data, size);
    nb::object timestamp = read_bundle_timestamp(reader);
    nb::list elements;
    // Each element is decoded as soon as its bounds are known; there is no
    // fallback here, so one bad element fails the whole bundle.
    for_each_bundle_element(reader, [&](const uint8_t *element, uint64_t n) {
        elements.append(starts_with_bundle_header(element, n)
                            ? decode_nested_bundle(element, n, depth + 1, cache)
                            : decode_nested_message(element, n, depth + 1, cache));
    });
    return bundle_class(timestamp, "contents"_a = nb::tuple(elements));
}

nb::object build_nested_message(const uint8_t *data, uint64_t size, int32_t depth,
                                NestedDecodeCache &cache) {
    nb::object message_class = osc_class("OscMessage");
    DecodedMessage message = decode_osc_message(data, size, depth, cache);

    const size_t count = nb::len(message.contents);
    nb::object call_args = nb::steal(PyTuple_New(static_cast<Py_ssize_t>(count + 1)));
    if (!call_args.is_valid())
        throw nb::python_error();
    PyTuple_SET_ITEM(call_args.ptr(), 0, message.address.release().ptr());
    for (size_t i = 0; i < count; ++i) {
        PyObject *item = PyList_GET_ITEM(message.contents.ptr(), i);
        PyTuple_SET_ITEM(call_args.ptr(), static_cast<Py_ssize_t>(i + 1), nb::borrow(item).release().ptr());
    }
    nb::object result = nb::steal(PyObject_Call(message_class.ptr(), call_args.ptr(), nullptr));
    if (!result.is_valid())
        throw nb::python_error();
    return result;
}

} // namespace

nb::object decode_nested_bundle(const uint8_t *data, uint64_t size, int32_t depth,
                                NestedDecodeCache &cache) {
    return cache.remember(NestedDecodeCache::Kind::Bundle, data, size, depth,
                          [&] { return build_nested_bundle(data, size, depth, cache); });
}

nb::object decode_nested_message(const uint8_t *data, uint64_t size, int32_t depth,
                                 NestedDecodeCache &cache) {
    return cache.remember(NestedDecodeCache::Kind::Message, data, size, depth,
                          [&] { return build_nested_message(data, size, depth, cache); });
}

} // namespace quillmere
