# Compiler settings shared by every Nimbra target.

find_program(NIMBRA_CCACHE ccache)
if(NIMBRA_CCACHE)
  # Precompiled headers need these sloppiness settings for ccache to hit. The
  # include-file time checks stay on: a header edited during a compile must
  # never leave a cached object built from its old text.
  #
  # Objects are shared between clones of the project (a CI clone hits the
  # developer's cache): paths under the source tree are hashed relative to it,
  # the build directory is not hashed, and the file prefix map below keeps the
  # clone's location out of debug information and __FILE__.
  set(CMAKE_CXX_COMPILER_LAUNCHER
      ${CMAKE_COMMAND} -E env
      "CCACHE_SLOPPINESS=pch_defines,time_macros"
      "CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}"
      "CCACHE_NOHASHDIR=1"
      "CCACHE_MAXSIZE=20G"
      ${NIMBRA_CCACHE})
endif()

add_library(nimbra_options INTERFACE)
target_compile_options(nimbra_options INTERFACE -Wall -Wextra -Wpedantic
  "-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=")
if(NIMBRA_WERROR)
  target_compile_options(nimbra_options INTERFACE -Werror)
endif()
if(NIMBRA_SANITIZE)
  # UndefinedBehaviorSanitizer's null, alignment, pointer-overflow and
  # object-size checks guard nearly every memory access: together they about
  # double the compile time of our template-heavy sources (each alone costs
  # little, as the instrumented functions only stay small without all four).
  # AddressSanitizer already stops on a null or out-of-object access, and the
  # few byte-buffer casts we make are to byte types, so the arithmetic,
  # conversion and dynamic-type checks are the ones kept.
  target_compile_options(nimbra_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize=null,alignment,pointer-overflow,object-size
    -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(nimbra_options INTERFACE -fsanitize=address,undefined)
endif()
if(NIMBRA_TESTING_SEAMS)
  target_compile_definitions(nimbra_options INTERFACE NIMBRA_TESTING_SEAMS=1)
endif()
# The default linker spends most of a sanitizer test binary's link on its
# debug sections; lld links the same objects in about a quarter of the time.
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=lld" NIMBRA_HAVE_LLD)
if(NIMBRA_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()
# Asio: coroutines only, no deprecated interfaces, no Boost.System library.
target_compile_definitions(nimbra_options INTERFACE
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_COROUTINE)

# nimbra_add_module(name DIR dir DEPS ...): one static library from every .cpp under dir.
function(nimbra_add_module name)
  cmake_parse_arguments(M "" "DIR" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${M_DIR}/*.cpp")
  # Programs with a main of their own (…Main.cpp) are built beside the module.
  list(FILTER sources EXCLUDE REGEX "Main\\.cpp$")
  add_library(${name} STATIC ${sources})
  # The module sees itself and the modules below it (cmake/NimbraModules.cmake).
  nimbra_module_includes(${name} PUBLIC ${M_DIR})
  target_link_libraries(${name} PUBLIC nimbra_options ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
  # The sources of one folder share most of their template instances (the
  # async kit's coroutines, Asio's executors): compiled in batches, the test
  # build spends far less time on them.
  if(NIMBRA_UNITY_SOURCES)
    # Batches of at most eight files of one folder: the files of a folder
    # already share their helpers' names (`Code` is the folder's error code),
    # files of two folders often do not.
    list(SORT sources)
    set(folder "")
    set(batch 0)
    set(filled 0)
    foreach(source ${sources})
      get_filename_component(source_folder "${source}" DIRECTORY)
      if(NOT source_folder STREQUAL folder OR filled EQUAL 8)
        math(EXPR batch "${batch} + 1")
        set(folder "${source_folder}")
        set(filled 0)
      endif()
      set_source_files_properties("${source}" PROPERTIES UNITY_GROUP "${name}_${batch}")
      math(EXPR filled "${filled} + 1")
    endforeach()
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
    # A file's helper types live in an unnamed namespace; batched with other
    # files, the coroutine frames of the headers' templates see them from
    # another file. g++ 12's false "mismatched new/delete" on Asio coroutine
    # frames (docs/TRAPS.md) follows inlining, which batching changes: the
    # files' own pragmas cannot cover the header instances a batch's first
    # file brings in. Builds file by file still report it.
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage -Wno-mismatched-new-delete)
  endif()
endfunction()

# nimbra_unoptimized_test_code(target): test code is compiled without
# optimisation in the sanitizer build. It is most of what a cold build
# compiles, and -O0 halves its compile time; the product's own code keeps
# the build's -Og, so what the tests exercise is still optimised code (-Og
# compiles in about two thirds of -O1's time).
function(nimbra_unoptimized_test_code target)
  if(CMAKE_BUILD_TYPE STREQUAL "Debug" AND NIMBRA_SANITIZE)
    target_compile_options(${target} PRIVATE -O0)
  endif()
endfunction()

# nimbra_add_test_binary(name DIR dir DEPS ... [OWN_MAIN] [EXCLUDE subdir...]): one
# GoogleTest binary per module. With OWN_MAIN the binary's files bring their main
# (the GUI tests create the application first). EXCLUDE leaves out folders of DIR
# that have a binary of their own.
function(nimbra_add_test_binary name)
  cmake_parse_arguments(T "OWN_MAIN" "DIR;TIMEOUT" "DEPS;ENV;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${T_DIR}/*.cpp")
  foreach(excluded IN LISTS T_EXCLUDE)
    # Anchored at the folder itself: the checkout's own path may contain the
    # same name (docs/TRAPS.md).
    list(FILTER sources EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${T_DIR}/${excluded}/")
  endforeach()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock)
  if(NOT T_OWN_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  # Test files share most of their template instances (GoogleTest's, the
  # async kit's); compiled in batches they cost about half the CPU time.
  if(NIMBRA_UNITY_TESTS)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    # A test's helper types live in an unnamed namespace; batched with
    # other files, the headers' templates see them from another file. The
    # false "mismatched new/delete" on Asio coroutine frames follows inlining,
    # which batching changes, as for the modules' sources above.
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage -Wno-mismatched-new-delete)
  endif()
  nimbra_unoptimized_test_code(${name})
  # The largest binaries (the adapters' audio, speech and OCR cases) take
  # over ten minutes on two loaded cores; a hung test still ends well within
  # the CI's time.
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 1500)
  endif()
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${T_ENV}")
endfunction()
