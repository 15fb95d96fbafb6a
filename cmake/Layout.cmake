# The build tree doubles as the runnable tree: stage/bin, stage/lib,
# stage/modules and stage/config, so tests run exactly what is installed.
set(KX_STAGE ${CMAKE_BINARY_DIR}/stage)
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${KX_STAGE}/bin)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${KX_STAGE}/lib)
set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/archive)
set(CMAKE_BUILD_RPATH_USE_ORIGIN ON)
set(CMAKE_SKIP_BUILD_RPATH OFF)
set(CMAKE_BUILD_WITH_INSTALL_RPATH ON)
set(CMAKE_INSTALL_RPATH "$ORIGIN/../lib")

set(KX_INCLUDE_DIR ${CMAKE_SOURCE_DIR}/include)

# Shared libraries and plug-ins are linked with every symbol resolved, so a
# call to something declared but defined nowhere fails the build instead of
# the load. GCC links its sanitizer runtimes into shared objects too; clang
# (the fuzz build, or a clang sanitizer build) leaves them to the executable,
# so those builds link without the check.
if(KX_FUZZ OR (KX_SANITIZE AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU"))
  set(KX_NO_UNDEFINED "")
else()
  set(KX_NO_UNDEFINED "LINKER:-z,defs")
endif()

# kx_library(name SOURCES ... [LINKS ...] [INCLUDES ...])
# A shared library of the system, lib<name>.so in stage/lib.
function(kx_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LINKS;INCLUDES" ${ARGN})
  add_library(${name} SHARED ${A_SOURCES})
  set_target_properties(${name} PROPERTIES PREFIX "lib" OUTPUT_NAME ${name})
  target_include_directories(${name} PUBLIC ${KX_INCLUDE_DIR} ${A_INCLUDES})
  target_link_options(${name} PRIVATE ${KX_NO_UNDEFINED})
  if(A_LINKS)
    target_link_libraries(${name} PUBLIC ${A_LINKS})
  endif()
  install(TARGETS ${name} LIBRARY DESTINATION lib)
endfunction()

# kx_program(name SOURCES ... [LINKS ...])
function(kx_program name)
  cmake_parse_arguments(A "" "" "SOURCES;LINKS;INCLUDES" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${KX_INCLUDE_DIR} ${A_INCLUDES})
  if(A_LINKS)
    target_link_libraries(${name} PRIVATE ${A_LINKS})
  endif()
  install(TARGETS ${name} RUNTIME DESTINATION bin)
endfunction()

# Test-only plug-ins live in stage/test-modules, never beside the real ones;
# every real module is linked in there too, so tests point the agent's
# ModuleDir at this one folder (same depth: $ORIGIN/../lib still holds).
set(KX_TEST_MODULES ${KX_STAGE}/test-modules)
if(KX_BUILD_TESTS)
  file(MAKE_DIRECTORY ${KX_TEST_MODULES})
endif()

# kx_module(name [TESTONLY] SOURCES ... [LINKS ...]): a plug-in the core
# loads by its module name, stage/modules/<name>.so (TESTONLY:
# stage/test-modules/<name>.so, built only with the tests). Plug-ins resolve
# core symbols from the process, and their own libraries through the RPATH.
function(kx_module name)
  cmake_parse_arguments(A "TESTONLY" "" "SOURCES;LINKS;INCLUDES" ${ARGN})
  if(A_TESTONLY AND NOT KX_BUILD_TESTS)
    add_library(${name}-module MODULE EXCLUDE_FROM_ALL ${A_SOURCES})
  else()
    add_library(${name}-module MODULE ${A_SOURCES})
  endif()
  if(A_TESTONLY)
    set(_dir ${KX_TEST_MODULES})
  else()
    set(_dir ${KX_STAGE}/modules)
  endif()
  set_target_properties(${name}-module PROPERTIES
    PREFIX "" OUTPUT_NAME ${name} SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY ${_dir})
  target_include_directories(${name}-module PRIVATE ${KX_INCLUDE_DIR} ${A_INCLUDES})
  target_link_libraries(${name}-module PRIVATE corvel ${A_LINKS})
  target_link_options(${name}-module PRIVATE ${KX_NO_UNDEFINED})
  if(NOT A_TESTONLY)
    install(TARGETS ${name}-module LIBRARY DESTINATION modules)
    if(KX_BUILD_TESTS)
      # made at configure time: valid once the module is built
      file(CREATE_LINK ../modules/${name}.so ${KX_TEST_MODULES}/${name}.so SYMBOLIC)
    endif()
  endif()
endfunction()

# Test code's optimisation (see kx_test): the sanitizer builds keep it at
# -O0, where instrumented code compiles several times faster than at -O1.
if(KX_SANITIZE)
  set(KX_TEST_OPT -O0 -g1)
else()
  set(KX_TEST_OPT -O1 -g1)
endif()
# Through a precompiled header the standard library's inlined code is no
# longer treated as a system header's, and GCC 12 reports its known false
# findings in std::string copies at the tests' call sites.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND KX_TEST_OPT -Wno-array-bounds -Wno-stringop-overflow)
endif()

# Test programs share one precompiled header of GoogleTest and the standard
# headers most of them include: parsing those is much of a test file's
# compile time, paid once per build instead of once per file. Made on first
# use, so it is defined after GoogleTest has been found.
function(kx_test_pch)
  if(TARGET kx_test_pch)
    return()
  endif()
  # an executable, so the header is made with the test programs' -fPIE
  file(WRITE ${CMAKE_BINARY_DIR}/kx_test_pch.cpp "int main() { return 0; }\n")
  add_executable(kx_test_pch ${CMAKE_BINARY_DIR}/kx_test_pch.cpp)
  set_target_properties(kx_test_pch PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/archive)
  target_link_libraries(kx_test_pch PRIVATE GTest::gtest)
  target_compile_options(kx_test_pch PRIVATE ${KX_TEST_OPT})
  target_precompile_headers(kx_test_pch PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/kx_test_pch.h)
endfunction()

# kx_test(name SOURCES ... [LINKS ...] [LABELS ...]): a GoogleTest program run by CTest.
# Without KX_BUILD_TESTS the programs stay defined (other targets name them)
# but a plain build skips them.
function(kx_test name)
  cmake_parse_arguments(A "" "" "SOURCES;LINKS;INCLUDES;LABELS" ${ARGN})
  if(KX_BUILD_TESTS)
    add_executable(${name} ${A_SOURCES})
  else()
    add_executable(${name} EXCLUDE_FROM_ALL ${A_SOURCES})
  endif()
  # Test programs sit in tests/, beside stage/, so they find the staged
  # libraries through their own RPATH.
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests
    INSTALL_RPATH "$ORIGIN/../stage/lib")
  target_include_directories(${name} PRIVATE ${KX_INCLUDE_DIR} ${CMAKE_SOURCE_DIR}/tests/support
    ${A_INCLUDES})
  # A test's own code builds with little optimisation and line tables only:
  # it is most of the suite's compile time and none of the product's speed.
  # Product sources a test compiles in keep the build's flags, and so go
  # without the shared precompiled header, which is made with the test flags.
  if(KX_BUILD_TESTS)
    kx_test_pch()
    target_precompile_headers(${name} REUSE_FROM kx_test_pch)
  endif()
  foreach(src ${A_SOURCES})
    if(src MATCHES "(^|/)tests/|_test\\.cpp$")
      set_property(SOURCE ${src} APPEND PROPERTY COMPILE_OPTIONS ${KX_TEST_OPT})
      if(NOT src MATCHES "\\.(cpp|cc)$")
        set_property(SOURCE ${src} PROPERTY SKIP_PRECOMPILE_HEADERS ON)
      endif()
    else()
      set_property(SOURCE ${src} PROPERTY SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
  set(gtest)
  if(TARGET GTest::gtest)
    set(gtest GTest::gtest GTest::gtest_main)
  endif()
  target_link_libraries(${name} PRIVATE ${A_LINKS} ${gtest} Threads::Threads)
  target_compile_definitions(${name} PRIVATE KX_STAGE_DIR="${KX_STAGE}"
    KX_TEST_MODULE_DIR="${KX_TEST_MODULES}" KX_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300 ENVIRONMENT "KX_STAGE_DIR=${KX_STAGE}")
  if(A_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}")
  endif()
endfunction()

# Seconds each fuzz target runs under CTest; scripts/test.sh sets it from
# the number of targets and CPUs so the whole stage keeps a fixed budget.
set(KX_FUZZ_SECONDS 60 CACHE STRING "Seconds each fuzz target runs under CTest")

# kx_fuzz(name SOURCES ... CORPUS dir [LINKS ...] [INCLUDES ...] [DEPENDS ...])
# A libFuzzer program, defined only in the fuzz build (KX_FUZZ, clang). CTest
# runs it (label fuzz) for KX_FUZZ_SECONDS on a copy of the seed directory
# CORPUS, so the sources' seeds never grow; findings go to
# <build>/fuzz-findings/<name>-*. DEPENDS: plug-ins it loads at run time.
function(kx_fuzz name)
  if(NOT KX_FUZZ OR NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    return()
  endif()
  cmake_parse_arguments(A "" "CORPUS" "SOURCES;LINKS;INCLUDES;DEPENDS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests
    INSTALL_RPATH "$ORIGIN/../stage/lib")
  target_include_directories(${name} PRIVATE ${KX_INCLUDE_DIR} ${CMAKE_SOURCE_DIR}/tests/fuzz ${A_INCLUDES})
  target_compile_definitions(${name} PRIVATE KX_STAGE_DIR="${KX_STAGE}" KX_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address)
  target_link_libraries(${name} PRIVATE ${A_LINKS})
  if(A_DEPENDS)
    add_dependencies(${name} ${A_DEPENDS})
  endif()
  set(_corpus ${CMAKE_BINARY_DIR}/fuzz-corpus/${name})
  file(MAKE_DIRECTORY ${_corpus} ${CMAKE_BINARY_DIR}/fuzz-findings)
  file(COPY ${CMAKE_CURRENT_SOURCE_DIR}/${A_CORPUS}/ DESTINATION ${_corpus})
  add_test(NAME ${name}
    COMMAND ${name} -max_total_time=${KX_FUZZ_SECONDS} -rss_limit_mb=2048 -timeout=10
      -artifact_prefix=${CMAKE_BINARY_DIR}/fuzz-findings/${name}- ${_corpus})
  math(EXPR _limit "${KX_FUZZ_SECONDS} + 240")
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT ${_limit})
endfunction()
