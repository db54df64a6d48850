// The _packets extension module: native help for the classes of quillmere.osc.
// The codec module (_osc) stays as it is; this one builds on its decoder.
#include "../decode/osc_message_reader.h"

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

namespace nb = nanobind;

NB_MODULE(_packets, m) {
    m.attr("__doc__") = nb::str("Native construction of quillmere's OSC message objects");
    m.def("message_reader", &quillmere::make_message_reader, nb::arg("message_class"),
          nb::arg("bundle_class"), nb::arg("fallback"), nb::arg("signature"), nb::arg("reads"),
          "A native stand-in for the Python function fallback, which reads an OSC datagram "
          "as an object of message_class: it builds message objects itself where it can and "
          "hands every other call to fallback.");
}
