# One version for everything that ships: the VERSION file at the top of the
# tree (semantic version) stamps both DLLs, the tools, the installer and the
# package names. KTN_VERSION given to CMake overrides it (a test builds a
# "later" release that way).
#
# Sets, before project():
#   KTN_VERSION         1.2.0
#   KTN_VERSION_COMMA   1,1,0,0   (the four-part binary file version)
#   KTN_VERSION_FOUR    1.2.0.0
#   KTN_COMMIT          the short commit of the checkout, or "unknown"
#   KTN_SOURCE_DATE_EPOCH the commit's time (seconds since 1970; 315532800,
#                       1980-01-01, without one): the time stamp of every
#                       release binary and package
#   KTN_PRODUCT_VERSION 1.2.0+<commit> (the version resources' ProductVersion)
#   KTN_PRODUCT_NAME    the one product name of every version resource and
#                       the installer
#   KTN_MANUFACTURER    their company name

if(NOT KTN_VERSION)
  file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../VERSION KTN_VERSION LIMIT_COUNT 1)
  string(STRIP "${KTN_VERSION}" KTN_VERSION)
endif()
if(NOT KTN_VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
  message(FATAL_ERROR "VERSION: '${KTN_VERSION}' is not MAJOR.MINOR.PATCH")
endif()
set(KTN_VERSION_COMMA "${CMAKE_MATCH_1},${CMAKE_MATCH_2},${CMAKE_MATCH_3},0")
set(KTN_VERSION_FOUR "${KTN_VERSION}.0")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/../VERSION)

# The commit: read when CMake configures, and again whenever HEAD moves.
set(KTN_COMMIT unknown)
set(KTN_SOURCE_DATE_EPOCH 315532800)
find_program(KTN_GIT git)
if(KTN_GIT)
  execute_process(COMMAND ${KTN_GIT} rev-parse --short HEAD
    WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/..
    OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE status ERROR_QUIET)
  execute_process(COMMAND ${KTN_GIT} rev-parse --absolute-git-dir
    WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/..
    OUTPUT_VARIABLE git_dir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(status EQUAL 0 AND commit)
    set(KTN_COMMIT ${commit})
    execute_process(COMMAND ${KTN_GIT} log -1 --format=%ct
      WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/..
      OUTPUT_VARIABLE KTN_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    foreach(moved HEAD logs/HEAD)
      if(EXISTS ${git_dir}/${moved})
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${git_dir}/${moved})
      endif()
    endforeach()
  endif()
endif()
set(KTN_PRODUCT_VERSION "${KTN_VERSION}+${KTN_COMMIT}")
set(KTN_PRODUCT_NAME "Velmora station card payment client")
set(KTN_MANUFACTURER "Tessaron card system")

# Gives a DLL or program its version resource: the file version, the product
# version with the commit, the description, and for a program VFT_APP with
# its own .exe name.
function(ktn_version_resource target description)
  set(KTN_FILE_DESCRIPTION "${description}")
  set(KTN_INTERNAL_NAME "${target}")
  get_target_property(name ${target} OUTPUT_NAME)
  if(name)
    set(KTN_INTERNAL_NAME "${name}")
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(KTN_FILE_TYPE VFT_APP)
    set(KTN_ORIGINAL_FILENAME "${KTN_INTERNAL_NAME}.exe")
  else()
    set(KTN_FILE_TYPE VFT_DLL)
    set(KTN_ORIGINAL_FILENAME "${KTN_INTERNAL_NAME}.dll")
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${out} @ONLY)
  target_sources(${target} PRIVATE ${out})
endfunction()
