#include "varnok_native/flatdict_zerocopy.h"

#include <dlpack/dlpack.h>

#include <cstring>
#include <limits>
#include <set>
#include <variant>

#include <fmt/format.h>

#include "varnok_framework/expected.h"
#include "varnok_framework/text.h"
#include "varnok_kv/flat_dict/kvclient_encode.h"
#include "varnok_native/py/args.h"
#include "varnok_native/py/error.h"
#include "varnok_native/py/native_class.h"

namespace varnok_native {

namespace {

using varnok_kv::ApiError;
using varnok_kv::KvError;
using varnok_kv::memholder::kvclient_encode::FlatKvBorrowedEntry;

KvError invalid(std::string detail) { return KvError(ApiError::InvalidArgument{std::move(detail)}); }

// Reads little-endian integers off the front of a byte range.
class Reader {
 public:
  explicit Reader(std::span<const std::byte> bytes) : bytes_(bytes) {}
  template <class Int>
  bool read(Int& out) {
    if (bytes_.size() < sizeof(Int)) return false;
    std::memcpy(&out, bytes_.data(), sizeof(Int));  // the platform is little-endian
    bytes_ = bytes_.subspan(sizeof(Int));
    return true;
  }
  bool take(std::size_t n, std::span<const std::byte>& out) {
    if (bytes_.size() < n) return false;
    out = bytes_.first(n);
    bytes_ = bytes_.subspan(n);
    return true;
  }
  bool empty() const { return bytes_.empty(); }

