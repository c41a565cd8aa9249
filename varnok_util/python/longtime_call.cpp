#include "varnok_util/python/longtime_call.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <fmt/core.h>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace varnok_util::python {

namespace {

constexpr const char* kRunnerName = "util_native_runner";
constexpr const char* kRunnerFile = "util_native_runner.py";
constexpr const char* kRunnerSource = R"PY(
import threading
from concurrent.futures import ThreadPoolExecutor

_executor = None
_lock = threading.Lock()
_tls = threading.local()


def _get_executor():
    global _executor
    if _executor is None:
        with _lock:
            if _executor is None:
                _executor = ThreadPoolExecutor(max_workers=32)
    return _executor


def _run(cb, args, kwargs, done_cb):
    had_mark = hasattr(_tls, "in_exec")
    prev = getattr(_tls, "in_exec", False)
    _tls.in_exec = True
    try:
        try:
            result = cb(*args, **kwargs)
        except BaseException as e:
            done_cb(False, e)
        else:
            done_cb(True, result)
    finally:
        if had_mark:
            _tls.in_exec = prev
        else:
            del _tls.in_exec


def _submit(cb, args, kwargs, done_cb):
    if kwargs is None:
        kwargs = {}
    if getattr(_tls, "in_exec", False):
        _run(cb, args, kwargs, done_cb)
        return None
    return _get_executor().submit(_run, cb, args, kwargs, done_cb)
)PY";

class Gil {
 public:
  Gil() : state_(PyGILState_Ensure()) {}
  ~Gil() { PyGILState_Release(state_); }
  Gil(const Gil&) = delete;
  Gil& operator=(const Gil&) = delete;

 private:
  PyGILState_STATE state_;
};

// The one-message completion channel of one call.
struct Completion {
  std::mutex mutex;
  std::condition_variable cv;
  bool sent = false;
  bool sender_closed = false;
  bool receiver_gone = false;
  bool success = false;
  PyObject* object = nullptr;  // owned while held here
};

// The sending end: sends once; closes the channel when dropped unsent.
class DoneSenderEnd {
 public:
  explicit DoneSenderEnd(std::shared_ptr<Completion> c) : c_(std::move(c)) {}
  DoneSenderEnd(DoneSenderEnd&&) = default;
  ~DoneSenderEnd() {
    if (!c_) return;
    {
      std::lock_guard lock(c_->mutex);
      c_->sender_closed = true;
    }
    c_->cv.notify_all();
  }
  // Holds the interpreter lock; `obj` is borrowed.
  void send(bool success, PyObject* obj) && {
    const std::shared_ptr<Completion> c = std::move(c_);
    {
      std::lock_guard lock(c->mutex);
      c->sender_closed = true;
      if (c->receiver_gone) return;
      Py_IncRef(obj);
      c->object = obj;
      c->success = success;
      c->sent = true;
    }
    c->cv.notify_all();
  }

 private:
  std::shared_ptr<Completion> c_;
};

struct DoneSenderObject {
  PyObject_HEAD
  std::mutex* mutex;
  std::optional<DoneSenderEnd>* end;
};

PyObject* done_sender_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"success", "obj", nullptr};
  PyObject* success = nullptr;
  PyObject* obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O!O:__call__", const_cast<char**>(kwlist),
                                   &PyBool_Type, &success, &obj)) {
    return nullptr;
  }
  auto* s = reinterpret_cast<DoneSenderObject*>(self);
  std::optional<DoneSenderEnd> end;
  {
    std::lock_guard lock(*s->mutex);
    if (*s->end) {
      end.emplace(std::move(**s->end));
      s->end->reset();
    }
  }
  if (end) std::move(*end).send(success == Py_True, obj);
  Py_RETURN_NONE;
}

void done_sender_dealloc(PyObject* self) {
  auto* s = reinterpret_cast<DoneSenderObject*>(self);
  delete s->end;
  delete s->mutex;
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DecRef(reinterpret_cast<PyObject*>(type));
}

