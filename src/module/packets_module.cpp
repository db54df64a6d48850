// The _packets extension module: native help for the classes of quillmere.osc.
// The codec module (_osc) stays as it is; this one builds on its decoder.
#include "../decode/osc_message_reader.h"
#include "../encode/osc_message_writer.h"
#include "osc_errors.h"

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

namespace nb = nanobind;

// The factories here build callables that carry their own state; nothing is stored on the module
// apart from its functions and docstring.
NB_MODULE(_packets, m) {
    m.attr("__doc__") = nb::str("Native construction of quillmere's OSC message objects");
    // Registered before the functions, so an OscDecodeError from message_fields or a reader
    // reaches Python as quillmere.exceptions.OscError from their first call.
    nb::register_exception_translator(quillmere::translate_osc_decode_error);
    // Only here does values default to None; message_writer and fields_reader require the tuple of
    // classes.
    m.def("message_reader", &quillmere::make_message_reader, nb::arg("message_class"),
          nb::arg("bundle_class"), nb::arg("fallback"), nb::arg("signature"), nb::arg("reads"),
          nb::arg("values") = nb::none(),
          "A native stand-in for the Python function fallback, which reads an OSC datagram "
          "as an object of message_class: it builds message objects itself where it can and "
          "hands every other call to fallback. values: the tuple (Int64, Double, TimeTag, Char, "
          "Symbol, Midi, Rgba, Impulse, an Impulse), to read the typed values too.");
    // The returned callable and checked_writer both take the same encode: values it does not write
    // itself go to the checked writer of this encode, so they come out as checked_writer(encode)
    // would write them.
    m.def("message_writer", &quillmere::make_message_writer, nb::arg("encode"), nb::arg("values"),
          nb::sig("def message_writer(encode: typing.Callable[..., bytes], values: tuple[typing.Any, ...]) -> "
                  "typing.Callable[[object, tuple[typing.Any, ...]], bytes | None]"),
          "A callable write(address, values): the datagram of every message the package writes, "
          "ints past 32 bits and the typed values (the classes in values, as for message_reader) "
          "included; None where the package's writer must say why it cannot; for values of other "
          "kinds, what checked_writer(encode) gives.");
    // nb::sig replaces the signature nanobind would show, giving Python-level types for the
    // callables these functions return.
    m.def("fields_reader", &quillmere::make_fields_reader, nb::arg("values"),
          nb::sig("def fields_reader(values: tuple[typing.Any, ...]) -> "
                  "typing.Callable[[bytes], tuple[str, list[typing.Any]]]"),
          "message_fields that reads the typed values too (the classes in values, as for message_reader).");
    // checked_writer is also the delegate that message_writer's callable uses for subclasses and
    // other objects.
    m.def("checked_writer", &quillmere::make_checked_writer, nb::arg("encode"),
          nb::sig("def checked_writer(encode: typing.Callable[..., bytes]) -> "
                  "typing.Callable[[object, tuple[typing.Any, ...]], bytes | None]"),
          "A callable write(address, values): None if the address or a str among values (a tuple), "
          "inside arrays too, holds a zero byte, else encode(address, *values).");
    // Errors from a malformed datagram come out as OscError through the translator registered
    // above.
    m.def("message_fields", &quillmere::message_fields, nb::arg("datagram"),
          nb::sig("def message_fields(datagram: bytes) -> tuple[str, list[typing.Any]]"),
          "Decode an OSC message datagram whose type tag string begins with ',' and balances its "
          "arrays. Returns (address, contents); raises OscError for any other.");
}
