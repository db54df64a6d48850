/*
 * Turns Python bytes-like objects into socket writes. DatagramSender sends each as one datagram,
 * and StreamSender frames each with a 4-byte big-endian length or SLIP into a buffer it then
 * drains; size_frame and slip_frame return framed bytes instead. Each send is first tried with
 * MSG_DONTWAIT while the GIL is held. On EAGAIN the code polls for room with the GIL released,
 * then tries again. Errors become the OSError subclasses that Python's socket calls raise, and a
 * signal during a call runs its handler before the loop goes on.
 */
#include "senders.h"

#include <nanobind/stl/string.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>

namespace nb = nanobind;

namespace quillmere {
namespace {

// SLIP framing bytes: END delimits a frame, and ESC followed by ESC_END or ESC_ESC stands for an
// END or ESC byte inside the data.
constexpr uint8_t kEnd = 0xC0;
constexpr uint8_t kEsc = 0xDB;
constexpr uint8_t kEscEnd = 0xDC;
constexpr uint8_t kEscEsc = 0xDD;
// MSG_NOSIGNAL makes a closed peer give EPIPE rather than a SIGPIPE that would end the process;
// MSG_DONTWAIT keeps a call holding the GIL from ever blocking.
constexpr int kSendFlags = MSG_DONTWAIT | MSG_NOSIGNAL;

// The bytes of a bytes-like object, as socket.send() takes them ("y*").
class Bytes {
public:
    // The view stays held until destruction, so the pointer from data() is valid for this object's
    // lifetime.
    explicit Bytes(nb::handle object) {
        if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_SIMPLE) != 0)
            throw nb::python_error();
    }
    ~Bytes() { PyBuffer_Release(&view_); }
    Bytes(const Bytes &) = delete;
    Bytes &operator=(const Bytes &) = delete;

    const uint8_t *data() const { return static_cast<const uint8_t *>(view_.buf); }
    size_t size() const { return static_cast<size_t>(view_.len); }

private:
    Py_buffer view_{};
};

[[noreturn]] void raise_errno(int error) {
    // PyErr_SetFromErrno reads errno to pick the subclass and message, so it is set from the saved
    // value first.
    errno = error;
    PyErr_SetFromErrno(PyExc_OSError);  // the subclass socket's calls raise: BlockingIOError, ConnectionRefusedError...
    throw nb::python_error();
}

[[noreturn]] void raise_timeout() {
    PyErr_SetString(PyExc_TimeoutError, "timed out");  // socket.timeout's own text
    throw nb::python_error();
}

// A signal arrived during a system call: run its handler, and go on unless it raised.
void check_signals() {
    if (PyErr_CheckSignals() != 0)
        throw nb::python_error();
}

// Waits, without the GIL, until fd takes more bytes or wait_ms passes (-1: no bound).
int wait_writable(int fd, int wait_ms, int &error) {
    nb::gil_scoped_release unlocked;
    pollfd watched{fd, POLLOUT, 0};
    int ready = ::poll(&watched, 1, wait_ms);
    // errno is saved while the GIL is still released, before retaking the GIL could change it.
    error = errno;
    return ready;
}

// Each END or ESC byte grows by one and two END delimiters are added; for example, data C0 01
// gives 2 + 1 + 2 = 5 bytes, C0 DB DC 01 C0.
size_t slip_size(const uint8_t *data, size_t size) {
    size_t escapes = 0;
    for (size_t i = 0; i < size; ++i)
        escapes += (data[i] == kEnd) | (data[i] == kEsc);
    return size + escapes + 2;
}

// out must hold slip_size(data, size) bytes; returns the position after the closing END.
uint8_t *slip_write(uint8_t *out, const uint8_t *data, size_t size) {
    *out++ = kEnd;  // a receiver that met line noise starts afresh here
    for (size_t i = 0; i < size; ++i) {
        uint8_t byte = data[i];
        if (byte == kEnd) {
            *out++ = kEsc;
            *out++ = kEscEnd;
        } else if (byte == kEsc) {
            *out++ = kEsc;
            *out++ = kEscEsc;
        } else {
            *out++ = byte;
        }
    }
    *out++ = kEnd;
    return out;
}

