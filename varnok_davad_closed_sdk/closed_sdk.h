// C interface of libvarnok_davad_core. Every export starts with varnok_davad_closed_.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define VARNOK_DAVAD_CLOSED_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ClosedSdkVersionInfo {
  uint32_t abi_version;
  uint32_t sdk_schema_version;
  const char* sdk_version;
  const char* required_open_surface_version;
  const char* boundary_mode;
} ClosedSdkVersionInfo;

typedef struct RuntimeAnchor {
  uint64_t a;
  uint64_t b;
  uint64_t c;
} RuntimeAnchor;

VARNOK_DAVAD_CLOSED_EXPORT uint32_t varnok_davad_closed_abi_version(void);
VARNOK_DAVAD_CLOSED_EXPORT int32_t varnok_davad_closed_check_abi_compatible(uint32_t version);
VARNOK_DAVAD_CLOSED_EXPORT uint32_t varnok_davad_closed_sdk_schema_version(void);
VARNOK_DAVAD_CLOSED_EXPORT const char* varnok_davad_closed_sdk_version(void);
VARNOK_DAVAD_CLOSED_EXPORT const char* varnok_davad_closed_required_open_surface_version(void);
VARNOK_DAVAD_CLOSED_EXPORT const char* varnok_davad_closed_boundary_mode(void);
VARNOK_DAVAD_CLOSED_EXPORT ClosedSdkVersionInfo varnok_davad_closed_query_version(void);
VARNOK_DAVAD_CLOSED_EXPORT RuntimeAnchor varnok_davad_closed_runtime_anchor(void);
VARNOK_DAVAD_CLOSED_EXPORT uint64_t varnok_davad_closed_runtime_anchor_checksum(void);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(ClosedSdkVersionInfo) == 32);
static_assert(offsetof(ClosedSdkVersionInfo, sdk_version) == 8);
static_assert(offsetof(ClosedSdkVersionInfo, boundary_mode) == 24);
static_assert(sizeof(RuntimeAnchor) == 24);
#endif
