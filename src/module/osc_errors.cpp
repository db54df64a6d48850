#include "osc_errors.h"

#include <nanobind/nanobind.h>

namespace nb = nanobind;

namespace quillmere {

void translate_osc_decode_error(const std::exception_ptr &exception, void * /*payload*/) {
    try {
        std::rethrow_exception(exception);
    } catch (const OscDecodeError &error) {
        // Looked up on every failure: the package may have been reloaded or
        // patched since the last one, and failures are not the hot path.
        nb::object exceptions = nb::module_::import_("quillmere.exceptions");
        nb::object osc_error = nb::steal(PyObject_GetAttrString(exceptions.ptr(), "OscError"));
        if (!osc_error.is_valid())
            throw nb::python_error();
        PyErr_SetString(osc_error.ptr(), error.what());
    }
}

} // namespace quillmere
