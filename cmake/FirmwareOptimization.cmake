# Optimisation level of the firmware sources in the images. Flash is shared by
# every module of the platform, so the images are built for the smallest code
# (-Oz). A source gets its own flags in FIRMWARE_OPTIMIZATION_<path relative to
# the project>. The debug format engine is the one hot path of the driver: it
# keeps -Os, which leaves it its inlined fast paths and unrolled scans (at -Oz
# it is about 200 bytes smaller but a third slower).
#
# The benchmark compiles the format engine through firmware_source_flags too,
# so that the speed it reports is the one the image has.
set(FIRMWARE_OPTIMIZATION -Oz)
set(FIRMWARE_OPTIMIZATION_dxe/debug/Format.cpp -Os)

# Sets OUT to the compiler flags the images use for SOURCE (an absolute path).
function(firmware_source_flags source out)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${source})
  set(level ${FIRMWARE_OPTIMIZATION})
  if(DEFINED FIRMWARE_OPTIMIZATION_${rel})
    set(level ${FIRMWARE_OPTIMIZATION_${rel}})
  endif()
  set(${out} ${FIRMWARE_CXX_FLAGS} ${level} PARENT_SCOPE)
endfunction()
