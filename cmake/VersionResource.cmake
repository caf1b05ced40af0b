# Every Windows file we ship carries a version resource, made from KV_VERSION:
# Windows shows it in the file's properties, and support asks for it first.
#
#   kv_version_resource(TARGET DESCRIPTION [EXTRA_RESOURCE_LINE])
#
# EXTRA_RESOURCE_LINE goes into the same resource script (kvdoctor's
# manifest), so that an image's resources come from one script.
string(REPLACE "." ";" kv_version_parts "${KV_VERSION}")
list(GET kv_version_parts 0 KV_VERSION_MAJOR)
list(GET kv_version_parts 1 KV_VERSION_MINOR)

function(kv_version_resource target description)
  get_target_property(type ${target} TYPE)
  set(KV_RESOURCE_NAME ${target})
  set(KV_RESOURCE_DESCRIPTION "${description}")
  if(type STREQUAL "SHARED_LIBRARY")
    set(KV_RESOURCE_FILE ${target}.dll)
    set(KV_RESOURCE_TYPE VFT_DLL)
  else()
    set(KV_RESOURCE_FILE ${target}.exe)
    set(KV_RESOURCE_TYPE VFT_APP)
  endif()
  set(KV_RESOURCE_EXTRA "${ARGN}")
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}-version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${script} @ONLY)
  target_sources(${target} PRIVATE ${script})
endfunction()
