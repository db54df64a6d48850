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
nanobind::object make_message_reader(nanobind::handle message_class, nanobind::handle bundle_class,
                                     nanobind::handle fallback, const std::string &signature,
                                     const std::string &reads);

} // namespace quillmere
