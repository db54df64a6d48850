// The class layer's fast path: OSC message datagrams straight to objects of
// quillmere.osc.OscMessage, without going through Python code.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

namespace quillmere {

// A callable in place of the Python function `fallback`, with its name,
// docstring and the given text signature. `reads` says which: "message" for
// OscMessage.from_datagram (cls, data, *, allow_missing_type_tags), "bundle"
// for OscBundle.from_datagram (cls, data), "packet" for decode_datagram
// (data, *, allow_missing_type_tags). It builds the objects itself when the
// class given is its own very class, data is exactly bytes and the datagram
// is a packet of the kind that decodes; everything else (subclasses, other
// buffers, malformed datagrams) goes to fallback, which decides and reports.
// Given the typed value classes (values, see typed_value_classes), it reads
// h t c S m r I as well, as the package's reader does; given None, it hands
// such messages to fallback.
nanobind::object make_message_reader(nanobind::handle message_class, nanobind::handle bundle_class,
                                     nanobind::handle fallback, const std::string &signature,
                                     const std::string &reads, nanobind::handle values);

// A callable write(address, values) for the classes' writer: None if the
// address or any str among values (a tuple), inside arrays too, holds a zero
// byte (the package's writer then says which), else encode(address, *values)
// with whatever that raises.
nanobind::object make_checked_writer(nanobind::handle encode);

// What that callable gives for (address, values): a new reference, or
// nullptr with a Python error set.
PyObject *checked_write(PyObject *encode, PyObject *address, PyObject *values);

// (address, contents) of a message datagram, as the _osc module's decoder
// reads it, for a message whose type tag string begins with ',' and closes
// every array it opens and holds only the tags that decoder reads; any other
// datagram raises OscError (the package's reader then reads it or says why).
nanobind::tuple message_fields(nanobind::bytes datagram);

// message_fields that reads h t c S m r I too, as the package's reader does,
// with the typed value classes given (see typed_value_classes).
nanobind::object make_fields_reader(nanobind::handle values);

} // namespace quillmere
