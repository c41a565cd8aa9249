#include "varnok_util/git_version_build_record.h"

#ifndef VARNOK_GIT_COMMIT
#define VARNOK_GIT_COMMIT "0000000000000000000000000000000000000000"
#endif
#ifndef VARNOK_SOURCE_SHA256
#define VARNOK_SOURCE_SHA256 VARNOK_GIT_COMMIT "000000000000000000000000"
#endif

namespace varnok_util::git_version_build_record {

static_assert(sizeof(VARNOK_GIT_COMMIT) == 41, "the build identity is 40 hex digits");
static_assert(sizeof(VARNOK_SOURCE_SHA256) == 65, "the source form of the build identity is 64 hex digits");

std::string_view get_current_git_commitid() { return VARNOK_GIT_COMMIT; }
std::string_view get_current_source_sha256() { return VARNOK_SOURCE_SHA256; }

}  // namespace varnok_util::git_version_build_record
