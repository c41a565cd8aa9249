#include "varnok_framework/panic.h"

namespace varnok_framework {

void panic(std::string message) { throw Panic(std::move(message)); }

}  // namespace varnok_framework
