# The project's version, shown by every tool's --version with the commit the
# tools are built from.
#
# Included (from the top CMakeLists.txt), it adds the library build_version
# (VersionLine(), tools/BuildVersion.h), whose source the build writes again
# at every build, so that the commit it names is the one built; the file
# changes, and the tools relink, only when the commit does.
#
# Run as a script: cmake -DSOURCE=<checkout> -DVERSION=<x.y.z> -DOUT=<file>
# -DTEMPLATE=<BuildVersion.cpp.in> -P BuildVersion.cmake. Outside a git
# checkout (a source archive) the commit is left out.
#
# The commit reaches the tools only: the firmware files carry the version
# alone, so that their bytes do not change with a commit that changes no
# source of theirs, and a build from a source archive gives the same bytes.
if(CMAKE_SCRIPT_MODE_FILE)
  set(BOARD_VERSION ${VERSION})
  set(BOARD_COMMIT "")
  find_program(GIT git)
  if(GIT AND EXISTS ${SOURCE}/.git)
    execute_process(COMMAND ${GIT} -C ${SOURCE} rev-parse --short=12 HEAD
                    OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE status)
    if(status EQUAL 0 AND NOT commit STREQUAL "")
      set(BOARD_COMMIT ${commit})
      execute_process(COMMAND ${GIT} -C ${SOURCE} diff-index --quiet HEAD -- RESULT_VARIABLE changed ERROR_QUIET)
      if(NOT changed EQUAL 0)
        string(APPEND BOARD_COMMIT "+changes")
      endif()
    endif()
  endif()
  configure_file(${TEMPLATE} ${OUT}.new @ONLY)
  file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
  file(REMOVE ${OUT}.new)
  return()
endif()

set(BOARD_VERSION_SOURCE ${CMAKE_BINARY_DIR}/generated/BuildVersion.cpp)
add_custom_target(build_version_source
  COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR} -DVERSION=${PROJECT_VERSION} -DOUT=${BOARD_VERSION_SOURCE}
          -DTEMPLATE=${CMAKE_CURRENT_LIST_DIR}/BuildVersion.cpp.in -P ${CMAKE_CURRENT_LIST_FILE}
  BYPRODUCTS ${BOARD_VERSION_SOURCE}
  COMMENT "Writing the tools' version and commit"
  VERBATIM)
add_library(build_version STATIC ${BOARD_VERSION_SOURCE})
add_dependencies(build_version build_version_source)
target_include_directories(build_version PUBLIC ${PROJECT_SOURCE_DIR}/tools)
