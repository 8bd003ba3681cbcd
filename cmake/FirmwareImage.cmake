# Builds a firmware image from freestanding C++ with clang and lld-link.
#
# add_firmware_image(NAME n OUTPUT file TRIPLE t MACHINE m SUBSYSTEM s ENTRY e
#                    SOURCES ... INCLUDES ... [COMPILE_FLAGS ...] [LINK_FLAGS ...])
#
# Every source is compiled for the image's own target (not the host) and the
# objects are linked with no default libraries. The target NAME builds the
# image; the build prints its size, and for an image with a budget
# (cmake/ImageBudgets.cmake) where its bytes go.
#
# Symbols: the objects carry CodeView debug information and the link writes a
# PDB beside the image (OUTPUT's stem with .pdb). The image keeps only a
# CodeView debug-directory entry that names the PDB by its file name, not by
# the build machine's path, so a debugger finds the symbols next to the image
# wherever the build ran. The header's time stamp is 0, as platform builds
# zero it, not the time of the link.
#
# The same sources give the same bytes in any source and build folder (the
# images, the PDBs, whose identifier the images carry, and the twins): no
# path of the building machine reaches them. The compiler runs in
# the build folder, where the link `src` leads to the sources, with every path
# on its command line relative (the command line is recorded in the CodeView
# data); -ffile-prefix-map turns `src/` into nothing and the compilation
# folder is `.`, so the debug information names each source by its path in
# the checkout (dxe/core/ImageEntry.cpp), which a debugger started in the
# checkout finds (docs/debugging.md). The linker runs in the build folder with
# relative paths too, and /pdbsourcepath gives the PDB the fixed root
# FIRMWARE_PDB_SOURCE_ROOT in place of the folder the link ran in.
#
# DEBUG_TWIN also builds debug/OUTPUT, the same image with DWARF sections
# added (cmake/DebugTwin.cmake): its code and data are the shipped image's
# byte for byte at the same addresses, so that gdb, the coverage report and
# the profile read the shipped image's lines and functions from it.

find_program(FIRMWARE_CLANGXX NAMES clang++ clang++-14 REQUIRED)
find_program(FIRMWARE_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)
find_program(LLVM_READOBJ NAMES llvm-readobj llvm-readobj-14 REQUIRED)

set(FIRMWARE_CXX_FLAGS
    -std=c++20 -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -fno-use-cxa-atexit -mno-red-zone -fshort-wchar -fno-stack-protector
    -mno-stack-arg-probe -fno-asynchronous-unwind-tables -fno-unwind-tables
    -nostdlib -nostdinc++ -mgeneral-regs-only -ffunction-sections
    -fdata-sections -Wall -Wextra -Werror -Wno-unused-parameter -g -gcodeview)
