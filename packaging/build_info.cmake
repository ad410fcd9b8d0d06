# Build identity of the "version" line, fixed at configure time so that a plain cmake build
# carries it too and a rebuild of the same revision compiles nothing again:
#   BF_INFO_VERSION  the release number, "+" and `git describe --always --dirty` when the source
#                    is a git checkout ("0.2.0+9b9e425-dirty"), else the release number alone
#   BF_INFO_TIME     the time of the last commit in RFC 3339 UTC; $SOURCE_DATE_EPOCH wins when
#                    set (reproducible builds); without git, the time of CMakeLists.txt
#   BF_INFO_HOST     the configuring host's name, empty for reproducible builds
#   BF_SOURCE_DAY    the day of BF_INFO_TIME, for the manual pages
# The cache variables BF_VERSION_TEXT, BF_VERSION_TIME and BF_VERSION_HOST replace the computed values
# when set. A new commit makes cmake configure again (the git HEAD and its branch are configure
# dependencies), so the line follows the checkout.

set(BF_VERSION_TEXT "" CACHE STRING "version text of the version line; empty: release + git describe")
set(BF_VERSION_TIME "" CACHE STRING "build time of the version line; empty: last commit time")
set(BF_VERSION_HOST "" CACHE STRING "build host of the version line; empty: this host")

set(bf_describe "")
set(bf_commit_epoch "")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS ${CMAKE_SOURCE_DIR}/.git)
  # No optional locks: the index refresh of --dirty must not hold index.lock while a commit runs.
  execute_process(COMMAND ${CMAKE_COMMAND} -E env GIT_OPTIONAL_LOCKS=0
                          ${GIT_EXECUTABLE} describe --always --dirty
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE bf_describe
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE bf_commit_epoch
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --absolute-git-dir
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE bf_git_dir
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND ${GIT_EXECUTABLE} symbolic-ref -q HEAD
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE bf_head_ref
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  foreach(f HEAD ${bf_head_ref} packed-refs)
    if(bf_git_dir AND EXISTS ${bf_git_dir}/${f})
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${bf_git_dir}/${f})
    endif()
  endforeach()
endif()

if(BF_VERSION_TEXT)
  set(BF_INFO_VERSION ${BF_VERSION_TEXT})
elseif(bf_describe)
  set(BF_INFO_VERSION "${PROJECT_VERSION}+${bf_describe}")
else()
  set(BF_INFO_VERSION "${PROJECT_VERSION}")
endif()

# string(TIMESTAMP) formats the time given by SOURCE_DATE_EPOCH when that is set; it is set here
# to the chosen instant for the two calls and restored afterwards.
set(bf_saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
if(bf_saved_epoch STREQUAL "" AND bf_commit_epoch MATCHES "^[0-9]+$")
  set(ENV{SOURCE_DATE_EPOCH} ${bf_commit_epoch})
endif()
if("$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  file(TIMESTAMP ${CMAKE_SOURCE_DIR}/CMakeLists.txt bf_time "%Y-%m-%dT%H:%M:%SZ" UTC)
  file(TIMESTAMP ${CMAKE_SOURCE_DIR}/CMakeLists.txt BF_SOURCE_DAY "%Y-%m-%d" UTC)
else()
  string(TIMESTAMP bf_time "%Y-%m-%dT%H:%M:%SZ" UTC)
  string(TIMESTAMP BF_SOURCE_DAY "%Y-%m-%d" UTC)
endif()
set(ENV{SOURCE_DATE_EPOCH} "${bf_saved_epoch}")
if(BF_VERSION_TIME)
  set(BF_INFO_TIME ${BF_VERSION_TIME})
else()
  set(BF_INFO_TIME ${bf_time})
endif()

if(BF_VERSION_HOST)
  set(BF_INFO_HOST ${BF_VERSION_HOST})
elseif(bf_saved_epoch STREQUAL "")
  cmake_host_system_information(RESULT BF_INFO_HOST QUERY HOSTNAME)
else()
  set(BF_INFO_HOST "")
endif()
set(BF_RELEASE ${PROJECT_VERSION})
message(STATUS "blobferry version line: ${BF_INFO_VERSION} ${BF_INFO_TIME} ${BF_INFO_HOST}")
