// The build identity: the 40-hex-digit commit the program was built from.
#pragma once

#include <string_view>

namespace varnok_util::git_version_build_record {

std::string_view get_current_git_commitid();

}  // namespace varnok_util::git_version_build_record
