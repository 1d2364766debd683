# Gives a DLL or program its version resource (file version, product name,
# description).
function(ktn_version_resource target description)
  set(KTN_FILE_DESCRIPTION "${description}")
  set(KTN_INTERNAL_NAME "${target}")
  get_target_property(name ${target} OUTPUT_NAME)
  if(name)
    set(KTN_INTERNAL_NAME "${name}")
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${out} @ONLY)
  target_sources(${target} PRIVATE ${out})
endfunction()
