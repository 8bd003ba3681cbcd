# Links the debug twin of an image (cmake -P, from add_firmware_image).
#
# LINKER and RSP: lld-link and its arguments, the image's own link but for the
# DWARF objects, the output and the base. SHIPPED: the image as built.
# PDB_NAME: its PDB's file name, which the CodeView record names, so that the
# record and the data around it keep their sizes. TOOL: debugtwin. WORK: a
# folder for the intermediate links. TWIN: the output. MAP: the shipped
# image's link map, whose functions get call frames. RSP and WORK are relative
# to the build folder, where the script runs, as the paths in the response
# file are: the linker records its command line in the PDB whose identifier
# the twin carries, and that must not depend on where the build ran.
#
# The first link shows how far the added debug section headers move the
# sections; the second link is based that far lower, so that every address in
# the code and the DWARF is the shipped image's. debugtwin checks the code and
# data are the shipped image's and writes the twin, with the call frames it
# works out from the shipped code.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${out}${err}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

run(${LINKER} @${RSP} /base:0 /out:${WORK}/linked.img /pdb:${WORK}/${PDB_NAME})
run(${TOOL} --base ${SHIPPED} ${WORK}/linked.img)
string(STRIP "${output}" base)
if(NOT base STREQUAL "0x0")
  run(${LINKER} @${RSP} /base:${base} /out:${WORK}/linked.img /pdb:${WORK}/${PDB_NAME})
endif()
run(${TOOL} ${SHIPPED} ${WORK}/linked.img ${TWIN} ${MAP})
