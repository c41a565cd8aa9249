# Logging, daily log files, range allocator, file/mount/key-range/rate helpers, panel proxy
# descriptor, long-running Python calls.
target_sources(varnok_util PRIVATE
  log/daily_file.cpp
  log/filter.cpp
  log/format.cpp
  log/setup.cpp
  log/writer.cpp
  vallocator/frame_allocator.cpp
  vallocator/virtual_allocator.cpp
  fs_watch.cpp
  fs_statvfs.cpp
  atomic_file.cpp
  read_file.cpp
  dirs.cpp
  limitrate.cpp
  git_version_build_record.cpp
  panel_proxy_descriptor.cpp)
find_package(nlohmann_json REQUIRED)
target_link_libraries(varnok_util PRIVATE nlohmann_json::nlohmann_json)

# The build identity, fixed when the build is configured; only its own source sees it.
find_package(Git QUIET)
set(VARNOK_GIT_COMMIT "0000000000000000000000000000000000000000")
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
                  WORKING_DIRECTORY ${VARNOK_ROOT}
                  OUTPUT_VARIABLE varnok_git_head OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE varnok_git_rc ERROR_QUIET)
  if(varnok_git_rc EQUAL 0 AND varnok_git_head MATCHES "^[0-9a-f]+$")
    string(LENGTH "${varnok_git_head}" varnok_git_len)
    if(varnok_git_len EQUAL 40)
      set(VARNOK_GIT_COMMIT "${varnok_git_head}")
    endif()
  endif()
endif()
string(SHA256 varnok_commit_digest "${VARNOK_GIT_COMMIT}")
string(SUBSTRING "${varnok_commit_digest}" 0 24 varnok_commit_digest_head)
set_source_files_properties(git_version_build_record.cpp PROPERTIES
  COMPILE_DEFINITIONS "VARNOK_GIT_COMMIT=\"${VARNOK_GIT_COMMIT}\";VARNOK_SOURCE_SHA256=\"${VARNOK_GIT_COMMIT}${varnok_commit_digest_head}\"")

# The Python helper stays out of varnok_util: only the Python module links it, and it links no
# interpreter (the loading process provides it).
varnok_component(varnok_util_python
  SOURCES python/longtime_call.cpp
  DEPS Python3::Module fmt::fmt Threads::Threads)

varnok_gtest(util_log_tests
  SOURCES tests/log_filter_test.cpp tests/log_file_test.cpp tests/log_setup_test.cpp
  DEPS varnok_util)
varnok_gtest(util_helpers_tests
  SOURCES tests/vallocator_test.cpp tests/helpers_test.cpp tests/panel_proxy_test.cpp
  DEPS varnok_util)
varnok_gtest(util_python_tests
  SOURCES tests/python_longtime_test.cpp
  DEPS varnok_util_python Python3::Python
  EMBEDS_PYTHON)
