/* The probe library as a C consumer sees it: only the public header, the library loaded with
 * dlopen, one snapshot read field by field and destroyed. argv[1] is the library's path. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "rdma_probe/rdma_probe.h"

typedef int32_t (*snapshot_fn)(varnok_rdma_probe_result_c*);
typedef void (*destroy_fn)(varnok_rdma_probe_result_c*);

static int failures = 0;

#define CHECK(cond)                                             \
  do {                                                          \
    if (!(cond)) {                                              \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                               \
    }                                                           \
  } while (0)

static int all_zero(const void* p, size_t n) {
  const unsigned char* b = (const unsigned char*)p;
  for (size_t i = 0; i < n; ++i) {
    if (b[i] != 0) return 0;
  }
  return 1;
}

/* Touches every byte of a text the record owns (AddressSanitizer sees a bad pointer). */
static size_t text_len(const char* text) { return text == NULL ? 0 : strlen(text); }

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <libvarnok_rdma_probe.so>\n", argv[0]);
    return 2;
  }
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  snapshot_fn snapshot = (snapshot_fn)dlsym(lib, "varnok_rdma_probe_snapshot");
  destroy_fn destroy = (destroy_fn)dlsym(lib, "varnok_rdma_probe_result_destroy");
  CHECK(snapshot != NULL && destroy != NULL);
  if (snapshot == NULL || destroy == NULL) return 1;

  CHECK(snapshot(NULL) == -1);
  destroy(NULL);

  varnok_rdma_probe_result_c result;
  memset(&result, 0x5a, sizeof result);
  CHECK(snapshot(&result) == 0);
  CHECK((result.ports == NULL) == (result.port_count == 0));
  CHECK(result.reserved0[0] == 0 && result.reserved0[1] == 0 && result.reserved0[2] == 0);
  CHECK(result.ibv_get_device_list_returned_null <= 1);
  if (result.ibv_get_device_list_returned_null) {
    /* No device list: no port, and the error says why. */
    CHECK(result.port_count == 0);
    CHECK(result.ibv_get_device_list_errno != 0);
    CHECK(result.error != NULL && strncmp(result.error, "ibv_get_device_list failed: ", 28) == 0);
    CHECK(result.verbs_device_names_csv == NULL);
  } else {
    CHECK(result.ibv_get_device_list_errno == 0);
  }
  size_t touched = text_len(result.error) + text_len(result.verbs_device_names_csv) +
                   text_len(result.sysfs_infiniband_entries_csv) + text_len(result.dev_infiniband_entries_csv) +
                   text_len(result.env_rdmav_drivers) + text_len(result.env_ibv_drivers) +
                   text_len(result.env_ld_library_path);
  for (uint64_t i = 0; i < result.port_count; ++i) {
    const varnok_rdma_probe_port_c* p = &result.ports[i];
    CHECK(p->device != NULL && p->port_key != NULL);
    CHECK(p->port >= 1 && p->open_ok == 1);
    CHECK(p->reserved0 == 0 && p->reserved1 == 0 && all_zero(p->reserved2, sizeof p->reserved2));
    CHECK(p->usable == (p->port_state == 5 && p->alloc_pd_ok == 1));
    touched += text_len(p->device) + text_len(p->port_key) + text_len(p->netdev) + text_len(p->pci_bdf) +
               text_len(p->driver) + text_len(p->firmware) + text_len(p->last_error);
  }
  printf("ports=%llu verbs_device_count=%u returned_null=%u errno=%d error=%s texts=%zu\n",
         (unsigned long long)result.port_count, result.verbs_device_count,
         (unsigned)result.ibv_get_device_list_returned_null, result.ibv_get_device_list_errno,
         result.error != NULL ? result.error : "(none)", touched);

  /* A copy made before destroy is refused afterwards instead of being freed again. */
  varnok_rdma_probe_result_c copy = result;
  destroy(&result);
  CHECK(all_zero(&result, sizeof result));
  destroy(&result);
  CHECK(all_zero(&result, sizeof result));
  destroy(&copy);

  /* A record the library never filled owns nothing it could free. */
  varnok_rdma_probe_result_c foreign;
  memset(&foreign, 0, sizeof foreign);
  foreign.error = "not from the library";
  destroy(&foreign);
  CHECK(foreign.error != NULL && strcmp(foreign.error, "not from the library") == 0);

  dlclose(lib);
  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  return 0;
}
