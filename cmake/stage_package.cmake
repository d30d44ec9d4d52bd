# Links the package's Python files into the build's staging folder, beside the
# freshly built extension, so each build tree imports as a complete package.
file(GLOB_RECURSE files RELATIVE ${SRC} ${SRC}/*.py ${SRC}/*.json ${SRC}/py.typed)
foreach(f ${files})
  get_filename_component(dir ${DST}/${f} DIRECTORY)
  file(MAKE_DIRECTORY ${dir})
  if(NOT EXISTS ${DST}/${f})
    file(CREATE_LINK ${SRC}/${f} ${DST}/${f} SYMBOLIC)
  endif()
endforeach()
