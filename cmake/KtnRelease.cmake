# The release binaries: what a station receives (both DLLs and the tools).
#
# - Windows XP SP3 and later. They are compiled and linked by the -win32
#   thread model variant of the compiler (cmake/xp-compiler.sh, cmake/xp-link.sh), whose static
#   runtime brings no winpthreads: no GetTickCount64, no thread-control
#   imports. The test programs stay with the -posix variant (GoogleTest and
#   the simulator driver need std::mutex and std::thread); they load the
#   release DLLs by file name, so both meet only at the C interface. Static
#   libraries that a release binary links are built by the -win32 variant
#   too. The Windows headers declare nothing newer than XP
#   (_WIN32_WINNT 0x0501), and the PE headers' OS and subsystem versions say
#   5.1.
# - Symbols: built with -g, then split after linking. The binary in bin/
#   carries no debug sections and no symbol table, only a build ID (the
#   CodeView record in its debug directory) and a .gnu_debuglink naming
#   symbols/<file>.debug, which holds the debug sections of the same link.
# - scripts/check-pe.py checks every import against
#   scripts/xp-sp3-imports.txt (the CTest test win32.check_imports), the
#   symbols (win32.release_symbols), the version resources
#   (win32.release_versions) and that nothing but the SSE2 forms goes
#   beyond the i686 baseline (win32.release_processor).
# - Reproducible: the commit's time in the PE headers (the linker and
#   objcopy take it from SOURCE_DATE_EPOCH), and the source and build
#   tree named ${KTN_SOURCE_PREFIX} in the debug information and in
#   __FILE__, so that two checkouts of one commit in different folders give
#   the same bytes.

set(KTN_XP_COMPILER ${CMAKE_CURRENT_LIST_DIR}/xp-compiler.sh)
set(KTN_SYMBOLS_DIR ${CMAKE_BINARY_DIR}/symbols)
set(KTN_XP_WINNT 0x0501)
# Where the debug information says the source files are.
set(KTN_SOURCE_PREFIX /usr/src/velmora-station)
# The shipped binaries (targets): the installer's Client feature, its Tools
# feature, what only the zip carries, and the installer's own actions (in
# its Binary table, never installed).
set(KTN_SHIPPED_CLIENT Velmora ktnlink)
set(KTN_SHIPPED_TOOLS station ktnclient)
set(KTN_SHIPPED_ZIP_ONLY transaction_server)
set(KTN_SHIPPED_INSTALLER installer_actions)
# Built and checked as the shipped binaries are, shipped nowhere: the station
# host without its station functions, for the plug-in's tests.
set(KTN_RELEASE_EXTRAS station-bare)
# Every target that ktn_release_binaries is given.
set(KTN_RELEASE_BINARIES ${KTN_SHIPPED_CLIENT} ${KTN_SHIPPED_TOOLS} ${KTN_SHIPPED_ZIP_ONLY}
  ${KTN_SHIPPED_INSTALLER} ${KTN_RELEASE_EXTRAS})

function(ktn_xp_compile target)
  get_target_property(done ${target} KTN_XP_RUNTIME)
  if(done)
    return()
  endif()
  set_target_properties(${target} PROPERTIES
    KTN_XP_RUNTIME ON
    C_COMPILER_LAUNCHER ${KTN_XP_COMPILER}
    CXX_COMPILER_LAUNCHER ${KTN_XP_COMPILER})
  target_compile_definitions(${target} PRIVATE _WIN32_WINNT=${KTN_XP_WINNT} WINVER=${KTN_XP_WINNT})
  target_compile_options(${target} PRIVATE -g -ffile-prefix-map=${PROJECT_SOURCE_DIR}=${KTN_SOURCE_PREFIX})
  # The static libraries it links are compiled the same way.
  get_target_property(libs ${target} LINK_LIBRARIES)
  foreach(lib IN LISTS libs)
    if(TARGET ${lib})
      get_target_property(type ${lib} TYPE)
      if(type STREQUAL "STATIC_LIBRARY")
        ktn_xp_compile(${lib})
      endif()
    endif()
  endforeach()
