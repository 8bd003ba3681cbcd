# `cmake --install build --prefix P` lays out a conventional tree:
#
#   P/bin/                           boardsim, mkfv, pe2te, debugtwin
#   P/share/board-firmware/          the images, their PDBs and link maps, the
#                                    firmware files, the volume, INF/DEC, depex
#   P/share/board-firmware/debug/    the debug twins and the board's symbol files
#   P/share/board-firmware/boards/   the example boards
#   P/share/doc/board-firmware/      the README and docs/
#   P/share/man/man1/                a page per tool, from its --help (help2man)
#
# The installed boardsim finds the images in ../share/board-firmware from its
# own folder (emu/ImageFirmware.cpp), so --image needs no option there.
include(GNUInstallDirs)
set(BOARD_INSTALL_NAME board-firmware)
set(BOARD_INSTALL_SHARE ${CMAKE_INSTALL_DATADIR}/${BOARD_INSTALL_NAME})

install(TARGETS boardsim mkfv pe2te debugtwin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
set(shipped)
foreach(file BoardConfigDxe.efi BoardConfigDxe.pdb BoardConfigDxe.map BoardConfigPei.te BoardConfigPei.pdb
             BoardConfigPeiPe32.map BoardConfigDxe.ffs BoardConfigPei.ffs BoardConfig.fv BoardConfigDxe.inf
             BoardConfigPei.inf BoardConfigPkg.dec BoardConfigDxe.depex BoardConfigPei.depex)
  list(APPEND shipped ${CMAKE_BINARY_DIR}/${file})
endforeach()
install(FILES ${shipped} DESTINATION ${BOARD_INSTALL_SHARE})
set(debug_files)
foreach(file BoardConfigDxe.efi BoardConfigPei.pe32 BoardServicesDxe.elf BoardServicesPei.elf BoardServicesPei.pe32)
  list(APPEND debug_files ${CMAKE_BINARY_DIR}/debug/${file})
endforeach()
install(FILES ${debug_files} DESTINATION ${BOARD_INSTALL_SHARE}/debug)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/boards/ DESTINATION ${BOARD_INSTALL_SHARE}/boards FILES_MATCHING PATTERN "*.json")
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${BOARD_INSTALL_NAME})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${BOARD_INSTALL_NAME}/docs)

# The manual pages, made from each tool's --help and --version. Their date is
# the commit's (SOURCE_DATE_EPOCH, which help2man reads), not the build's, so
# that they are the same in every build of one commit.
find_program(HELP2MAN help2man)
if(HELP2MAN)
  set(page_date 0)
  find_program(GIT git)
  if(GIT AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
    execute_process(COMMAND ${GIT} -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct OUTPUT_VARIABLE page_date
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  set(pages)
  foreach(tool boardsim mkfv pe2te debugtwin)
    set(page ${CMAKE_BINARY_DIR}/man/${tool}.1)
    add_custom_command(
      OUTPUT ${page}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${page_date} NO_COLOR=1 LC_ALL=C.UTF-8
              ${HELP2MAN} --no-info --section=1 --output=${page} $<TARGET_FILE:${tool}>
      DEPENDS ${tool}
      COMMENT "Writing the manual page of ${tool}"
      VERBATIM)
    list(APPEND pages ${page})
  endforeach()
  add_custom_target(man_pages ALL DEPENDS ${pages})
  install(FILES ${pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
