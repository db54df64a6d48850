// OSC message and bundle datagrams to Python values.
#pragma once

#include "../module/osc_errors.h"

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>

namespace quillmere {

struct TypedValueClasses;

// Nested decoding: blobs of messages at this depth or less are tried as OSC
// messages and bundles; a bundle deeper than kMaxBundleDepth is refused.
inline constexpr int32_t kMaxBlobDecodeDepth = 15;
inline constexpr int32_t kMaxBundleDepth = 16;

// A new reference from the C API as an owning handle; a null result (the
// call failed and set a Python error) is thrown as that error.
inline nanobind::object owned(PyObject *object) {
    if (object == nullptr)
        throw nanobind::python_error();
    return nanobind::steal(object);
}

struct DecodedMessage {
    nanobind::str address;
    nanobind::list contents;
};

// Nested attempts already made during one decode_message call, by byte range,
// depth and kind. A blob that reads both as a bundle and as a message can make
// the two readings share their inner blobs; a hostile datagram nests such
// blobs so that the work doubles at every level. Remembering each attempt's
// outcome keeps the work proportional to the distinct attempts, and the
// decoded values are the same.
class NestedDecodeCache {
public:
    enum class Kind : uint8_t { Bundle, Message };

    // Returns the remembered object; rethrows a remembered failure (its text
    // never reaches Python: nested failures are absorbed by the blob decoder).
    template <typename Decode>
    nanobind::object remember(Kind kind, const uint8_t *data, uint64_t size, int32_t depth,
                              Decode &&decode) {
        const Key key{data, size, depth, kind};
        // Most datagrams hold no blob: the table is made on first use.
        if (!entries_)
            entries_.emplace();
        if (auto found = entries_->find(key); found != entries_->end()) {
            if (!found->second.is_valid())
                throw OscDecodeError("nested OSC element failed to decode");
            return found->second;
        }
        try {
            nanobind::object result = decode();
            entries_->emplace(key, result);
            return result;
        } catch (...) {
            entries_->emplace(key, nanobind::object());
            throw;
        }
    }

private:
    struct Key {
        const uint8_t *data;
        uint64_t size;
        int32_t depth;
        Kind kind;
        bool operator==(const Key &) const = default;
    };
    struct KeyHash {
        size_t operator()(const Key &key) const noexcept {
            size_t h = std::hash<const void *>()(key.data);
            h = h * 31 + std::hash<uint64_t>()(key.size);
            return h * 31 + static_cast<size_t>(key.depth) * 2 + static_cast<size_t>(key.kind);
        }
    };
    std::optional<std::unordered_map<Key, nanobind::object, KeyHash>> entries_;
};

// Module functions.
nanobind::tuple decode_message(nanobind::bytes datagram);
nanobind::tuple decode_bundle(nanobind::bytes datagram);

// Puts a direct entry point in front of the decode_message function object
// (see osc_message_decoder.cpp); false if the object has no vectorcall slot.
bool install_fast_decode_message(nanobind::handle function);

// Decodes one message read in place from data[0, size).
DecodedMessage decode_osc_message(const uint8_t *data, uint64_t size, int32_t depth,
                                  NestedDecodeCache &cache);

// The same at depth 0, except that a message whose type tag string holds a
// tag this decoder does not read, or does not begin with ',' or leaves an
// array unbalanced, gives nullopt instead of a message: the package's fast
// paths hand such a message to the package's own reader, which reads the
// extended tags and refuses the rest with its reason, without a failed
// decode, which costs far more. Given the typed value classes, it reads
// h t c S m r I too, as the package's reader does; blobs inside are still
// read as _osc reads them.
std::optional<DecodedMessage> decode_osc_message_or_decline(const uint8_t *data, uint64_t size,
                                                            NestedDecodeCache &cache,
                                                            const TypedValueClasses *typed = nullptr);

// Build quillmere.osc.OscBundle / OscMessage objects from the bytes of a blob
// or bundle element. They throw on every problem; the caller decides what a
// failure means.
nanobind::object decode_nested_bundle(const uint8_t *data, uint64_t size, int32_t depth,
                                      NestedDecodeCache &cache);
nanobind::object decode_nested_message(const uint8_t *data, uint64_t size, int32_t depth,
                                       NestedDecodeCache &cache);

} // namespace quillmere
