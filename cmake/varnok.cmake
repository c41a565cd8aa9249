# Helpers shared by every component's CMakeLists.txt.

set(VARNOK_ROOT ${CMAKE_SOURCE_DIR})

# varnok_component(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# A static foundation library with includes rooted at the repository root.
function(varnok_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${VARNOK_ROOT})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${VARNOK_ROOT})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# What every test process (and the children it starts) of a sanitizer build runs with. Any report
# fails its test: an address error or undefined behaviour (the build makes it fatal) ends the
# process at once, a race makes it exit with an error once it ends (so that it still stops the
# servers and children it started). Leaks of process-lived owners and races inside the
# uninstrumented gRPC stack are listed, with their reasons, in testing/*.supp.
set(VARNOK_SANITIZER_TEST_ENV)
set(VARNOK_SANITIZER_PYTHON_TEST_ENV)
if(VARNOK_SANITIZE STREQUAL "address")
  set(VARNOK_SANITIZER_TEST_ENV ENVIRONMENT "LSAN_OPTIONS=suppressions=${VARNOK_ROOT}/testing/lsan.supp")
  set(VARNOK_SANITIZER_PYTHON_TEST_ENV ENVIRONMENT
      "LSAN_OPTIONS=suppressions=${VARNOK_ROOT}/testing/lsan-embedded-python.supp")
elseif(VARNOK_SANITIZE STREQUAL "thread")
  set(VARNOK_SANITIZER_TEST_ENV ENVIRONMENT
      "TSAN_OPTIONS=second_deadlock_stack=1:suppressions=${VARNOK_ROOT}/testing/tsan.supp")
endif()

# varnok_gtest(<name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s] [EMBEDS_PYTHON])
# One GoogleTest binary; each test case becomes its own ctest entry (discovered when ctest runs,
# so the build never executes test binaries). EMBEDS_PYTHON: the binary starts a CPython
# interpreter of its own, whose memory the leak check does not follow.
function(varnok_gtest name)
  if(NOT VARNOK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "EMBEDS_PYTHON" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(sanitizer_env ${VARNOK_SANITIZER_TEST_ENV})
  if(ARG_EMBEDS_PYTHON AND VARNOK_SANITIZER_PYTHON_TEST_ENV)
    set(sanitizer_env ${VARNOK_SANITIZER_PYTHON_TEST_ENV})
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} varnok_testing GTest::gtest GTest::gmock
                                        GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT ${ARG_TIMEOUT} ${sanitizer_env}
                                  LABELS "${ARG_LABELS}")
endfunction()

# varnok_bench(<name> SOURCES ... [DEPS ...]): a Google Benchmark program in bench/.
function(varnok_bench name)
  if(NOT VARNOK_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# varnok_version_script(<target> <script> [ALLOW_UNDEFINED]): export only what the script lists.
# Libraries must resolve every symbol at link time, except a Python extension module, whose
# interpreter symbols come from the loading process.
function(varnok_version_script target script)
  cmake_parse_arguments(ARG "ALLOW_UNDEFINED" "" "" ${ARGN})
  target_link_options(${target} PRIVATE "LINKER:--version-script=${script}")
  if(NOT ARG_ALLOW_UNDEFINED)
    target_link_options(${target} PRIVATE "LINKER:--no-undefined")
  endif()
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script})
endfunction()

# Lays out build/python/ as an installed package: varnok_native/ (the extension module),
# varnok_native.libs/ (the native libraries, and the verbs library with its providers and driver
# files, which the module's import bootstrap loads from there) and the companion package varnok_py/.
function(varnok_stage_python)
  set(stage ${CMAKE_BINARY_DIR}/python)
  set(libs ${stage}/varnok_native.libs)
  find_library(VARNOK_IBVERBS_LIBRARY NAMES libibverbs.so.1 ibverbs REQUIRED)
  get_filename_component(ibverbs_real ${VARNOK_IBVERBS_LIBRARY} REALPATH)
  get_filename_component(ibverbs_dir ${ibverbs_real} DIRECTORY)
  file(GLOB ibverbs_providers ${ibverbs_dir}/libibverbs/lib*-rdmav*.so)
  set(ibverbs_drivers /etc/libibverbs.d)
  if(NOT ibverbs_providers OR NOT IS_DIRECTORY ${ibverbs_drivers})
    message(FATAL_ERROR "the verbs providers (${ibverbs_dir}/libibverbs) or driver files (${ibverbs_drivers}) are missing")
  endif()
  add_custom_target(stage_python ALL
    COMMAND ${CMAKE_COMMAND} -E make_directory ${stage}/varnok_native ${libs} ${libs}/libibverbs
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:varnok_native>
            ${stage}/varnok_native/
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:varnok_davad_core>
            $<TARGET_FILE:varnok_rdma_probe> ${libs}/
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${ibverbs_real} ${libs}/libibverbs.so.1
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${ibverbs_providers} ${libs}/libibverbs/
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${ibverbs_drivers} ${libs}/libibverbs.d
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${VARNOK_ROOT}/python/varnok_py ${stage}/varnok_py
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${VARNOK_ROOT}/python/varnok_native/__init__.py
            ${stage}/varnok_native/__init__.py
    DEPENDS varnok_native varnok_davad_core varnok_rdma_probe
    COMMENT "Staging build/python")
endfunction()