void check_size_frame(size_t size) {
    if (size > 0xFFFFFFFFu)
        throw nb::value_error("an OSC packet on a stream is at most 4294967295 bytes");
}

// Big-endian length; for example, size 300 writes 00 00 01 2C before the data. The caller must
// have checked the size with check_size_frame.
uint8_t *size_write(uint8_t *out, const uint8_t *data, size_t size) {
    uint32_t length = static_cast<uint32_t>(size);
    out[0] = static_cast<uint8_t>(length >> 24);
    out[1] = static_cast<uint8_t>(length >> 16);
    out[2] = static_cast<uint8_t>(length >> 8);
    out[3] = static_cast<uint8_t>(length);
    if (size)
        std::memcpy(out + 4, data, size);
    return out + 4 + size;
}

nb::bytes new_bytes(size_t size) {
    PyObject *made = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (made == nullptr)
        throw nb::python_error();
    return nb::steal<nb::bytes>(made);
}

uint8_t *bytes_data(nb::bytes &bytes) {
    return reinterpret_cast<uint8_t *>(PyBytes_AS_STRING(bytes.ptr()));
}

// The destination of a numeric address tuple; false if it is not one.
bool parse_destination(nb::handle address, sockaddr_storage &out, socklen_t &length) {
    // Cast errors from a non-tuple or wrongly typed item propagate; the constructor turns them
    // into its value_error.
    nb::tuple tuple = nb::cast<nb::tuple>(address);
    if (tuple.size() != 2 && tuple.size() != 4)
        return false;
    std::string host = nb::cast<std::string>(tuple[0]);
    long port = nb::cast<long>(tuple[1]);
    if (port < 0 || port > 65535)
        return false;
    std::memset(&out, 0, sizeof out);
    // A 2-tuple is read as IPv4 and a 4-tuple as IPv6, so an IPv6 host in a 2-tuple fails
    // inet_pton and gives false.
    if (tuple.size() == 2) {
        auto *v4 = reinterpret_cast<sockaddr_in *>(&out);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) != 1)
            return false;
        length = sizeof(sockaddr_in);
        return true;
    }
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&out);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    v6->sin6_flowinfo = htonl(nb::cast<uint32_t>(tuple[2]));
    v6->sin6_scope_id = nb::cast<uint32_t>(tuple[3]);
    std::string::size_type zone = host.find('%');  // the scope is in tuple[3] already
    if (zone != std::string::npos)
        host.resize(zone);
    if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) != 1)
        return false;
    length = sizeof(sockaddr_in6);
    return true;
}

} // namespace

DatagramSender::DatagramSender(int fd, nb::handle address) : fd_(fd) {
    bool parsed = address.is_none();
    if (!parsed) {
        try {
            parsed = parse_destination(address, destination_, destination_length_);
        } catch (const nb::cast_error &) {
            parsed = false;
        }
    }
    if (!parsed)
        throw nb::value_error("the destination is not a numeric IPv4 or IPv6 address tuple");
}

void DatagramSender::send(nb::handle data) {
    Bytes datagram(data);
    // With no destination the length stays 0, so sendto gets a null address and uses the socket's
    // connected peer.
    const sockaddr *to = destination_length_ ? reinterpret_cast<const sockaddr *>(&destination_) : nullptr;
    for (;;) {
        // Loaded on each pass, so after close() stores -1 the next attempt fails with EBADF.
        int fd = fd_.load();
        if (::sendto(fd, datagram.data(), datagram.size(), kSendFlags, to, destination_length_) >= 0)
            return;
        int error = errno;
        if (error == EINTR) {
            check_signals();
            continue;
        }
        if (error != EAGAIN && error != EWOULDBLOCK)
            raise_errno(error);
        // The send buffer is full: wait for room as a blocking socket would.
        if (wait_writable(fd, -1, error) < 0) {
            if (error != EINTR)
                raise_errno(error);
            check_signals();
        }
    }
}

StreamSender::StreamSender(int fd, bool slip) : fd_(fd), slip_(slip) {}