# What the debug information says in place of the build machine's folders.
set(FIRMWARE_PATH_FLAGS -ffile-prefix-map=src/= -ffile-compilation-dir=.)
set(FIRMWARE_PDB_SOURCE_ROOT /board-firmware)
# The PE/COFF header's image version (two 16-bit numbers): the project's major
# and minor version. A TE image has no such field.
set(FIRMWARE_IMAGE_VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
include(${CMAKE_CURRENT_LIST_DIR}/FirmwareOptimization.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/ImageSizeReport.cmake)

# One image object: SRC compiled to OBJ with the image's target, flags and
# includes (add_firmware_image's variables), EXTRA flags before them.
function(compile_firmware_object src obj extra what)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
  file(RELATIVE_PATH obj_rel ${FIRMWARE_COMPILE_DIR} ${obj})
  firmware_source_flags(${src} source_flags)
  add_custom_command(
    OUTPUT ${obj}
    COMMAND ${FIRMWARE_CLANGXX} --target=${IMG_TRIPLE} ${source_flags} ${FIRMWARE_PATH_FLAGS} ${extra}
            ${IMG_COMPILE_FLAGS} ${include_flags} -MD -MF ${obj_rel}.d -c src/${rel} -o ${obj_rel}
    DEPENDS ${src}
    DEPFILE ${obj}.d
    WORKING_DIRECTORY ${FIRMWARE_COMPILE_DIR}
    COMMENT "Compiling ${rel} ${what}"
    VERBATIM)
endfunction()

# The folder the image compiles run in (the build folder: the dependency
# files name headers relative to it), with its link to the sources.
set(FIRMWARE_COMPILE_DIR ${CMAKE_BINARY_DIR})
file(MAKE_DIRECTORY ${FIRMWARE_COMPILE_DIR})
file(CREATE_LINK ${PROJECT_SOURCE_DIR} ${FIRMWARE_COMPILE_DIR}/src SYMBOLIC)

function(add_firmware_image)
  cmake_parse_arguments(IMG "DEBUG_TWIN" "NAME;OUTPUT;TRIPLE;MACHINE;SUBSYSTEM;ENTRY"
                        "SOURCES;INCLUDES;COMPILE_FLAGS;LINK_FLAGS" ${ARGN})
  set(objdir ${CMAKE_BINARY_DIR}/image/${IMG_NAME})
  set(include_flags)
  foreach(dir ${IMG_INCLUDES})
    file(RELATIVE_PATH dir_rel ${PROJECT_SOURCE_DIR} ${dir})
    if(dir_rel STREQUAL "")
      list(APPEND include_flags -Isrc)
    else()
      list(APPEND include_flags -Isrc/${dir_rel})
    endif()
  endforeach()

  set(objects)
  set(object_args)
  set(object_folders)
  foreach(src ${IMG_SOURCES})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
    string(REPLACE "/" "_" objname ${rel})
    set(obj ${objdir}/${objname}.obj)
    get_filename_component(folder ${rel} DIRECTORY)
    string(APPEND object_folders "${objname}.obj=${folder}\n")
    compile_firmware_object(${src} ${obj} "" "for ${IMG_NAME}")
    list(APPEND objects ${obj})
    list(APPEND object_args image/${IMG_NAME}/${objname}.obj)
  endforeach()

  set(image ${CMAKE_BINARY_DIR}/${IMG_OUTPUT})
  get_filename_component(stem ${IMG_OUTPUT} NAME_WE)
  set(pdb ${CMAKE_BINARY_DIR}/${stem}.pdb)
  add_custom_command(
    OUTPUT ${image}
    BYPRODUCTS ${pdb}
    COMMAND ${FIRMWARE_LLD_LINK} /nologo /nodefaultlib /machine:${IMG_MACHINE} /subsystem:${IMG_SUBSYSTEM}
            /entry:${IMG_ENTRY} /dll /base:0 /filealign:32 /opt:ref /opt:icf /debug /pdb:${stem}.pdb /pdbaltpath:%_PDB%
            /pdbsourcepath:${FIRMWARE_PDB_SOURCE_ROOT} /timestamp:0 /version:${FIRMWARE_IMAGE_VERSION} /map:${IMG_NAME}.map
            ${IMG_LINK_FLAGS}
            /out:${IMG_OUTPUT} ${object_args}
    COMMAND ${CMAKE_COMMAND} -DIMAGE=${image} -P ${PROJECT_SOURCE_DIR}/cmake/PrintImageSize.cmake
    DEPENDS ${objects}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    COMMENT "Linking ${IMG_OUTPUT}"
    VERBATIM)
  add_custom_target(${IMG_NAME} ALL DEPENDS ${image})

  # Which source folder each object comes from, for the size report.
  set(map ${CMAKE_BINARY_DIR}/${IMG_NAME}.map)
  file(CONFIGURE OUTPUT ${objdir}/objects.txt CONTENT "${object_folders}" @ONLY)
  set_target_properties(${IMG_NAME} PROPERTIES IMAGE_FILE ${image} PDB_FILE ${pdb} MAP_FILE ${map}
                                               OBJECT_LIST ${objdir}/objects.txt)
  add_image_size_report(NAME ${IMG_NAME}SizeReport IMAGE ${image} MAP ${map} OBJECTS ${objdir}/objects.txt)
  if(IMG_DEBUG_TWIN)
    add_debug_twin()
  endif()
endfunction()

# The DWARF objects and the twin, from add_firmware_image's variables.
macro(add_debug_twin)
  set(dwarfdir ${objdir}-dwarf)
  set(dwarf_objects)
  set(dwarf_object_args)
  foreach(src ${IMG_SOURCES})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
    string(REPLACE "/" "_" objname ${rel})
    set(obj ${dwarfdir}/${objname}.obj)
    compile_firmware_object(${src} ${obj} "-gdwarf;-mllvm;-dwarf-linkage-names=Abstract" "with DWARF for ${IMG_NAME}")
    list(APPEND dwarf_objects ${obj})
    list(APPEND dwarf_object_args image/${IMG_NAME}-dwarf/${objname}.obj)
  endforeach()
  set(rsp_text)
  foreach(arg /nologo /nodefaultlib /machine:${IMG_MACHINE} /subsystem:${IMG_SUBSYSTEM} /entry:${IMG_ENTRY} /dll
              /filealign:32 /opt:ref /opt:icf /debug /pdbaltpath:%_PDB% /pdbsourcepath:${FIRMWARE_PDB_SOURCE_ROOT}
              /timestamp:0 /version:${FIRMWARE_IMAGE_VERSION} /ignore:longsections ${IMG_LINK_FLAGS} ${dwarf_object_args})
    string(APPEND rsp_text "\"${arg}\"\n")
  endforeach()
  file(CONFIGURE OUTPUT ${dwarfdir}/link.rsp CONTENT "${rsp_text}" @ONLY)
  set(twin ${CMAKE_BINARY_DIR}/debug/${IMG_OUTPUT})
  add_custom_command(
    OUTPUT ${twin}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/debug
    COMMAND ${CMAKE_COMMAND} -DLINKER=${FIRMWARE_LLD_LINK} -DRSP=image/${IMG_NAME}-dwarf/link.rsp -DSHIPPED=${image}
            -DPDB_NAME=${stem}.pdb -DTOOL=$<TARGET_FILE:debugtwin> -DWORK=image/${IMG_NAME}-dwarf -DTWIN=${twin}
            -DMAP=${map}
            -P ${PROJECT_SOURCE_DIR}/cmake/DebugTwin.cmake
    DEPENDS ${dwarf_objects} ${image} debugtwin ${PROJECT_SOURCE_DIR}/cmake/DebugTwin.cmake ${dwarfdir}/link.rsp
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    COMMENT "Linking the debug twin debug/${IMG_OUTPUT}"
    VERBATIM)
  add_custom_target(${IMG_NAME}DebugTwin ALL DEPENDS ${twin})
  set_target_properties(${IMG_NAME} PROPERTIES DEBUG_TWIN_FILE ${twin})
endmacro()
