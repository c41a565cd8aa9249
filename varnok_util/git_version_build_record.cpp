#include "varnok_util/git_version_build_record.h"

#ifndef VARNOK_GIT_COMMIT
#define VARNOK_GIT_COMMIT "0000000000000000000000000000000000000000"
#endif

namespace varnok_util::git_version_build_record {

static_assert(sizeof(VARNOK_GIT_COMMIT) == 41, "the build identity is 40 hex digits");

std::string_view get_current_git_commitid() { return VARNOK_GIT_COMMIT; }

}  // namespace varnok_util::git_version_build_record
