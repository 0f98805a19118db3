# Compiler settings shared by every target, and the helpers that declare
# libraries and test programs the same way everywhere.

add_compile_options(-Wall -Wextra -Wno-unused-parameter)

if(QUILL_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(QUILL_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT QUILL_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QUILL_SANITIZE must be empty, 'address' or 'thread'")
endif()

# A libFuzzer build instruments every target for coverage, so that the fuzz
# programs see the edges of the engine code they drive, not only their own.
if(QUILL_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
  add_link_options(-fsanitize=fuzzer-no-link)
endif()

# lld links the test programs about three times faster than the GNU linker
# (a few seconds each with line tables), a good part of a clean build on
# two cores.
find_program(QUILL_LLD ld.lld)
if(QUILL_LLD AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  add_link_options(-fuse-ld=lld)
endif()

find_package(Threads REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)

# The libraries and the benchmark program are compiled as unity builds:
# batches of eight of their files are compiled as one unit each. Every file
# reads some 60,000 lines of the standard library's headers, which took most
# of a file's compile time; a batch reads them once and also generates the
# inline functions that its files share once. File-local names (anonymous
# namespaces, static functions) therefore have to be unique within a
# library. QUILL_UNITY=OFF compiles every file alone, which rebuilds less
# after an edit to a single file.
option(QUILL_UNITY "Compile the libraries' and the benchmark program's files in batches" ON)
function(quill_unity target)
  if(QUILL_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
endfunction()
# quill_unity_alone(<file>...): files of the calling folder whose file-local
# names other files of their target define too; each is compiled alone.
function(quill_unity_alone)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# quill_library(<name> [RECURSE] [SOURCES ...] [DEPENDS ...]): a static
# library whose include root is the repository root, so headers are included
# as "engine/foundation/qvllSync.h" or "platform/SysUtils.h". Without SOURCES
# it takes every .cpp of the calling folder (one unit per file), with RECURSE
# also those of its subfolders.
function(quill_library name)
  cmake_parse_arguments(ARG "RECURSE" "" "SOURCES;DEPENDS" ${ARGN})
  if(NOT ARG_SOURCES)
    if(ARG_RECURSE)
      file(GLOB_RECURSE ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    else()
      file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    endif()
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  quill_unity(${name})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPENDS})
endfunction()
