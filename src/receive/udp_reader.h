// Reads many UDP datagrams per system call and decodes their messages in
// place, for the UDP servers' receiving loop. It opens nothing: it is given the
// descriptor of a socket that Python owns and keeps open while it reads.
#pragma once

#include <nanobind/nanobind.h>

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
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
    // kept for each (64 KiB holds any UDP datagram).
    UdpReader(int fd, size_t slots, size_t slot_size);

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
};

} // namespace quillmere
