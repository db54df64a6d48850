#include "udp_reader.h"

#include "../decode/osc_decoder.h"
#include "../module/osc_errors.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace nb = nanobind;

namespace quillmere {
namespace {

[[noreturn]] void raise_os_error() {
    PyErr_SetFromErrno(PyExc_OSError);
    throw nb::python_error();
}

bool same_peer(const sockaddr_storage &a, const sockaddr_storage &b) {
    if (a.ss_family != b.ss_family)
        return false;
    if (a.ss_family == AF_INET) {
        const auto &x = reinterpret_cast<const sockaddr_in &>(a);
        const auto &y = reinterpret_cast<const sockaddr_in &>(b);
        return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    const auto &x = reinterpret_cast<const sockaddr_in6 &>(a);
    const auto &y = reinterpret_cast<const sockaddr_in6 &>(b);
    return x.sin6_port == y.sin6_port && x.sin6_flowinfo == y.sin6_flowinfo &&
           x.sin6_scope_id == y.sin6_scope_id &&
           std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
}

// What socket.recvfrom() makes of an address: (host, port) for IPv4,
// (host, port, flowinfo, scope_id) for IPv6, the host as inet_ntop writes it.
nb::object sender_tuple(const sockaddr_storage &address) {
    char host[INET6_ADDRSTRLEN];
    if (address.ss_family == AF_INET) {
        const auto &v4 = reinterpret_cast<const sockaddr_in &>(address);
        if (inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host) == nullptr)
            raise_os_error();
        return nb::make_tuple(nb::str(host), ntohs(v4.sin_port));
    }
    const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(address);
    if (inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host) == nullptr)
        raise_os_error();
    return nb::make_tuple(nb::str(host), ntohs(v6.sin6_port), ntohl(v6.sin6_flowinfo),
                          v6.sin6_scope_id);
}

bool is_bundle(const uint8_t *data, size_t size) {
    static constexpr char kBundleHeader[8] = {'#', 'b', 'u', 'n', 'd', 'l', 'e', '\0'};
    return size >= sizeof kBundleHeader && std::memcmp(data, kBundleHeader, sizeof kBundleHeader) == 0;
}

int socket_family(int fd) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) != 0)
        raise_os_error();
    return local.ss_family;
}

} // namespace

nb::object SenderTuples::of(const sockaddr_storage &address, socklen_t length) {
    if (entries_[last_hit_].length == length && same_peer(entries_[last_hit_].address, address))
        return entries_[last_hit_].tuple;
    for (size_t i = 0; i < kPeers; ++i) {
        if (entries_[i].length == length && same_peer(entries_[i].address, address)) {
            last_hit_ = i;
            return entries_[i].tuple;
        }
    }
    Entry &entry = entries_[next_free_];
    entry.tuple = sender_tuple(address);
    entry.address = address;
    entry.length = length;
    last_hit_ = next_free_;
    next_free_ = (next_free_ + 1) % kPeers;
    return entry.tuple;
}

UdpReader::UdpReader(int fd, size_t slots, size_t slot_size, nb::handle values)
    : fd_(fd), slots_(slots), slot_size_(slot_size) {
    if (!values.is_none())
        typed_.emplace(typed_value_classes(values));
    if (slots == 0 || slots > 1024)
        throw nb::value_error("slots must be from 1 to 1024");
    if (slot_size == 0 || slot_size > 65536)
        throw nb::value_error("slot_size must be from 1 to 65536");
    const int family = socket_family(fd);
    if (family != AF_INET && family != AF_INET6)
        throw nb::value_error("the socket must be an IPv4 or IPv6 one");
    // Not zeroed: the kernel writes only what arrives, so the pages that no
    // datagram reaches are never touched.
    buffer_.reset(new uint8_t[slots * slot_size]);
    headers_.resize(slots);
    vectors_.resize(slots);
    senders_.resize(slots);
}

size_t UdpReader::receive(size_t count) {
    for (size_t i = 0; i < count; ++i) {
        vectors_[i].iov_base = buffer_.get() + i * slot_size_;
        vectors_[i].iov_len = slot_size_;
        msghdr &header = headers_[i].msg_hdr;
        header = msghdr{};
        header.msg_name = &senders_[i];
        header.msg_namelen = sizeof senders_[i];
        header.msg_iov = &vectors_[i];
        header.msg_iovlen = 1;
    }
    int received;
    int error = 0;
    {
        nb::gil_scoped_release unlocked;
        received = recvmmsg(fd_, headers_.data(), static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
        if (received < 0)
            error = errno;
    }
    if (received < 0) {
        // Interrupted: the caller's next wait runs the signal handlers.
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)
            return 0;
        errno = error;
        raise_os_error();
    }
    return static_cast<size_t>(received);
}

