// The error of the transfer-link registry. Its two kinds are the cluster manager's `MemberSync`
// and `Unreachable` errors with the same texts; the cluster manager converts one to one.
#pragma once

#include <string>

#include <fmt/format.h>

namespace communication_core::transfer {

struct TransferLinkError {
  enum class Kind : uint8_t { MemberSync, Unreachable };
  Kind kind;
  std::string message;

  static TransferLinkError member_sync(std::string m) { return {Kind::MemberSync, std::move(m)}; }
  static TransferLinkError unreachable(std::string m) { return {Kind::Unreachable, std::move(m)}; }
  bool operator==(const TransferLinkError&) const = default;
};

}  // namespace communication_core::transfer

template <>
struct fmt::formatter<communication_core::transfer::TransferLinkError>
    : fmt::formatter<std::string_view> {
  auto format(const communication_core::transfer::TransferLinkError& e,
              fmt::format_context& ctx) const {
    using Kind = communication_core::transfer::TransferLinkError::Kind;
    return fmt::format_to(ctx.out(), "{}{}",
                          e.kind == Kind::MemberSync ? "Failed to sync cluster members: "
                                                     : "Unreachable: ",
                          e.message);
  }
};