void StreamSender::append_frame(const uint8_t *data, size_t size) {
    size_t old = out_.size();
    if (slip_) {
        // slip_size is at most 2 * size + 2, so this bound keeps old + 2 * size + 2 from passing
        // SIZE_MAX.
        if (size > (SIZE_MAX - old - 2) / 2)
            throw std::bad_alloc();
        out_.resize(old + slip_size(data, size));
        slip_write(out_.data() + old, data, size);
    } else {
        check_size_frame(size);
        out_.resize(old + 4 + size);
        size_write(out_.data() + old, data, size);
    }
}

void StreamSender::send(nb::handle data, std::optional<double> timeout) {
    Bytes packet(data);
    // An uncontended lock is taken without releasing the GIL; only a contended one waits with the
    // GIL released.
    std::unique_lock<std::mutex> lock(busy_, std::try_to_lock);
    if (!lock.owns_lock()) {
        nb::gil_scoped_release unlocked;  // the thread sending may need the GIL to finish
        lock.lock();
    }
    if (done_ == out_.size()) {
        out_.clear();
        done_ = 0;
    }
    // The new frame goes after any bytes left from a send cut short, so those go out first.
    size_t frame_start = out_.size();
    append_frame(packet.data(), packet.size());
    write_out(frame_start, timeout);
}

void StreamSender::give_up(size_t frame_start) {
    // If done_ passed frame_start, part of the new frame went out and all of it is kept. For
    // example, with 6 bytes left over and 8 sent, the first 8 are erased and the new frame's rest
    // stays for the next send.
    if (done_ <= frame_start)
        out_.resize(frame_start);  // none of the new frame went out: it is not sent at all
    out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(done_));
    done_ = 0;
}

void StreamSender::write_out(size_t frame_start, std::optional<double> timeout) {
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> deadline;
    while (done_ < out_.size()) {
        int fd = fd_.load();
        ssize_t sent = ::send(fd, out_.data() + done_, out_.size() - done_, kSendFlags);
        if (sent >= 0) {
            done_ += static_cast<size_t>(sent);
            continue;
        }
        int error = errno;
        try {
            if (error == EINTR) {
                check_signals();
                continue;
            }
            if (error != EAGAIN && error != EWOULDBLOCK)
                raise_errno(error);
            if (timeout && *timeout <= 0.0)
                raise_errno(EAGAIN);  // a timeout of 0 is a non-blocking socket
            int wait_ms = -1;
            if (timeout) {
                if (!deadline)  // sendall's deadline: for the whole send, set when it first waits
                    deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(*timeout));
                // The time left is measured on each pass against the one deadline, so time spent
                // sending between waits also counts.
                double left = std::chrono::duration<double, std::milli>(*deadline - Clock::now()).count();
                if (left <= 0.0)
                    raise_timeout();
                // Rounded up so that poll does not wake just before the deadline and loop once
                // more. For example, 2.3 ms left gives a wait of 3 ms.
                wait_ms = left >= INT_MAX ? INT_MAX : static_cast<int>(std::ceil(left));
            }
            if (wait_writable(fd, wait_ms, error) < 0) {
                if (error != EINTR)
                    raise_errno(error);
                check_signals();
            }
        } catch (...) {
            // Any error, the timeout included, drops the bytes already sent and keeps the unsent
            // rest for the next send; unsent() then reports them.
            give_up(frame_start);
            throw;
        }
    }
    out_.clear();
    done_ = 0;
}

nb::bytes size_frame(nb::handle data) {
    Bytes packet(data);
    check_size_frame(packet.size());
    // Four bytes of length and then the packet; check_size_frame has already bounded the size to
    // 32 bits.
    nb::bytes framed = new_bytes(packet.size() + 4);
    size_write(bytes_data(framed), packet.data(), packet.size());
    return framed;
}

nb::bytes slip_frame(nb::handle data) {
    Bytes packet(data);
    // Keeps the largest SLIP size, 2 * size + 2, within what a bytes object can hold.
    if (packet.size() > (static_cast<size_t>(PY_SSIZE_T_MAX) - 2) / 2)
        throw std::bad_alloc();
    nb::bytes framed = new_bytes(slip_size(packet.data(), packet.size()));
    slip_write(bytes_data(framed), packet.data(), packet.size());
    return framed;
}

} // namespace quillmere
