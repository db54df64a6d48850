// Reads many UDP datagrams per system call and decodes their messages in
// place, for the UDP servers' receiving loop. It opens nothing: it is given the
// descriptor of a socket that Python owns and keeps open while it reads.
#pragma once

#include "../decode/osc_typed_values.h"

#include <nanobind/nanobind.h>

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace quillmere {

// Sender addresses as Python tuples, the same as socket.recvfrom() gives,
// one tuple kept per recent peer so that a steady stream from one peer makes
// no new tuple per datagram. A fixed number of peers: spoofed senders can
// only evict, never grow it.
class SenderTuples {
public:
    nanobind::object of(const sockaddr_storage &address, socklen_t length);

private:
    struct Entry {
        sockaddr_storage address{};
        socklen_t length = 0;
        nanobind::object tuple;
    };
    static constexpr size_t kPeers = 16;
    std::array<Entry, kPeers> entries_;
    size_t last_hit_ = 0;
    size_t next_free_ = 0;
};

class UdpReader {
public:
    // slots: datagrams read per system call at most; slot_size: the bytes
    // kept for each (64 KiB holds any UDP datagram); values: the typed value
    // classes (as _packets takes them), to read h t c S m r I too, or None.
    UdpReader(int fd, size_t slots, size_t slot_size, nanobind::handle values);

    // Reads what is queued, up to max_count datagrams, without waiting.
    nanobind::list read(size_t max_count, bool decode);

private:
    size_t receive(size_t count);
    nanobind::object item(size_t slot, bool decode);

    int fd_;
    size_t slots_;
    size_t slot_size_;
    std::unique_ptr<uint8_t[]> buffer_;
    std::vector<mmsghdr> headers_;
    std::vector<iovec> vectors_;
    std::vector<sockaddr_storage> senders_;
    SenderTuples sender_tuples_;
    std::optional<TypedValueClasses> typed_;
};

// Handles a batch of read() items for a quillmere.receiver.Receiver, as its
// datagrams_read() does: a decoded message whose address has one plain route
// in the Receiver's Dispatcher is handed to that handler from here; every
// other item goes to the Receiver's _datagram_read(). Stops after the item
// that sets receiver.stopping; returns the index after the last item handled.
// An exception that escapes sets receiver.read_position to that index first.
Py_ssize_t run_read_datagrams(nanobind::handle receiver, nanobind::list items, Py_ssize_t start);

} // namespace quillmere
