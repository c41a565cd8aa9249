// MemHolder and ExternalMemHolder: the native side of a value a get returned. Each keeps one
// reference of the KV layer's holder, so the value stays pinned (and its delete acknowledgement
// withheld) while the object, its decoded dict's tensor views or any exported tensor live. `access`
// decodes the value into a dict once and caches it; `_benchmark_source_kind` says whether the get
// found it in a memory segment or on an SSD tier. Python receives them wrapped in the companion
// package's VarnokMemHolder.
#pragma once

#include <cstdint>
#include <expected>

#include "varnok_kv/framework/kv_client.h"
#include "varnok_native/py/ref.h"

namespace varnok_native {

PyTypeObject* mem_holder_type();
PyTypeObject* external_mem_holder_type();

// The holder of a read value wrapped in varnok_py.VarnokMemHolder (MemHolder for an owner client,
// ExternalMemHolder for an external one), or the GeneralError object that says why it could not
// be; the holder is released on failure. The caller holds the interpreter lock.
std::expected<py::Ref, py::Ref> into_py_mem_holder(varnok_kv::framework::KvGetResultWithSource value, bool external);

}  // namespace varnok_native
