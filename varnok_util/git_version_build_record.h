// The build identity, in two forms: the 40-hex-digit commit the program was built from, and a
// 64-hex-digit source form whose first 40 digits are that commit (the remaining 24 are the start
// of the SHA-256 of the commit's text).
#pragma once

#include <string_view>

namespace varnok_util::git_version_build_record {

std::string_view get_current_git_commitid();
std::string_view get_current_source_sha256();

}  // namespace varnok_util::git_version_build_record