PyType_Slot kDoneSenderSlots[] = {
    {Py_tp_call, reinterpret_cast<void*>(&done_sender_call)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&done_sender_dealloc)},
    {0, nullptr},
};
PyType_Spec kDoneSenderSpec = {"DoneSender", sizeof(DoneSenderObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                               kDoneSenderSlots};

// Process-wide slots, touched with the interpreter lock held.
PyObject* g_done_sender_type = nullptr;
PyObject* g_submit = nullptr;

PyCallError fetch_error() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) {
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    PyErr_Fetch(&type, &value, &tb);
  }
  PyErr_NormalizeException(&type, &value, &tb);
  std::string message = reinterpret_cast<PyTypeObject*>(type)->tp_name;
  if (PyObject* text = value ? PyObject_Str(value) : nullptr) {
    if (const char* utf8 = PyUnicode_AsUTF8(text)) message = fmt::format("{}: {}", message, utf8);
    Py_DecRef(text);
  }
  PyErr_Clear();
  return PyCallError{PyOwned::steal(type), PyOwned::steal(value), PyOwned::steal(tb),
                     std::move(message)};
}

// The error carrying an exception instance that the callable raised (with its traceback).
PyCallError error_from_exception(PyObject* exc) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc));
  Py_IncRef(type);
  Py_IncRef(exc);
  PyErr_Restore(type, exc, PyException_GetTraceback(exc));
  return fetch_error();
}

PyCallError runtime_error(const char* text) {
  PyErr_SetString(PyExc_RuntimeError, text);
  return fetch_error();
}

// A fresh runner module, not yet registered; nullptr with the error set on failure.
PyObject* create_runner_module() {
  PyObject* code = Py_CompileString(kRunnerSource, kRunnerFile, Py_file_input);
  if (code == nullptr) return nullptr;
  PyObject* module = PyModule_New(kRunnerName);
  PyObject* file = PyUnicode_FromString(kRunnerFile);
  PyObject* dict = module ? PyModule_GetDict(module) : nullptr;
  PyObject* result = nullptr;
  if (dict != nullptr && file != nullptr &&
      PyDict_SetItemString(dict, "__builtins__", PyEval_GetBuiltins()) == 0 &&
      PyDict_SetItemString(dict, "__file__", file) == 0) {
    result = PyEval_EvalCode(code, dict, dict);
  }
  Py_DecRef(file);
  Py_DecRef(code);
  if (result == nullptr) {
    Py_DecRef(module);
    return nullptr;
  }
  Py_DecRef(result);
  return module;
}

// The runner's `_submit`, created on first use. Running the module's code may let other threads
// in, so concurrent first uses can each build a module; each builds its own (registering only
// the winner in sys.modules), so the winner's pool and thread marks are never reset.
PyObject* ensure_submit_fn() {
  if (g_submit != nullptr) return g_submit;
  PyObject* module = create_runner_module();
  if (module == nullptr) return nullptr;
  PyObject* submit = PyObject_GetAttrString(module, "_submit");
  if (submit == nullptr) {
    Py_DecRef(module);
    if (g_submit != nullptr) PyErr_Clear();
    return g_submit;
  }
  if (g_submit == nullptr) {
    if (PyDict_SetItemString(PyImport_GetModuleDict(), kRunnerName, module) != 0) PyErr_Clear();
    g_submit = submit;  // kept for the life of the process
  } else {
    Py_DecRef(submit);  // another thread finished first
  }
  Py_DecRef(module);
  return g_submit;
}

PyObject* new_done_sender(std::shared_ptr<Completion> completion) {
  if (g_done_sender_type == nullptr) {
    g_done_sender_type = PyType_FromSpec(&kDoneSenderSpec);
    if (g_done_sender_type == nullptr) return nullptr;
  }
  auto* type = reinterpret_cast<PyTypeObject*>(g_done_sender_type);
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  auto* s = reinterpret_cast<DoneSenderObject*>(self);
  s->mutex = new std::mutex;
  s->end = new std::optional<DoneSenderEnd>(DoneSenderEnd(std::move(completion)));
  return self;
}

