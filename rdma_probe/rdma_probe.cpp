// The device snapshot functions are added with the probe itself; until then the library only
// establishes the deliverable and its link rules (the communication library links it).
#include "rdma_probe/rdma_probe.h"
