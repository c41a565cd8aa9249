#include "fabric-lib/error.h"

#include <fmt/format.h>
#include <rdma/fi_errno.h>

#include <cstring>

#include "varnok_framework/overloaded.h"
#include "varnok_framework/text.h"

namespace fabric_lib {

using varnok_framework::Overloaded;

std::string errno_text(int32_t code) {
  if (code < 0 || code >= 4096) return fmt::format("Invalid errno {:#x}", static_cast<uint32_t>(code));
  const char* name = ::strerrorname_np(code);
  if (name == nullptr) return fmt::format("-{}", code);
  const char* desc = ::strerrordesc_np(code);
  return fmt::format("-{} {} ({})", code, name, desc != nullptr ? desc : "");
}

std::string quoted(std::string_view s) {
  std::string out;
  varnok_framework::append_quoted(out, s);
  return out;
}

std::string FabricLibError::to_string() const {
  return std::visit(
      Overloaded{
          [](const Libfabric& e) {
            const int32_t code = e.error.code;
            return fmt::format("LibfabricError: code {} ({}), context: {}", code,
                               quoted(::fi_strerror(code < 0 ? -code : code)), e.error.context);
          },
          [](const Domain& e) { return "DomainError: " + e.text; },
          [](const Verbs& e) {
            return fmt::format("VerbsError: code {}, context: {}", errno_text(e.error.code), e.error.context);
          },
          [](const VerbsCompletionError& e) { return "VerbsCompletionError: " + e.text; },
          [](const CompletionError& e) { return "Libfabric CompletionError: " + e.text; },
          [](const CudaDriver& e) { return std::string(e.error.detail); },
          [](const Cudart& e) { return std::string(e.error.detail); },
          [](const Errno& e) { return errno_text(e.code); },
          [](const Custom& e) { return "FabricLibError: " + e.text; },
      },
      kind_);
}

std::string FabricLibError::debug_string() const {
  return std::visit(
      Overloaded{
          [](const Libfabric& e) {
            return fmt::format("Libfabric(LibfabricError {{ context: {}, code: {} }})", quoted(e.error.context),
                               e.error.code);
          },
          [](const Domain& e) { return fmt::format("Domain({})", quoted(e.text)); },
          [](const Verbs& e) {
            return fmt::format("Verbs(VerbsError {{ context: {}, code: {} }})", quoted(e.error.context),
                               e.error.code);
          },
          [](const VerbsCompletionError& e) { return fmt::format("VerbsCompletionError({})", quoted(e.text)); },
          [](const CompletionError& e) { return fmt::format("CompletionError({})", quoted(e.text)); },
          [](const CudaDriver& e) {
            return fmt::format("CudaDriver(CudaDriverError {{ detail: {} }})", quoted(e.error.detail));
          },
          [](const Cudart& e) { return fmt::format("Cudart(CudartError {{ detail: {} }})", quoted(e.error.detail)); },
          [](const Errno& e) { return fmt::format("Errno({})", e.code); },
          [](const Custom& e) { return fmt::format("Custom({})", quoted(e.text)); },
      },
      kind_);
}

}  // namespace fabric_lib
