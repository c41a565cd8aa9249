// libvarnok_davad_core: its interface lives in varnok_davad_closed_sdk (linked whole); this unit
// only gives the shared library its own translation unit.
#include "varnok_davad_closed_sdk/closed_sdk.h"
