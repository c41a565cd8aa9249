// A pinned flat-dict value as a Python dict. Numbers, booleans and strings become Python objects
// and undescribed bytes fields are copied into `bytes`; the bytes fields that the value declares as
// tensors (under the reserved field "__varnok_internal_dlpack_meta__") become FlatDictDLPackView
// objects, which hand the pinned bytes to array libraries through DLPack without a copy. Every view
// and every exported tensor keeps its own reference of the holder, so the value stays pinned until
// the last of them goes.
//
// Tensor description format (the reserved field's bytes), little-endian, no padding: u32 count,
// then per tensor u32 name length, the UTF-8 name, u8 DLPack type code, u8 bits per lane (a
// positive multiple of 8), u16 lanes (at least 1), u32 ndim and ndim signed 64-bit dimensions.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "varnok_kv/error/kv_error.h"
#include "varnok_kv/framework/kv_client.h"
#include "varnok_native/py/ref.h"

namespace varnok_native {

inline constexpr std::string_view kDlpackMetaKey = "__varnok_internal_dlpack_meta__";

// One tensor description.
struct DecodedDlpackMeta {
  std::shared_ptr<const std::vector<std::int64_t>> shape;
  std::uint64_t nbytes = 0;
  std::uint16_t lanes = 1;
  std::uint8_t code = 0;
  std::uint8_t bits = 0;
};

using DlpackMetas = std::map<std::string, DecodedDlpackMeta, std::less<>>;

// The descriptions of the reserved field's bytes, by field name; ApiError::InvalidArgument on a
// malformed description.
std::expected<DlpackMetas, varnok_kv::KvError> decode_dlpack_meta(
    std::span<const std::byte> bytes);

// What pins the bytes a decoded value points into.
using FlatDictDataOwner = std::shared_ptr<const varnok_kv::framework::KvValueHolder>;

// The value as a new dict. The caller holds the interpreter lock; the flat-dict parse runs without
// it. ApiError::InvalidArgument for a malformed value or description, ApiError::Unknown when a
// Python object cannot be built.
std::expected<py::Ref, varnok_kv::KvError> decode_flat_dict_to_wrapped_py_object(FlatDictDataOwner owner);

// The FlatDictDLPackView class (created on first use; the interpreter lock is held).
PyTypeObject* flatdict_dlpack_view_type();

}  // namespace varnok_native
