// The _udp extension module: the UDP servers' native receiving path. The
// codec module (_osc) opens and reads no socket; this one reads from sockets
// that Python opened and owns.
#include "udp_reader.h"
#include "ws_frames.h"
#include "../send/senders.h"

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>

namespace nb = nanobind;

// Python opens, owns and closes the sockets; these classes and functions are given only their
// descriptors.
NB_MODULE(_udp, m) {
    m.attr("__doc__") = nb::str("Native UDP receiving for quillmere's servers");
    // The constructor checks slots against 1..1024 and slot_size against 1..65536, and requires an
    // IPv4 or IPv6 socket. It reserves slots times slot_size bytes, so the defaults take 4 MB.
    // values may be None, and then the typed values are not read.
    nb::class_<quillmere::UdpReader>(m, "DatagramReader",
                                     "Reads queued datagrams from a UDP socket, many per system call")
        .def(nb::init<int, size_t, size_t, nb::handle>(), nb::arg("fd"), nb::arg("slots") = 64,
             nb::arg("slot_size") = 65536, nb::arg("values").none() = nb::none())
        .def("read", &quillmere::UdpReader::read, nb::arg("max_count"), nb::arg("decode") = true,
             "Read up to max_count queued datagrams without waiting. Returns a list of "
             "(address, contents, sender, datagram): address and contents are the decoded "
             "message; or None and False for a message the decoder refused; or None and None "
             "for a bundle, or any datagram when decode is false; or None and the reason a "
             "datagram was cut short.");
    // address accepts None, as the .none() marker allows.
    nb::class_<quillmere::DatagramSender>(m, "DatagramSender", "Sends datagrams to one destination")
        .def(nb::init<int, nb::handle>(), nb::arg("fd"), nb::arg("address").none())
        .def("send", &quillmere::DatagramSender::send, nb::arg("data"),
             "Send one datagram, raising OSError as socket.sendto() does.")
        .def("close", &quillmere::DatagramSender::close, "Forget the socket: later sends fail with EBADF.");
    nb::class_<quillmere::StreamSender>(m, "StreamSender", "Sends framed packets on a TCP connection")
        .def(nb::init<int, bool>(), nb::arg("fd"), nb::arg("slip"))
        .def("send", &quillmere::StreamSender::send, nb::arg("data"), nb::arg("timeout").none(),
             "Frame one packet and send it whole within timeout seconds (None: no bound), "
             "raising OSError as socket.sendall() does.")
        .def("close", &quillmere::StreamSender::close, "Forget the socket: later sends fail with EBADF.");
    // Framing helpers for the stream senders' wire formats, exposed to Python as well.
    m.def("size_frame", &quillmere::size_frame, nb::arg("packet"), "The packet after its 32-bit big-endian size.");
    m.def("slip_frame", &quillmere::slip_frame, nb::arg("packet"), "The packet SLIP-encoded, END before and after.");
    // Returns the payloads it read and the position after the last whole frame, so a caller can
    // keep the rest of data for the next call.
    m.def("ws_binary_frames", &quillmere::ws_binary_frames, nb::arg("data"), nb::arg("start"),
          nb::arg("max_frame"), nb::arg("masked"),
          "Read whole unfragmented binary WebSocket frames from data[start:] (unmasking a client's) up to "
          "the first frame that is anything else or not yet complete. Returns (payloads, position).");
    // A negative start counts as 0. Handling stops after any item that leaves receiver.stopping
    // true. If a Python error escapes, the index after the item in progress is stored in
    // receiver.read_position before the error goes on up.
    m.def("run_read_datagrams", &quillmere::run_read_datagrams, nb::arg("receiver"), nb::arg("items"),
          nb::arg("start") = 0,
          "Handle read()'s items as receiver.datagrams_read(items, start) does: a decoded message "
          "with one plain route is handed to its handler here, every other item to "
          "receiver._datagram_read(item). Returns the index after the last item handled.");
}
