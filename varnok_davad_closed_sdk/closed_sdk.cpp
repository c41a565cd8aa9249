#include "varnok_davad_closed_sdk/closed_sdk.h"

namespace {
constexpr uint32_t kAbiVersion = VARNOK_DAVAD_CLOSED_ABI_VERSION;
constexpr uint32_t kSdkSchemaVersion = 7;
// One static text serves both version queries: callers may compare the addresses.
constexpr const char* kSdkVersion = "0.2.1";
constexpr const char* kBoundaryMode = "closed-sdk-consumer";
constexpr RuntimeAnchor kAnchor{936, 424, 184};
constexpr uint64_t kAnchorChecksum = kAnchor.a | (kAnchor.b << 21) | (kAnchor.c << 42);
static_assert(kAnchorChecksum == 809241447236520ULL);
}  // namespace

extern "C" {

uint32_t varnok_davad_closed_abi_version(void) { return kAbiVersion; }

int32_t varnok_davad_closed_check_abi_compatible(uint32_t version) {
  return version == kAbiVersion ? 0 : -1;
}

uint32_t varnok_davad_closed_sdk_schema_version(void) { return kSdkSchemaVersion; }

const char* varnok_davad_closed_sdk_version(void) { return kSdkVersion; }

const char* varnok_davad_closed_required_open_surface_version(void) { return kSdkVersion; }

const char* varnok_davad_closed_boundary_mode(void) { return kBoundaryMode; }

ClosedSdkVersionInfo varnok_davad_closed_query_version(void) {
  return {.abi_version = kAbiVersion,
          .sdk_schema_version = kSdkSchemaVersion,
          .sdk_version = kSdkVersion,
          .required_open_surface_version = kSdkVersion,
          .boundary_mode = kBoundaryMode};
}

RuntimeAnchor varnok_davad_closed_runtime_anchor(void) { return kAnchor; }

uint64_t varnok_davad_closed_runtime_anchor_checksum(void) { return kAnchorChecksum; }
}
