// Sending for the clients: one datagram per send() on a UDP socket, and
// framed packets on a TCP connection. Like the reader, these open nothing:
// they are given the descriptor of a socket that Python owns, and close() only
// forgets it, so a send after the client closed fails as Python's would.
//
// Both try the send without waiting and with the GIL held, since on a socket
// with room that is one short system call; only a send that would block lets
// go of the GIL to wait.
#pragma once

#include <nanobind/nanobind.h>

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace quillmere {

// Sends datagrams to one destination, as socket.sendto() does on a blocking
// socket: the same errors, the same errno.
class DatagramSender {
public:
    // address: the destination as socket.getaddrinfo() gives it, numeric
    // (host, port) or (host, port, flowinfo, scope_id); None sends on a
    // connected socket.
    DatagramSender(int fd, nanobind::handle address);

    void send(nanobind::handle data);
    void close() { fd_.store(-1); }

private:
    std::atomic<int> fd_;
    sockaddr_storage destination_{};
    socklen_t destination_length_ = 0;
};

// Frames packets (OSC 1.0's size prefix or OSC 1.1's SLIP) and writes each
// whole. A send that times out after part of its frame went out keeps the
// rest, which goes out before the next frame: the peer never reads a torn
// frame followed by another one.
class StreamSender {
public:
    StreamSender(int fd, bool slip);

    // timeout: seconds the whole send may take, as the socket's timeout
    // bounds sendall() (None: no bound).
    void send(nanobind::handle data, std::optional<double> timeout);
    void close() { fd_.store(-1); }
    // Bytes of a frame cut short, waiting to go before the next one.
    size_t unsent() const { return out_.size() - done_; }

private:
    void append_frame(const uint8_t *data, size_t size);
    void write_out(size_t frame_start, std::optional<double> timeout);
    void give_up(size_t frame_start);

    std::atomic<int> fd_;
    bool slip_;
    std::mutex busy_;  // one send at a time: two threads never interleave their frames
    std::vector<uint8_t> out_;
    size_t done_ = 0;
};

// A packet framed, as quillmere.framing.size_frame and slip_frame frame it.
nanobind::bytes size_frame(nanobind::handle data);
nanobind::bytes slip_frame(nanobind::handle data);

} // namespace quillmere