nb::object UdpReader::item(size_t slot, bool decode) {
    const mmsghdr &header = headers_[slot];
    const uint8_t *data = buffer_.get() + slot * slot_size_;
    const size_t size = header.msg_len < slot_size_ ? header.msg_len : slot_size_;
    nb::object sender = sender_tuples_.of(senders_[slot], header.msg_hdr.msg_namelen);
    nb::object datagram = owned(PyBytes_FromStringAndSize(reinterpret_cast<const char *>(data),
                                                          static_cast<Py_ssize_t>(size)));
    nb::object address = nb::none();
    nb::object contents = nb::none();
    if (header.msg_hdr.msg_flags & MSG_TRUNC) {
        contents = nb::str(("OSC datagram larger than " + std::to_string(slot_size_) + " bytes").c_str());
    } else if (decode && !is_bundle(data, size)) {
        // A message that does not decode is handed on with False: the
        // package reads it in Python (an address without type tags, or types
        // beyond the decoder's) or reports why it is refused.
        try {
            NestedDecodeCache cache;
            if (std::optional<DecodedMessage> message = decode_osc_message_or_decline(data, size, cache, typed_ ? &*typed_ : nullptr)) {
                address = std::move(message->address);
                contents = std::move(message->contents);
            } else {
                contents = nb::bool_(false);
            }
        } catch (const nb::python_error &) {
            contents = nb::bool_(false);
        } catch (const std::exception &) {
            // A text that is not UTF-8 leaves Python's error set as well.
            PyErr_Clear();
            contents = nb::bool_(false);
        }
    }
    return nb::make_tuple(address, contents, sender, datagram);
}

nb::list UdpReader::read(size_t max_count, bool decode) {
    prepare_thread_for_exceptions();
    const size_t count = receive(max_count < slots_ ? max_count : slots_);
    nb::list items = nb::borrow<nb::list>(owned(PyList_New(static_cast<Py_ssize_t>(count))));
    for (size_t i = 0; i < count; ++i)
        PyList_SET_ITEM(items.ptr(), static_cast<Py_ssize_t>(i), item(i, decode).release().ptr());
    return items;
}

namespace {

// The attribute names looked up per item, made once: a lookup with an
// interned name skips hashing it.
struct Names {
    PyObject *dispatcher = PyUnicode_InternFromString("_dispatcher");
    PyObject *routes = PyUnicode_InternFromString("_routes");
    PyObject *plain = PyUnicode_InternFromString("plain");
    PyObject *handler = PyUnicode_InternFromString("handler");
    PyObject *stopping = PyUnicode_InternFromString("stopping");
    PyObject *read_one = PyUnicode_InternFromString("_datagram_read");
    PyObject *failed = PyUnicode_InternFromString("_handler_failed");
    PyObject *send_result = PyUnicode_InternFromString("_send_result");
    PyObject *read_position = PyUnicode_InternFromString("read_position");
};

const Names &names() {
    static const Names *made = [] {
        auto *n = new Names();  // kept for the life of the process, as the module is
        if (!n->dispatcher || !n->routes || !n->plain || !n->handler || !n->stopping || !n->read_one ||
            !n->failed || !n->send_result || !n->read_position)
            throw nb::python_error();
        return n;
    }();
    return *made;
}

nb::object attribute(nb::handle object, PyObject *name) {
    PyObject *value = PyObject_GetAttr(object.ptr(), name);
    if (value == nullptr)
        throw nb::python_error();
    return nb::steal(value);
}

// The exception being raised, taken from Python's error state, its traceback
// on it as an except clause would leave it.
nb::object take_exception() {
#if PY_VERSION_HEX >= 0x030C0000
    return nb::steal(PyErr_GetRaisedException());
#else
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr && value != nullptr)
        PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return nb::steal(value);
#endif
}

// The handler of a message's one plain route, or None when the message takes
// another path (several routes, a context, extra values, not yet routed).
nb::object single_plain_handler(nb::handle receiver, nb::handle address, const Names &n) {
    nb::object dispatcher = attribute(receiver, n.dispatcher);
    if (dispatcher.is_none())
        return nb::none();
    nb::object table = attribute(dispatcher, n.routes);
    if (!PyDict_CheckExact(table.ptr()))
        return nb::none();
    PyObject *found = PyDict_GetItemWithError(table.ptr(), address.ptr());
    if (found == nullptr) {
        if (PyErr_Occurred())
            throw nb::python_error();
        return nb::none();
    }
    nb::object routes = nb::borrow(found);
    if (!PyTuple_CheckExact(routes.ptr()) || PyTuple_GET_SIZE(routes.ptr()) != 1)
        return nb::none();
    nb::handle route = PyTuple_GET_ITEM(routes.ptr(), 0);
    if (attribute(route, n.plain).ptr() != Py_True)
        return nb::none();
    return attribute(route, n.handler);
}

