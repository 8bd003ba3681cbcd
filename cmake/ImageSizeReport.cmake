# Size report of an image that ships: its size against its budget
# (cmake/ImageBudgets.cmake) and a table of the bytes each subsystem takes in
# it, code apart from constant and initialised data, read from the linker map.
# The subsystems are the source folders (dxe/core, dxe/debug, ..., pei); the
# backends under arch/ count as one, the hardware seam. What no source owns
# (headers, base relocations, section alignment) has a line of its own, so the
# rows add up to the size of the file.
#
# A symbol's bytes run from its address to the next symbol's, and the last
# symbol of a section runs to the section's end: padding between two
# functions counts with the first of them.
#
# Included, this file defines add_image_size_report(). Run as a script it
# prints the report of one image and writes it to OUT:
#   cmake -DIMAGE=<image file> [-DPE=<PE image IMAGE was converted from>]
#         -DMAP=<linker map> -DOBJECTS=<object list> -DREADOBJ=<llvm-readobj>
#         -DOUT=<report file> -P ImageSizeReport.cmake
# The object list has one line "<object file name>=<source folder>" per object.

include(${CMAKE_CURRENT_LIST_DIR}/ImageBudgets.cmake)

if(NOT CMAKE_SCRIPT_MODE_FILE)
  set(IMAGE_SIZE_REPORT_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

  # add_image_size_report(NAME target IMAGE file [PE file] MAP file OBJECTS file)
  # Prints the report whenever IMAGE changes, if IMAGE has a budget; the
  # target NAME builds it and the report is kept in <IMAGE>.sizes.
  function(add_image_size_report)
    cmake_parse_arguments(REPORT "" "NAME;IMAGE;PE;MAP;OBJECTS" "" ${ARGN})
    get_filename_component(file ${REPORT_IMAGE} NAME)
    if(NOT DEFINED IMAGE_BUDGET_${file})
      return()
    endif()
    if(NOT REPORT_PE)
      set(REPORT_PE ${REPORT_IMAGE})
    endif()
    set(report ${REPORT_IMAGE}.sizes)
    add_custom_command(
      OUTPUT ${report}
      COMMAND ${CMAKE_COMMAND} -DIMAGE=${REPORT_IMAGE} -DPE=${REPORT_PE} -DMAP=${REPORT_MAP}
              -DOBJECTS=${REPORT_OBJECTS} -DREADOBJ=${LLVM_READOBJ} -DOUT=${report} -P ${IMAGE_SIZE_REPORT_SCRIPT}
      DEPENDS ${REPORT_IMAGE} ${REPORT_PE} ${IMAGE_SIZE_REPORT_SCRIPT}
              ${PROJECT_SOURCE_DIR}/cmake/ImageBudgets.cmake
      COMMENT "Size report of ${file}"
      VERBATIM)
    add_custom_target(${REPORT_NAME} ALL DEPENDS ${report})
  endfunction()
  return()
endif()

cmake_minimum_required(VERSION 3.25)

# Right-aligns Value in Width characters.
function(pad_left value width out)
  string(LENGTH "${value}" length)
  while(length LESS width)
    string(PREPEND value " ")
    math(EXPR length "${length} + 1")
  endwhile()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# One row: a name in 16 characters, then three right-aligned columns.
function(table_row name code data total out)
  string(SUBSTRING "${name}                " 0 16 name)
  pad_left("${code}" 10 code)
  pad_left("${data}" 12 data)
  pad_left("${total}" 10 total)
  set(${out} "  ${name}${code}${data}${total}" PARENT_SCOPE)
endfunction()

file(SIZE ${IMAGE} image_size)
get_filename_component(image_name ${IMAGE} NAME)
if(NOT PE)
  set(PE ${IMAGE})
endif()

# Sections of the linked image, numbered from 1 as in the map: name and size.
execute_process(COMMAND ${READOBJ} --sections ${PE} OUTPUT_VARIABLE sections RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "llvm-readobj cannot read ${PE}")
endif()
string(REGEX MATCHALL "Name: [^ \n]+|VirtualSize: 0x[0-9A-Fa-f]+" fields "${sections}")
set(count 0)
foreach(field ${fields})
  if(field MATCHES "^Name: (.+)$")
    math(EXPR count "${count} + 1")
    set(section_name_${count} ${CMAKE_MATCH_1})
  elseif(field MATCHES "^VirtualSize: (0x.+)$")
    math(EXPR section_end_${count} "${CMAKE_MATCH_1}")
  endif()
endforeach()

# Object file name to subsystem.
file(STRINGS ${OBJECTS} object_lines)
foreach(line ${object_lines})
  if(line MATCHES "^([^=]+)=(.*)$")
    set(object ${CMAKE_MATCH_1})
    set(subsystem ${CMAKE_MATCH_2})
    if(subsystem MATCHES "^arch/")
      set(subsystem arch)
    endif()
    set(subsystem_of_${object} ${subsystem})
  endif()
endforeach()

# Symbols of the map ("SSSS:OOOOOOOO  name  address  object"), per section as
# "offset|object", and where uninitialised data starts: it takes no room in
# the file.
file(STRINGS ${MAP} map_lines)
foreach(line ${map_lines})
  if(line MATCHES "^ ([0-9a-f]+):([0-9a-f]+) +[0-9a-f]+H \\.bss ")
    math(EXPR section "0x${CMAKE_MATCH_1}")
    math(EXPR section_end_${section} "0x${CMAKE_MATCH_2}")
  elseif(line MATCHES "^ ([0-9a-f]+):([0-9a-f]+) +[^ ]+ +[0-9a-f]+ +([^ ]+)$")
    math(EXPR section "0x${CMAKE_MATCH_1}")
    list(APPEND symbols_${section} "${CMAKE_MATCH_2}|${CMAKE_MATCH_3}")
  endif()
endforeach()

set(subsystems)
set(attributed 0)
foreach(section RANGE 1 ${count})
  if(NOT symbols_${section})
    continue()
  endif()
  set(kind data)
  if(section_name_${section} STREQUAL ".text")
    set(kind code)
  endif()
  # Fixed-width hexadecimal offsets sort as text; of several symbols at one
  # address (folded identical code) the first one keeps the bytes.
  list(SORT symbols_${section})
  list(APPEND symbols_${section} "end|")
  set(previous_offset "")
  foreach(symbol ${symbols_${section}})
    string(REPLACE "|" ";" symbol "${symbol}")
    list(GET symbol 0 offset)
    if(offset STREQUAL "end")
      set(offset ${section_end_${section}})
    else()
      math(EXPR offset "0x${offset}")
    endif()
    if(offset GREATER section_end_${section})
      set(offset ${section_end_${section}})
    endif()
    if(NOT previous_offset STREQUAL "" AND offset GREATER previous_offset)
      math(EXPR bytes "${offset} - ${previous_offset}")
      set(owner other)
      if(DEFINED subsystem_of_${previous_object})
        set(owner ${subsystem_of_${previous_object}})
      endif()
      if(NOT DEFINED ${owner}_code)
        list(APPEND subsystems ${owner})
        set(${owner}_code 0)
        set(${owner}_data 0)
      endif()
      math(EXPR ${owner}_${kind} "${${owner}_${kind}} + ${bytes}")
      math(EXPR attributed "${attributed} + ${bytes}")
    endif()
    if(previous_offset STREQUAL "" OR offset GREATER previous_offset)
      set(previous_offset ${offset})
      list(GET symbol 1 previous_object)
    endif()
  endforeach()
endforeach()

set(budget ${IMAGE_BUDGET_${image_name}})
if(budget STREQUAL "")
  set(lines "${image_name}: ${image_size} bytes")
elseif(image_size GREATER budget)
  math(EXPR over "${image_size} - ${budget}")
  set(lines "${image_name}: ${image_size} bytes, OVER its budget of ${budget} by ${over}")
else()
  math(EXPR left "${budget} - ${image_size}")
  set(lines "${image_name}: ${image_size} bytes, budget ${budget} (${left} left)")
endif()
table_row(subsystem code const/data total row)
list(APPEND lines "${row}")
list(SORT subsystems)
foreach(subsystem ${subsystems})
  math(EXPR total "${${subsystem}_code} + ${${subsystem}_data}")
  table_row(${subsystem} ${${subsystem}_code} ${${subsystem}_data} ${total} row)
  list(APPEND lines "${row}")
endforeach()
math(EXPR overhead "${image_size} - ${attributed}")
pad_left(${overhead} 17 overhead)
list(APPEND lines "  headers, relocations, alignment${overhead}")

set(report "")
foreach(line ${lines})
  message(STATUS "${line}")
  string(APPEND report "${line}\n")
endforeach()
if(OUT)
  file(WRITE ${OUT} "${report}")
endif()
