# What a platform build takes from this repository, beside the bare images:
#
#   build/BoardConfigPei.ffs, build/BoardConfigDxe.ffs   the modules as firmware files
#   build/BoardConfig.fv                                 a sample volume holding both
#   build/BoardConfig{Pei,Dxe}.{inf,depex}               binary-module INF files and
#                                                        the dependency expressions they name
#   build/BoardConfigPkg.dec                             the package the INF files name
#
# Each module's identity (FILE_GUID, BASE_NAME) is read from its INF file in
# integration/, and its dependency expression from the text beside it, so that
# the firmware file and the INF cannot disagree.
#
# The version is the project's (CMakeLists.txt): the firmware files' version
# sections carry it whole (1.0.0); the INF files' VERSION_STRING and the DEC's
# PACKAGE_VERSION, whose grammar is a decimal number with one point, carry its
# major and minor numbers (1.0), written in when the build copies them.
set(BOARD_DECIMAL_VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
if(NOT BOARD_IMAGES_ONLY)
  add_subdirectory(tools/mkfv)
endif()

# The sample volume: 64 KiB of 4 KiB flash blocks at the bottom of the top
# megabyte below 4 GiB, where a board's boot flash is mapped.
set(SAMPLE_VOLUME_BASE 0xFFF00000)
set(SAMPLE_VOLUME_SIZE 0x10000)
set(SAMPLE_VOLUME ${CMAKE_BINARY_DIR}/BoardConfig.fv)

function(read_inf_define inf key out)
  file(STRINGS ${inf} line REGEX "^[ \t]*${key}[ \t]*=")
  string(REGEX REPLACE "^[^=]*=[ \t]*([^ \t#]+).*$" "\\1" value "${line}")
  if(value STREQUAL "")
    message(FATAL_ERROR "${inf} has no ${key}")
  endif()
  set(${out} ${value} PARENT_SCOPE)
endfunction()

# add_module_file(MODULE TYPE PHASE IMAGE_TARGET): MODULE.ffs and MODULE.depex
# from the image that IMAGE_TARGET builds; TYPE is peim or driver, PHASE pei or dxe.
function(add_module_file module type phase image_target)
  set(inf ${PROJECT_SOURCE_DIR}/integration/${module}.inf)
  set(depex_text ${PROJECT_SOURCE_DIR}/integration/${module}.depex.txt)
  read_inf_define(${inf} FILE_GUID guid)
  read_inf_define(${inf} BASE_NAME name)
  get_target_property(image ${image_target} IMAGE_FILE)
  set(ffs ${CMAKE_BINARY_DIR}/${module}.ffs)
  set(depex ${CMAKE_BINARY_DIR}/${module}.depex)
  add_custom_command(
    OUTPUT ${ffs}
    COMMAND mkfv ffs --type ${type} --guid ${guid} --name ${name} --version ${PROJECT_VERSION} --depex-file ${depex_text}
            --image ${image} -o ${ffs}
    DEPENDS mkfv ${image_target} ${image} ${depex_text}
    COMMENT "Making ${module}.ffs"
    VERBATIM)
  add_custom_command(
    OUTPUT ${depex}
    COMMAND mkfv depex --type ${phase} --depex-file ${depex_text} -o ${depex}
    DEPENDS mkfv ${depex_text}
    COMMENT "Making ${module}.depex"
    VERBATIM)
  configure_file(${inf} ${CMAKE_BINARY_DIR}/${module}.inf @ONLY)
endfunction()

if(TARGET BoardConfigPei AND TARGET BoardConfigDxe)
  add_module_file(BoardConfigPei peim pei BoardConfigPei)
  add_module_file(BoardConfigDxe driver dxe BoardConfigDxe)
  configure_file(${PROJECT_SOURCE_DIR}/integration/BoardConfigPkg.dec ${CMAKE_BINARY_DIR}/BoardConfigPkg.dec @ONLY)
  set(module_files ${CMAKE_BINARY_DIR}/BoardConfigPei.ffs ${CMAKE_BINARY_DIR}/BoardConfigDxe.ffs)
  add_custom_command(
    OUTPUT ${SAMPLE_VOLUME}
    COMMAND mkfv fv --base ${SAMPLE_VOLUME_BASE} --size ${SAMPLE_VOLUME_SIZE} -o ${SAMPLE_VOLUME} ${module_files}
    DEPENDS mkfv ${module_files}
    COMMENT "Making BoardConfig.fv"
    VERBATIM)
  add_custom_target(BoardConfigVolume ALL DEPENDS ${SAMPLE_VOLUME} ${CMAKE_BINARY_DIR}/BoardConfigPei.depex
                                                ${CMAKE_BINARY_DIR}/BoardConfigDxe.depex)

  # The virtual board's DXE dispatcher starts the driver by the expression
  # that ships (sim/Dispatch.cpp).
  set(dxe_depex_bytes ${CMAKE_BINARY_DIR}/generated/BoardConfigDxeDepex.inc)
  add_custom_command(
    OUTPUT ${dxe_depex_bytes}
    COMMAND ${CMAKE_COMMAND} -DIN=${CMAKE_BINARY_DIR}/BoardConfigDxe.depex -DOUT=${dxe_depex_bytes}
            -P ${PROJECT_SOURCE_DIR}/cmake/EmbedBytes.cmake
    DEPENDS ${CMAKE_BINARY_DIR}/BoardConfigDxe.depex ${PROJECT_SOURCE_DIR}/cmake/EmbedBytes.cmake
    VERBATIM)
  add_custom_target(BoardConfigDxeDepexBytes DEPENDS ${dxe_depex_bytes})
  if(TARGET sim)
    add_dependencies(sim BoardConfigDxeDepexBytes)
    target_include_directories(sim PRIVATE ${CMAKE_BINARY_DIR}/generated)
  endif()
endif()
