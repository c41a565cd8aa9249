// Random version-4 UUIDs from a per-thread generator (no lock, seeded from the OS).
#pragma once

#include <string>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace varnok_framework {

inline boost::uuids::uuid new_uuid_v4() {
  thread_local boost::uuids::random_generator_mt19937 generator;
  return generator();
}

// Hyphenated lowercase text form.
inline std::string new_uuid_v4_string() { return boost::uuids::to_string(new_uuid_v4()); }

}  // namespace varnok_framework