endfunction()

# ktn_release_binaries(target...): every DLL and program a station receives,
# and the extras built as they are (KTN_RELEASE_BINARIES).
function(ktn_release_binaries)
  file(MAKE_DIRECTORY ${KTN_SYMBOLS_DIR})
  set(files)
  foreach(target IN LISTS ARGN)
    ktn_xp_compile(${target})
    set(link ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/xp-link.sh ${CMAKE_OBJCOPY} ${KTN_SYMBOLS_DIR}
      ${KTN_SOURCE_DATE_EPOCH})
    set_target_properties(${target} PROPERTIES C_LINKER_LAUNCHER "${link}" CXX_LINKER_LAUNCHER "${link}")
    target_link_options(${target} PRIVATE
      -Wl,--major-os-version,5,--minor-os-version,1
      -Wl,--major-subsystem-version,5,--minor-subsystem-version,1
      -Wl,--build-id)
    list(APPEND files $<TARGET_FILE:${target}>)
  endforeach()

  # What a station receives, listed here once: packaging/package.sh and the
  # installer's file list (which it writes) take it from release.env; and
  # what package.sh needs built, the shipped binaries and the settings table
  # (plugin/CMakeLists.txt), which packaging/reproduce.sh builds.
  set(shipped)
  set(package_targets settings_table)
  foreach(group IN ITEMS CLIENT TOOLS ZIP_ONLY INSTALLER)
    set(names)
    foreach(target IN LISTS KTN_SHIPPED_${group})
      list(APPEND names $<TARGET_FILE_NAME:${target}>)
    endforeach()
    list(JOIN names " " names)
    string(APPEND shipped "KTN_${group}_FILES=\"${names}\"\n")
    list(APPEND package_targets ${KTN_SHIPPED_${group}})
  endforeach()
  list(JOIN package_targets " " package_targets)
  string(APPEND shipped "KTN_PACKAGE_TARGETS=\"${package_targets}\"\n")
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/release.env CONTENT
    "KTN_VERSION=${KTN_VERSION}\nKTN_PRODUCT_VERSION=${KTN_PRODUCT_VERSION}\nKTN_COMMIT=${KTN_COMMIT}\nKTN_SOURCE_DATE_EPOCH=${KTN_SOURCE_DATE_EPOCH}\nKTN_PRODUCT_NAME=\"${KTN_PRODUCT_NAME}\"\nKTN_MANUFACTURER=\"${KTN_MANUFACTURER}\"\n${shipped}")

  # Every release binary: imports on the XP SP3 allowlist, no thread control
  # (the simulator alone may start a thread: it watches its stdin), in the
  # DLLs no read of the environment (the plug-in's REQUEST_METHOD check
  # aside), OS and subsystem 5.1; no debug sections, a build ID and a debug
  # link; this release's version and product name.
  set(check_pe ${PROJECT_SOURCE_DIR}/scripts/check-pe.py)
  add_test(NAME win32.check_imports
    COMMAND ${check_pe} imports --starts-threads $<TARGET_FILE_NAME:transaction_server>
      --environment $<TARGET_FILE_NAME:Velmora>:GetEnvironmentVariableA ${files})
  add_test(NAME win32.release_symbols COMMAND ${check_pe} symbols ${KTN_SOURCE_PREFIX} ${KTN_SYMBOLS_DIR} ${files})
  add_test(NAME win32.release_versions
    COMMAND ${check_pe} version ${KTN_VERSION} ${KTN_PRODUCT_VERSION} "${KTN_PRODUCT_NAME}" ${files})
  # Only the SSE2 forms, chosen at run time, go beyond the i686 baseline:
  # every binary loads and runs on a processor without SSE2.
  add_test(NAME win32.release_processor COMMAND ${check_pe} processor ${KTN_SYMBOLS_DIR} ${files})
endfunction()

