# Packs the driver's archive: the component libraries, MANIFEST.XML naming
# each of them, and INFO.XML, all at the archive's root. Run by the
# package_zip target for one build's library, and by scripts/package.sh for
# the release with every platform's library:
#
#   cmake -DCOMPONENTS="OS|ARCH|LIBRARY|STRIP,..." -DINFO=... -DSTAGE=...
#         -DZIP_TOOL=... -DOUTPUT=... -P make_zip.cmake
#
# OS is Linux or Windows, ARCH i386 or x86_64, STRIP the strip program for
# that library (empty: not stripped).

string(REPLACE "," ";" components "${COMPONENTS}")
if(NOT components)
  message(FATAL_ERROR "no components to pack")
endif()

file(REMOVE_RECURSE ${STAGE})
file(MAKE_DIRECTORY ${STAGE})
file(COPY ${INFO} DESTINATION ${STAGE})

set(files "")
set(manifest_lines "")
foreach(component ${components})
  string(REPLACE "|" ";" fields "${component}")
  list(LENGTH fields count)
  if(NOT count EQUAL 4)
    message(FATAL_ERROR "a component is OS|ARCH|LIBRARY|STRIP, not ${component}")
  endif()
  list(GET fields 0 os)
  list(GET fields 1 arch)
  list(GET fields 2 library)
  list(GET fields 3 strip_tool)
  get_filename_component(name ${library} NAME)
  file(COPY ${library} DESTINATION ${STAGE})
  # The customer needs the exported functions, not the debugging information.
  if(strip_tool)
    execute_process(COMMAND ${strip_tool} --strip-unneeded ${STAGE}/${name} RESULT_VARIABLE stripped)
    if(NOT stripped EQUAL 0)
      message(FATAL_ERROR "${strip_tool} failed on ${name}")
    endif()
  endif()
  list(APPEND files ${name})
  string(APPEND manifest_lines
         "  <component os=\"${os}\" path=\"${name}\" type=\"native\" arch=\"${arch}\"/>\n")
endforeach()

# The platform picks the component for its system and width from this list.
file(WRITE ${STAGE}/MANIFEST.XML
     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
     "<bundle xmlns=\"http://v8.1c.ru/8.2/addin/bundle\">\n"
     "${manifest_lines}"
     "</bundle>\n")
list(APPEND files MANIFEST.XML INFO.XML)

get_filename_component(archive_name ${OUTPUT} NAME)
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

get_filename_component(output_dir ${OUTPUT} DIRECTORY)
file(MAKE_DIRECTORY ${output_dir})
file(RENAME ${archive} ${OUTPUT})
message(STATUS "Package: ${OUTPUT}")