// Marks the receiving end gone and gives back an object sent but not taken; lock held.
void close_receiver(Completion& c) {
  PyObject* leftover = nullptr;
  {
    std::lock_guard lock(c.mutex);
    c.receiver_gone = true;
    leftover = std::exchange(c.object, nullptr);
  }
  Py_DecRef(leftover);
}

std::expected<void, PyCallError> submit_call(PyObject* callable, const std::vector<PyOwned>& args,
                                             const std::optional<PyKwargs>& kwargs,
                                             const std::shared_ptr<Completion>& completion) {
  PyObject* submit = ensure_submit_fn();
  if (submit == nullptr) return std::unexpected(fetch_error());
  PyOwned tuple = PyOwned::steal(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
  if (!tuple) return std::unexpected(fetch_error());
  for (size_t i = 0; i < args.size(); ++i) {
    Py_IncRef(args[i].get());
    PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), args[i].get());
  }
  PyOwned kw;
  if (kwargs) {
    kw = PyOwned::steal(PyDict_New());
    if (!kw) return std::unexpected(fetch_error());
    for (const auto& [name, value] : *kwargs) {
      if (PyDict_SetItemString(kw.get(), name.c_str(), value.get()) != 0) {
        return std::unexpected(fetch_error());
      }
    }
  } else {
    kw = PyOwned::borrow(Py_None);
  }
  PyOwned sender = PyOwned::steal(new_done_sender(completion));
  if (!sender) return std::unexpected(fetch_error());
  PyObject* call_args = PyTuple_Pack(4, callable, tuple.get(), kw.get(), sender.get());
  if (call_args == nullptr) return std::unexpected(fetch_error());
  PyObject* handle = PyObject_Call(submit, call_args, nullptr);
  Py_DecRef(call_args);
  if (handle == nullptr) return std::unexpected(fetch_error());
  Py_DecRef(handle);
  return {};
}

}  // namespace

PyOwned PyOwned::borrow(PyObject* p) {
  Py_IncRef(p);
  return PyOwned(p);
}

PyOwned& PyOwned::operator=(PyOwned&& o) noexcept {
  if (this != &o) {
    reset();
    p_ = std::exchange(o.p_, nullptr);
  }
  return *this;
}

void PyOwned::reset() {
  if (p_ == nullptr) return;
  Gil gil;
  Py_DecRef(std::exchange(p_, nullptr));
}

void PyCallError::restore() && {
  PyErr_Restore(type.release(), value.release(), traceback.release());
}

std::expected<PyOwned, PyCallError> run_longtime_py_function(PyObject* callable,
                                                             std::vector<PyOwned> args,
                                                             std::optional<PyKwargs> kwargs) {
  auto completion = std::make_shared<Completion>();
  {
    Gil gil;
    auto submitted = submit_call(callable, args, kwargs, completion);
    args.clear();
    kwargs.reset();
    if (!submitted) {
      close_receiver(*completion);
      return std::unexpected(std::move(submitted.error()));
    }
  }
  {
    std::unique_lock lock(completion->mutex);
    completion->cv.wait(lock, [&] { return completion->sent || completion->sender_closed; });
  }
  Gil gil;
  std::lock_guard lock(completion->mutex);
  completion->receiver_gone = true;
  if (!completion->sent) {
    return std::unexpected(runtime_error("run_longtime_py_function: sender dropped unexpectedly"));
  }
  PyOwned object = PyOwned::steal(std::exchange(completion->object, nullptr));
  if (completion->success) return object;
  return std::unexpected(error_from_exception(object.get()));
}

}  // namespace varnok_util::python
