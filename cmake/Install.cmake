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
foreach(file BoardConfigDxe.efi BoardConfigPei.pe32 BoardServicesPei.pe32)
  list(APPEND debug_files ${CMAKE_BINARY_DIR}/debug/${file})
endforeach()
install(FILES ${debug_files} DESTINATION ${BOARD_INSTALL_SHARE}/debug)
# The board's ELF symbol files are host-format debug symbols: they go where
# debug symbols go, lib/debug/, and a link in share/board-firmware/debug/
# leads to each, where boardsim looks.
foreach(file BoardServicesDxe.elf BoardServicesPei.elf)
  install(FILES ${CMAKE_BINARY_DIR}/debug/${file} DESTINATION ${CMAKE_INSTALL_LIBDIR}/debug/${BOARD_INSTALL_NAME})
  install(CODE "file(CREATE_LINK ../../../${CMAKE_INSTALL_LIBDIR}/debug/${BOARD_INSTALL_NAME}/${file}
    \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${BOARD_INSTALL_SHARE}/debug/${file} SYMBOLIC)")
endforeach()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/boards/ DESTINATION ${BOARD_INSTALL_SHARE}/boards FILES_MATCHING PATTERN "*.json")
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${BOARD_INSTALL_NAME})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${BOARD_INSTALL_NAME}/docs)

# The manual pages, made from each tool's --help and --version. Their date is
# the commit's (SOURCE_DATE_EPOCH, which help2man reads), not the build's, so
# that they are the same in every build of one commit.
# The commit's time (and as text for the package's change log), or the
# start of 1970 outside a checkout: never the time of the build.
set(page_date 0)
set(BOARD_CHANGELOG_DATE "Thu, 01 Jan 1970 00:00:00 +0000")
find_program(GIT git)
if(GIT AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT} -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct OUTPUT_VARIABLE page_date
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND ${GIT} -C ${PROJECT_SOURCE_DIR} log -1 --format=%cD OUTPUT_VARIABLE BOARD_CHANGELOG_DATE
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
find_program(GZIP gzip)
find_program(HELP2MAN help2man)
if(HELP2MAN AND GZIP)
  set(pages)
  set(summary_boardsim "boot the board-support firmware on a virtual board")
  set(summary_mkfv "make firmware files, dependency expressions and firmware volumes")
  set(summary_pe2te "turn a PE32 image into a TE image that runs in place")
  set(summary_debugtwin "add DWARF and call frames to a copy of a shipped image")
  foreach(tool boardsim mkfv pe2te debugtwin)
    set(page ${CMAKE_BINARY_DIR}/man/${tool}.1.gz)
    add_custom_command(
      OUTPUT ${page}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${page_date} NO_COLOR=1 LC_ALL=C.UTF-8
              ${HELP2MAN} --no-info --section=1 --name=${summary_${tool}} --output=${CMAKE_BINARY_DIR}/man/${tool}.1 $<TARGET_FILE:${tool}>
      COMMAND ${GZIP} -9nf ${CMAKE_BINARY_DIR}/man/${tool}.1
      DEPENDS ${tool}
      COMMENT "Writing the manual page of ${tool}"
      VERBATIM)
    list(APPEND pages ${page})
  endforeach()
  add_custom_target(man_pages ALL DEPENDS ${pages})
  install(FILES ${pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# The SBOM of what ships (CycloneDX JSON, scripts/sbom.py): the firmware
# files with their hashes and the sources they are built from, the compiler
# and linker, the tools and the libraries they link. Dated by the commit.
find_program(SBOM_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(SBOM_PYTHON3)
  set(BOARD_SBOM ${CMAKE_BINARY_DIR}/board-firmware.cdx.json)
  add_custom_target(sbom ALL
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${page_date}
            ${SBOM_PYTHON3} ${PROJECT_SOURCE_DIR}/scripts/sbom.py ${CMAKE_BINARY_DIR} ${PROJECT_VERSION} ${BOARD_SBOM}
    BYPRODUCTS ${BOARD_SBOM}
    DEPENDS ${PROJECT_SOURCE_DIR}/scripts/sbom.py
    VERBATIM)
  add_dependencies(sbom BoardConfigVolume boardsim mkfv pe2te debugtwin)
  install(FILES ${BOARD_SBOM} DESTINATION ${BOARD_INSTALL_SHARE})
endif()

# The Debian package (cpack -G DEB in the build folder; scripts/check-package.sh
# builds it, checks it with lintian and boots boards with what it installs).
# Its dependencies are computed from the libraries the programs link
# (dpkg-shlibdeps), not listed by hand.
set(BOARD_MAINTAINER "Board firmware team <firmware@board.invalid>")
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
if(GZIP)
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
    COMMAND ${GZIP} -9nkf ${CMAKE_BINARY_DIR}/packaging/changelog
    DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog
    VERBATIM)
  add_custom_target(package_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz ${PROJECT_SOURCE_DIR}/packaging/copyright
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${BOARD_INSTALL_NAME})
endif()
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME ${BOARD_INSTALL_NAME})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${BOARD_INSTALL_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "board-support firmware images, their virtual board and tools")
set(CPACK_PACKAGE_DESCRIPTION "The PEI module and DXE driver of the x86 server board as images,
firmware files, a sample volume, INF and DEC files for a platform build,
with their PDBs and debug twins; boardsim, which boots them on a virtual
board under a CPU emulator; and mkfv, pe2te and debugtwin, which make the
firmware files and images.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${BOARD_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_THREADS 1)
include(CPack)
