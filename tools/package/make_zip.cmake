# Run by the package_zip target: cmake -DLIBRARY=... -DMANIFEST=... -DINFO=...
#   -DSTAGE=... -DZIP_TOOL=... -DSTRIP_TOOL=... -DBUILD_OUTPUT=... -P make_zip.cmake

file(REMOVE_RECURSE ${STAGE})
file(MAKE_DIRECTORY ${STAGE})
file(COPY ${LIBRARY} ${MANIFEST} ${INFO} DESTINATION ${STAGE})
get_filename_component(library_name ${LIBRARY} NAME)

# The customer needs the exported symbols, not the debugging information.
if(STRIP_TOOL)
  execute_process(COMMAND ${STRIP_TOOL} --strip-unneeded ${STAGE}/${library_name}
                  RESULT_VARIABLE stripped)
  if(NOT stripped EQUAL 0)
    message(FATAL_ERROR "strip failed on ${library_name}")
  endif()
endif()

set(files ${library_name} MANIFEST.XML INFO.XML)
get_filename_component(archive_name ${BUILD_OUTPUT} NAME)
set(archive ${STAGE}/${archive_name})
file(REMOVE ${archive})
if(ZIP_TOOL)
  execute_process(COMMAND ${ZIP_TOOL} -q -X ${archive} ${files}
                  WORKING_DIRECTORY ${STAGE} RESULT_VARIABLE zipped)
else()
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${archive} --format=zip ${files}
                  WORKING_DIRECTORY ${STAGE} RESULT_VARIABLE zipped)
endif()
if(NOT zipped EQUAL 0)
  message(FATAL_ERROR "could not create the archive")
endif()

file(RENAME ${archive} ${BUILD_OUTPUT})
message(STATUS "Package: ${BUILD_OUTPUT}")
