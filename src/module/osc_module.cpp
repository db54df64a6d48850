// The _osc extension module: its docstring, error translation and the four
// functions. All state lives in each call; the module keeps none.
#include "../decode/osc_decoder.h"
#include "../encode/osc_encoder.h"
#include "osc_errors.h"

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

namespace nb = nanobind;

NB_MODULE(_osc, m) {
    m.attr("__doc__") = nb::str("Native OSC encode/decode for quillmere");
    // Registered before the functions exist, so it is in place for their
    // first call; nanobind consults it ahead of its default translator.
    nb::register_exception_translator(quillmere::translate_osc_decode_error);

    m.def("encode_message", &quillmere::encode_message, nb::arg("address"), nb::arg("contents"),
          "Encode an OSC message with string address to bytes");
    quillmere::install_fast_encode_message(m.attr("encode_message"));
    m.def("encode_message_int", &quillmere::encode_message_int, nb::arg("address"),
          nb::arg("contents"), "Encode an OSC message with int address to bytes");
    m.def("decode_message", &quillmere::decode_message, nb::arg("datagram"),
          "Decode an OSC message datagram. Returns (address, contents).");
    quillmere::install_fast_decode_message(m.attr("decode_message"));
    m.def("decode_bundle", &quillmere::decode_bundle, nb::arg("datagram"),
          "Decode an OSC bundle datagram. Returns (timestamp_or_None, [element_bytes, ...]).");
}