// handler(address, *args), the arguments passed as they lie in args (a list
// or a tuple), with no tuple made for them.
nb::object call_handler(nb::handle handler, nb::handle address, nb::handle args) {
    const bool is_list = PyList_CheckExact(args.ptr());
    const Py_ssize_t count = is_list ? PyList_GET_SIZE(args.ptr()) : PyTuple_GET_SIZE(args.ptr());
    constexpr Py_ssize_t kOnStack = 16;
    PyObject *small[kOnStack + 1];
    std::vector<PyObject *> large;
    PyObject **stack = small;
    if (count > kOnStack) {
        large.resize(static_cast<size_t>(count) + 1);
        stack = large.data();
    }
    stack[0] = address.ptr();
    // Each argument held for the call: the stack only borrows.
    for (Py_ssize_t i = 0; i < count; ++i) {
        stack[i + 1] = is_list ? PyList_GET_ITEM(args.ptr(), i) : PyTuple_GET_ITEM(args.ptr(), i);
        Py_INCREF(stack[i + 1]);
    }
    PyObject *result = PyObject_Vectorcall(handler.ptr(), stack, static_cast<size_t>(count) + 1, nullptr);
    for (Py_ssize_t i = 0; i < count; ++i)
        Py_DECREF(stack[i + 1]);
    return nb::steal(result);
}

// failed(address, args, sender, error) with error as the exception being
// handled (sys.exc_info()), as in the except clause of the Python loop: an
// exception handler that logs with logger.exception() finds it there.
void report_as_handled(nb::handle failed, nb::handle error, nb::handle address, nb::handle args,
                       nb::handle sender) {
    PyObject *type, *value, *traceback;
    PyErr_GetExcInfo(&type, &value, &traceback);  // new references, restored below
    PyErr_SetExcInfo(nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr()))).inc_ref().ptr(),
                     nb::handle(error).inc_ref().ptr(),
                     nb::handle(PyException_GetTraceback(error.ptr())).ptr());
    PyObject *done = PyObject_CallFunctionObjArgs(failed.ptr(), address.ptr(), args.ptr(), sender.ptr(),
                                                  error.ptr(), nullptr);
    PyErr_SetExcInfo(type, value, traceback);
    if (done == nullptr)
        throw nb::python_error();
    Py_DECREF(done);
}

// One item on the common path; false when it must go to the Receiver.
bool run_plain(nb::handle receiver, nb::handle item, const Names &n) {
    if (!PyTuple_CheckExact(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 4)
        return false;
    nb::handle address = PyTuple_GET_ITEM(item.ptr(), 0);
    nb::handle args = PyTuple_GET_ITEM(item.ptr(), 1);
    if (!PyUnicode_CheckExact(address.ptr()) || !(PyList_CheckExact(args.ptr()) || PyTuple_CheckExact(args.ptr())))
        return false;
    nb::object handler = single_plain_handler(receiver, address, n);
    if (handler.is_none())
        return false;
    nb::handle sender = PyTuple_GET_ITEM(item.ptr(), 2);
    nb::object result = call_handler(handler, address, args);
    if (!result.is_valid()) {
        // What is not an Exception (KeyboardInterrupt, SystemExit) goes on up.
        if (!PyErr_ExceptionMatches(PyExc_Exception))
            throw nb::python_error();
        nb::object error = take_exception();
        report_as_handled(attribute(receiver, n.failed), error, address, args, sender);
    } else if (!result.is_none()) {
        attribute(receiver, n.send_result)(result, address, args, sender);
    }
    return true;
}

} // namespace

Py_ssize_t run_read_datagrams(nb::handle receiver, nb::list items, Py_ssize_t start) {
    prepare_thread_for_exceptions();
    const Names &n = names();
    Py_ssize_t index = start < 0 ? 0 : start;
    try {
        // The size is read again each time: a handler cannot shrink the
        // list under the loop.
        while (index < PyList_GET_SIZE(items.ptr())) {
            nb::object item = nb::borrow(PyList_GET_ITEM(items.ptr(), index));
            ++index;
            if (!run_plain(receiver, item, n)) {
                nb::object read_one = attribute(receiver, n.read_one);
                nb::object done = nb::steal(PyObject_CallOneArg(read_one.ptr(), item.ptr()));
                if (!done.is_valid())
                    throw nb::python_error();
            }
            const int stopping = PyObject_IsTrue(attribute(receiver, n.stopping).ptr());
            if (stopping < 0)
                throw nb::python_error();
            if (stopping)
                break;
        }
    } catch (nb::python_error &) {
        // Taken off Python's error state by python_error: the attribute can be set.
        nb::object position = nb::int_(index);
        if (PyObject_SetAttr(receiver.ptr(), n.read_position, position.ptr()) != 0)
            PyErr_Clear();
        throw;
    }
    return index;
}

} // namespace quillmere
