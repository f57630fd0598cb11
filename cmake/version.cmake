# Writes the source of app::VersionText (OUT): VERSION and the short revision of the source tree
# (SOURCE_DIR; 00000000 outside a git checkout or without GIT). The build runs it every time and
# it rewrites the file only when the text changes, so the revision follows a pull or a commit
# and nothing else is recompiled.
#
#   cmake -DSOURCE_DIR=... -DVERSION=1.2.3.4 -DOUT=.../version.cpp [-DGIT=/usr/bin/git] -P version.cmake
set(revision "")
if(GIT)
  execute_process(COMMAND "${GIT}" rev-parse --short=8 HEAD WORKING_DIRECTORY "${SOURCE_DIR}"
                  OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    set(revision "")
  endif()
endif()
if(NOT revision)
  set(revision 00000000)
endif()
set(text "// Written by cmake/version.cmake at build time.
#include \"src/app/log_formatter.h\"

namespace app {

std::string_view VersionText() { return \"${VERSION} Revision: ${revision}\"; }

}  // namespace app
")
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
