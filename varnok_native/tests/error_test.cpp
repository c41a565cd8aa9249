// KV errors as the companion package's error classes, against the embedded interpreter and the
// package from python/.
#include "varnok_native/error.h"

#include <gtest/gtest.h>

#include "varnok_framework/panic.h"
#include "varnok_native/tests/embedded_python.h"

namespace varnok_native {
namespace {

using varnok_kv::ApiError;
using varnok_kv::KvError;
using varnok_kv::LeaseMgrError;
using varnok_kv::TransferEngineError;

struct Expected {
  std::string class_name;
  std::string message;
  std::string fields;  // repr of the instance's attributes besides message
};

// "k1=v1 k2=v2" of the instance's attributes other than message, in definition order.
std::string fields_of(PyObject* instance) {
  testing::exec("def fields_of(e):\n  return ' '.join(f'{k}={v!r}' for k, v in vars(e).items() if k != 'message')");
  py::Ref fn = testing::eval("fields_of");
  py::Ref text = py::Ref::steal(PyObject_CallOneArg(fn.get(), instance));
  return text ? testing::str(text.get()) : std::string("<raised>");
}

void expect_mapped(const KvError& error, const std::string& context, const Expected& expected) {
  py::Ref instance = py_error_from_kv_error(error, context);
  ASSERT_TRUE(instance);
  EXPECT_EQ(Py_TYPE(instance.get())->tp_name, expected.class_name) << error.debug();
  EXPECT_EQ(testing::attr_str(instance.get(), "message"), expected.message) << error.debug();
  EXPECT_EQ(fields_of(instance.get()), expected.fields) << error.debug();
}

TEST(ErrorMappingTest, EachKindHasItsClassMessageAndFields) {
  expect_mapped(ApiError::KeyNotFound{"k1"}, "Get failed",
                {"KeyNotFoundError", "Get failed: Key not found: k1", "key='k1'"});
  expect_mapped(ApiError::NoSpace{"n", "s", 100, 7}, "Put failed",
                {"StorageFullError", "Put failed: No space left: node=n, segment=s, total=100, free=7",
                 "available_space=7"});
  expect_mapped(ApiError::InvalidPutMasterState{"gone"}, "Put failed",
                {"PutDoneFailedError", "Put failed: InvalidPutMasterState: gone", "detail='gone'"});
  expect_mapped(ApiError::InvalidArgument{"bad"}, "c", {"InvalidArgumentError", "c: Invalid argument: bad", ""});
  expect_mapped(ApiError::FileWriteError{"/p", 0, "disk"}, "c",
                {"FileWriteError", "c: File write failed: disk", "filepath='/p' offset=0"});
  expect_mapped(ApiError::UserRpcMissingPayload{"/x"}, "RPC failed",
                {"GeneralError", "RPC failed: UserRpcResp missing payload raw_bytes[0] (path=/x)", ""});
  expect_mapped(ApiError::TransportError{varnok_kv::TransportKind::Grpc, varnok_kv::TransportUser::Etcd, "down"}, "c",
                {"NetworkError", "c: down", "endpoint=None transport='grpc' transport_user='etcd'"});
  expect_mapped(ApiError::KeyBeingWritten{"k"}, "c",
                {"KeyBeingWrittenError", "c: Key is currently being written: k", "key='k'"});
  expect_mapped(ApiError::KeyAlreadyExists{"k"}, "c",
                {"KeyAlreadyExistsError", "c: Key already exists: k", "key='k'"});

  const KvError not_found = LeaseMgrError::LeaseNotFound{7, "no such lease"};
  expect_mapped(not_found, "c", {"PayloadLeaseNotFoundError", "c: " + not_found.display(), "lease_id=7"});
  const KvError expired = LeaseMgrError::LeaseExpired{7, "late"};
  expect_mapped(expired, "c", {"PayloadLeaseNotFoundError", "c: " + expired.display() + " (expired)", "lease_id=7"});
  const KvError block = TransferEngineError::TransferFailedForBlock{std::nullopt, 18446744073709551615ULL};
  expect_mapped(block, "c", {"TransferBlockFailedError", "c: " + block.display(), "task_id=18446744073709551615"});
}

TEST(ErrorMappingTest, EveryOtherKindIsANetworkErrorWithTheDefaultMessage) {
  const KvError others[] = {
      LeaseMgrError::InvalidTTL{1, "too short"},
      ApiError::SystemShutdown{"bye"},
      varnok_kv::ConfigError::InvalidPort{0},
      TransferEngineError::BackendStopped{"x"},
      varnok_kv::ClusterManagerExtError::MasterNotFound{},
  };
  for (const auto& error : others) {
    expect_mapped(error, "ctx", {"NetworkError", "ctx: " + error.display(), "endpoint=None transport=None transport_user=None"});
  }
}

TEST(ErrorMappingTest, ResultsAndBuilders) {
  py::Ref ok = ok_none_result();
  EXPECT_EQ(testing::str(ok.get()), "Result.new_ok(OK_NONE)");
  py::Ref failed = api_error_result("GeneralError", "boom");
  EXPECT_EQ(testing::str(failed.get()), "Result.new_error(GeneralError('boom'))");
  py::Ref backend = new_backend_init_failed_error("no start");
  EXPECT_EQ(fields_of(backend.get()), "backend_name=None");
  py::Ref backend_named = new_backend_init_failed_error("no start", "unified");
  EXPECT_EQ(fields_of(backend_named.get()), "backend_name='unified'");
}

// The message of the fault that building the error raised.
std::string fault_of(std::string_view class_name) {
  try {
    (void)new_api_error_base(class_name, "x");
  } catch (const varnok_framework::Panic& p) {
    return p.message();
  }
  return "<no fault>";
}

TEST(ErrorMappingTest, AMissingCompanionModuleIsAnInternalFault) {
  testing::exec("import sys, varnok_py.api_error\nsaved_api_error = sys.modules.pop('varnok_py.api_error')\nsys.modules['varnok_py.api_error'] = None");
  const std::string no_module = fault_of("GeneralError");
  testing::exec("sys.modules['varnok_py.api_error'] = saved_api_error");
  EXPECT_TRUE(no_module.starts_with("companion module varnok_py.api_error: import failed: ")) << no_module;
  const std::string no_class = fault_of("NoSuchError");
  EXPECT_TRUE(no_class.starts_with("companion module varnok_py.api_error: no attribute NoSuchError: ")) << no_class;
}

}  // namespace
}  // namespace varnok_native