 private:
  std::span<const std::byte> bytes_;
};

// The payload range [offset, offset + len) checked against the value's length.
std::expected<void, KvError> check_range(std::uint64_t offset, std::uint64_t len, std::size_t total) {
  std::uint64_t end = 0;
  if (__builtin_add_overflow(offset, len, &end)) return std::unexpected(invalid("flat dict bytes range overflow"));
  if (end > total) return std::unexpected(invalid("flat dict bytes range out of bounds"));
  return {};
}

// ---- FlatDictDLPackView

struct DlpackViewValue {
  FlatDictDataOwner owner;
  std::shared_ptr<const std::vector<std::int64_t>> shape;
  std::uint64_t offset = 0;
  std::uint64_t nbytes = 0;
  std::uint16_t lanes = 1;
  std::uint8_t code = 0;
  std::uint8_t bits = 0;
};

// One exported tensor: the DLPack record and what keeps its memory and shape alive.
struct CapsulePayload {
  DLManagedTensor managed{};
  FlatDictDataOwner owner;
  std::shared_ptr<const std::vector<std::int64_t>> shape;
};

void flatdict_dlpack_managed_deleter(DLManagedTensor* managed) {
  if (managed == nullptr) return;
  delete static_cast<CapsulePayload*>(managed->manager_ctx);
}

constexpr const char* kCapsuleName = "dltensor";
constexpr const char* kUsedCapsuleName = "used_dltensor";

void flatdict_dlpack_capsule_destructor(PyObject* capsule) {
  // A consumer renamed it when it took the tensor over, and calls the deleter itself.
  if (PyCapsule_IsValid(capsule, kUsedCapsuleName)) return;
  if (!PyCapsule_IsValid(capsule, kCapsuleName)) return;
  auto* managed = static_cast<DLManagedTensor*>(PyCapsule_GetPointer(capsule, kCapsuleName));
  if (managed != nullptr && managed->deleter != nullptr) managed->deleter(managed);
}

PyObject* view_dlpack(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py::guarded([&]() -> PyObject* {
    static constexpr const char* kNames[] = {"stream"};
    PyObject* stream = nullptr;
    if (!py::parse_args("__dlpack__", kNames, 0, args, kwargs, std::span(&stream, 1))) return nullptr;
    if (stream != nullptr && stream != Py_None) {
      PyErr_SetString(PyExc_ValueError, "Only __dlpack__(stream=None) is supported");
      return nullptr;
    }
    const auto& view = py::native_object<DlpackViewValue>(self)->value();
    const auto bytes = view.owner->value_bytes();
    std::uint64_t end = 0;
    if (__builtin_add_overflow(view.offset, view.nbytes, &end)) {
      PyErr_SetString(PyExc_ValueError, "DLPack data range overflow");
      return nullptr;
    }
    if (end > bytes.size()) {
      PyErr_SetString(PyExc_ValueError, "DLPack data range exceeds payload bounds");
      return nullptr;
    }
    if (view.shape->size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
      PyErr_SetString(PyExc_ValueError, "DLPack ndim too large");
      return nullptr;
    }
    auto payload = std::make_unique<CapsulePayload>();
    payload->owner = view.owner;
    payload->shape = view.shape;
    DLTensor& t = payload->managed.dl_tensor;
    // DLPack's data pointer is mutable by type; consumers of this capsule only read through it.
    t.data = const_cast<std::byte*>(bytes.data() + view.offset);
    t.device = DLDevice{kDLCPU, 0};
    t.ndim = static_cast<std::int32_t>(view.shape->size());
    t.dtype = DLDataType{view.code, view.bits, view.lanes};
    t.shape = view.shape->empty() ? nullptr : const_cast<std::int64_t*>(view.shape->data());
    t.strides = nullptr;
    t.byte_offset = 0;
    payload->managed.manager_ctx = payload.get();
    payload->managed.deleter = &flatdict_dlpack_managed_deleter;
    PyObject* capsule = PyCapsule_New(&payload->managed, kCapsuleName, &flatdict_dlpack_capsule_destructor);
    if (capsule == nullptr) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
      return nullptr;  // the payload is freed here
    }
    payload.release();  // owned by the capsule, or by its consumer
    return capsule;
  });
}

PyObject* view_dlpack_device(PyObject*, PyObject*) { return Py_BuildValue("(ii)", static_cast<int>(kDLCPU), 0); }

PyMethodDef kViewMethods[] = {
    {"__dlpack__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&view_dlpack)),
     METH_VARARGS | METH_KEYWORDS, "__dlpack__($self, stream=None)\n--\n\n"},
    {"__dlpack_device__", &view_dlpack_device, METH_NOARGS, "__dlpack_device__($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// ---- decoding

py::Ref utf8_object(std::string_view text) {
  return py::Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
}

KvError python_failure(std::string_view what) {
  return KvError::from_message(fmt::format("{}: {}", what, py::PyError::fetch().display()));
}

}  // namespace

std::expected<DlpackMetas, KvError> decode_dlpack_meta(std::span<const std::byte> bytes) {
  Reader reader(bytes);
  std::uint32_t count = 0;
  if (!reader.read(count)) return std::unexpected(invalid("dlpack meta decode failed: truncated count"));
  DlpackMetas metas;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t key_len = 0;
    if (!reader.read(key_len)) return std::unexpected(invalid("dlpack meta decode failed: truncated key length"));
    std::span<const std::byte> key_bytes;
    if (!reader.take(key_len, key_bytes)) return std::unexpected(invalid("dlpack meta decode failed: truncated key bytes"));
    std::string key(reinterpret_cast<const char*>(key_bytes.data()), key_bytes.size());
    if (varnok_framework::first_invalid_utf8(key)) {
      return std::unexpected(invalid("dlpack meta key is not valid utf-8: " + varnok_framework::utf8_error_text(key)));
    }
    DecodedDlpackMeta meta;
    std::uint32_t ndim = 0;
    if (!reader.read(meta.code) || !reader.read(meta.bits) || !reader.read(meta.lanes) || !reader.read(ndim)) {
      return std::unexpected(invalid("dlpack meta decode failed: truncated dtype header"));
    }
    std::vector<std::int64_t> shape;
    shape.reserve(std::min<std::size_t>(ndim, 64));
    for (std::uint32_t d = 0; d < ndim; ++d) {
      std::int64_t dim = 0;
      if (!reader.read(dim)) return std::unexpected(invalid("dlpack meta decode failed: truncated shape"));
      shape.push_back(dim);
    }
    if (meta.bits == 0 || meta.bits % 8 != 0) {
      return std::unexpected(invalid(fmt::format("dlpack dtype.bits must be a positive multiple of 8 (bits={})", meta.bits)));
    }
    if (meta.lanes == 0) return std::unexpected(invalid("dlpack dtype.lanes must be > 0"));
    std::uint64_t elements = 1;
    for (const std::int64_t dim : shape) {
      if (dim < 0) return std::unexpected(invalid("dlpack shape contains negative dimension"));
      if (__builtin_mul_overflow(elements, static_cast<std::uint64_t>(dim), &elements)) {
        return std::unexpected(invalid("dlpack element count overflow"));
      }
    }
    if (__builtin_mul_overflow(elements, static_cast<std::uint64_t>(meta.bits / 8), &meta.nbytes) ||
        __builtin_mul_overflow(meta.nbytes, static_cast<std::uint64_t>(meta.lanes), &meta.nbytes)) {
      return std::unexpected(invalid("dlpack nbytes overflow"));
    }
    meta.shape = std::make_shared<const std::vector<std::int64_t>>(std::move(shape));
    if (metas.contains(key)) {
      return std::unexpected(invalid("dlpack meta duplicate field key: " + varnok_framework::quoted(key)));
    }
    metas.emplace(std::move(key), std::move(meta));
  }
  if (!reader.empty()) return std::unexpected(invalid("dlpack meta decode failed: trailing bytes present"));
  return metas;
}

std::expected<py::Ref, KvError> decode_flat_dict_to_wrapped_py_object(FlatDictDataOwner owner) {
  const auto bytes = owner->value_bytes();
  auto parsed = py::without_gil([&] { return varnok_kv::memholder::kvclient_encode::flat_kv_decode_borrowed(bytes); });
  if (!parsed) return std::unexpected(invalid("flat dict decode failed: " + parsed.error()));
  const std::vector<FlatKvBorrowedEntry>& entries = *parsed;

  std::optional<DlpackMetas> metas;
  for (const auto& entry : entries) {
    if (entry.key != kDlpackMetaKey) continue;
    if (metas) {
      return std::unexpected(invalid("duplicate reserved key not allowed: " + varnok_framework::quoted(kDlpackMetaKey)));
    }
    const auto* range = std::get_if<varnok_kv::user_api::flat_dict::FlatBytesRange>(&entry.value);
    if (range == nullptr) return std::unexpected(invalid("dlpack meta field must be bytes"));
    VARNOK_TRY_VOID(check_range(range->offset, range->len, bytes.size()));
    auto decoded = decode_dlpack_meta(bytes.subspan(range->offset, range->len));
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    metas = std::move(*decoded);
  }

  py::Ref dict = py::Ref::steal(PyDict_New());
  if (!dict) return std::unexpected(python_failure("build payload dict failed"));
  std::set<std::string, std::less<>> used;
  for (const auto& entry : entries) {
    if (entry.key == kDlpackMetaKey) continue;
    py::Ref name = utf8_object(entry.key);
    if (!name) return std::unexpected(python_failure("build payload dict failed"));
    std::expected<py::Ref, KvError> value = std::visit(
        [&](const auto& v) -> std::expected<py::Ref, KvError> {
          using V = std::decay_t<decltype(v)>;
          py::Ref object;
          if constexpr (std::is_same_v<V, bool>) {
            object = py::Ref::borrow(v ? Py_True : Py_False);
          } else if constexpr (std::is_same_v<V, std::int64_t>) {
            object = py::Ref::steal(PyLong_FromLongLong(v));
          } else if constexpr (std::is_same_v<V, double>) {
            object = py::Ref::steal(PyFloat_FromDouble(v));
          } else if constexpr (std::is_same_v<V, std::string_view>) {
            object = utf8_object(v);
          } else {
            const DecodedDlpackMeta* meta = nullptr;
            if (metas) {
              if (auto found = metas->find(entry.key); found != metas->end()) meta = &found->second;
            }
            if (meta != nullptr) {
              if (v.len != meta->nbytes) {
                return std::unexpected(invalid(fmt::format("dlpack field {} payload size mismatch: expected {} bytes, got {}",
                                                           varnok_framework::quoted(entry.key), meta->nbytes,
                                                           v.len)));
              }
              VARNOK_TRY_VOID(check_range(v.offset, v.len, bytes.size()));
              used.emplace(entry.key);
              object = py::new_native(flatdict_dlpack_view_type(),
                                      DlpackViewValue{owner, meta->shape, v.offset, v.len, meta->lanes, meta->code, meta->bits});
              if (!object) return std::unexpected(python_failure("build dlpack view failed"));
              return object;
            }
            VARNOK_TRY_VOID(check_range(v.offset, v.len, bytes.size()));
            object = py::Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data() + v.offset),
                                                              static_cast<Py_ssize_t>(v.len)));
          }
          if (!object) return std::unexpected(python_failure("build payload dict failed"));
          return object;
        },
        entry.value);
    if (!value) return std::unexpected(std::move(value.error()));
    if (PyDict_SetItem(dict.get(), name.get(), value->get()) != 0) {
      return std::unexpected(python_failure("build payload dict failed"));
    }
  }
  if (metas) {
    for (const auto& [name, meta] : *metas) {
      if (!used.contains(name)) {
        return std::unexpected(invalid(fmt::format("dlpack field {} is missing or not bytes", varnok_framework::quoted(name))));
      }
    }
  }
  return dict;
}

PyTypeObject* flatdict_dlpack_view_type() {
  static PyTypeObject* type = nullptr;  // kept for the life of the process
  if (type == nullptr) {
    type = py::make_native_type<DlpackViewValue>("varnok_native.FlatDictDLPackView",
                                                 "Zero-copy DLPack view of a tensor field of a held value", kViewMethods);
  }
  return type;
}

}  // namespace varnok_native
