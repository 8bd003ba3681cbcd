# Precompiled headers that follow the system's headers.
#
# A precompiled header records the size and time of every header it was
# made from, and the compiler refuses it once one of them differs ("... has
# been modified since the precompiled header ... was built"). A system update
# installs headers with the package's own file times, older than the build,
# so the build tool sees nothing newer and never makes the header again: the
# build stops until someone deletes it by hand.
#
#   board_precompile_headers(TARGET HEADER... [INCLUDES DIR...])
#
# precompiles the system HEADERs (<nlohmann/json.hpp>) for TARGET, as
# target_precompile_headers does, and adds to them a generated header whose
# text changes whenever a header they are made from changes in size or time,
# or the compiler does. Configuring lists those headers (the compiler's -M of
# HEADERs, with -isystem for each INCLUDES directory); each build stats them
# and rewrites the generated header only when something differs, so that an
# updated header makes the precompiled header again, and nothing else does.
#
# Run as a script (cmake -DLIST=... -DSTAMP=... -P this file), it writes the
# generated header from the list.

if(CMAKE_SCRIPT_MODE_FILE)
  file(STRINGS "${LIST}" inputs)
  set(text "")
  foreach(input IN LISTS inputs)
    if(EXISTS "${input}")
      file(SIZE "${input}" size)
      file(TIMESTAMP "${input}" time "%s" UTC)
    else()
      set(size "gone")
      set(time "")
    endif()
    string(APPEND text "${input} ${size} ${time}\n")
  endforeach()
  string(SHA256 digest "${text}")
  file(WRITE "${STAMP}.new"
       "// Generated: the inputs of this precompiled header, as they were when it was made.\n// ${digest}\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${STAMP}.new" "${STAMP}")
  file(REMOVE "${STAMP}.new")
  return()
endif()

function(board_precompile_headers target)
  cmake_parse_arguments(PARSE_ARGV 1 PCH "" "" "INCLUDES")
  set(folder ${CMAKE_BINARY_DIR}/generated/pch)
  set(list ${folder}/${target}.inputs)
  set(stamp ${folder}/${target}_inputs.h)
  file(MAKE_DIRECTORY ${folder})
  set(probe "")
  foreach(header IN LISTS PCH_UNPARSED_ARGUMENTS)
    string(APPEND probe "#include ${header}\n")
  endforeach()
  file(WRITE ${folder}/${target}.probe.cpp "${probe}")
  separate_arguments(flags UNIX_COMMAND "${CMAKE_CXX_FLAGS}")
  foreach(directory IN LISTS PCH_INCLUDES)
    list(APPEND flags -isystem ${directory})
  endforeach()
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -std=c++${CMAKE_CXX_STANDARD} ${flags} -M
                          ${folder}/${target}.probe.cpp
                  OUTPUT_VARIABLE deps ERROR_VARIABLE error RESULT_VARIABLE failed)
  if(failed)
    # The compile itself will say what is wrong; the header is precompiled
    # as it is.
    message(WARNING "cannot list the inputs of ${target}'s precompiled header: ${error}")
    target_precompile_headers(${target} PRIVATE ${PCH_UNPARSED_ARGUMENTS})
    return()
  endif()
  string(REGEX REPLACE "^[^:]*:" "" deps "${deps}")
  string(REPLACE "\\\n" " " deps "${deps}")
  separate_arguments(deps UNIX_COMMAND "${deps}")
  list(REMOVE_ITEM deps ${folder}/${target}.probe.cpp)
  # The compiler itself: another build of it refuses the header too.
  file(REAL_PATH ${CMAKE_CXX_COMPILER} compiler)
  list(PREPEND deps ${compiler})
  list(JOIN deps "\n" text)
  file(CONFIGURE OUTPUT ${list} CONTENT "${text}\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DLIST=${list} -DSTAMP=${stamp} -P ${CMAKE_CURRENT_FUNCTION_LIST_FILE})
  add_custom_target(${target}_pch_inputs
                    COMMAND ${CMAKE_COMMAND} -DLIST=${list} -DSTAMP=${stamp} -P ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
                    BYPRODUCTS ${stamp}
                    COMMENT "Checking the inputs of the precompiled header of ${target}"
                    VERBATIM)
  add_dependencies(${target} ${target}_pch_inputs)
  target_precompile_headers(${target} PRIVATE ${PCH_UNPARSED_ARGUMENTS} ${stamp})
endfunction()
