# Writes OUT: the source IN with the text OLD replaced by NEW, which must be
# there. Run at build time, so that only building the edited image needs the
# text, not configuring the project.
#   cmake -DIN=file -DOUT=file -DOLD=text -DNEW=text -P EditSource.cmake
file(READ ${IN} text)
string(REPLACE "${OLD}" "${NEW}" edited "${text}")
if(edited STREQUAL text)
  message(FATAL_ERROR "${IN} has no \"${OLD}\" to edit")
endif()
file(CONFIGURE OUTPUT ${OUT} CONTENT "${edited}" @ONLY)
