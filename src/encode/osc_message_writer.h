// The classes' writer: one message datagram from an address and its values,
// every value the package writes included (ints past 32 bits as int64, the
// typed values of quillmere.values).
#pragma once

#include <nanobind/nanobind.h>

namespace quillmere {

// A callable write(address, values) (values a tuple) for
// OscMessage.to_datagram and osc.message_datagram. It gives
//
// * the datagram, for a str or int address and values of the exact built-in
//   types, arrays of them and the typed value classes given in `values` (see
//   typed_value_classes), and objects with to_datagram() that gives bytes;
// * None where the package's writer must say why it cannot write them (an
//   int past 64 bits, a text holding a zero byte or without UTF-8 form,
//   arrays nested too deep, a blob past 4 GB, to_datagram() giving no bytes);
// * for anything else (subclasses of the built-in types, other objects),
//   what the checked writer of `encode` gives (make_checked_writer), so that
//   such values are written exactly as before.
nanobind::object make_message_writer(nanobind::handle encode, nanobind::handle values);

} // namespace quillmere
