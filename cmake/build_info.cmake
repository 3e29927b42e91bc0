# Writes the build's version module (run at every build, so the commit is the
# one the programs were built from).  Inputs: SOURCE_DIR, OUTPUT, VERSION,
# RUNTIME_VERSION and, optionally, COMMIT (given when building from a source
# tree without git, as a package build may).
if(NOT COMMIT)
  execute_process(COMMAND git -C ${SOURCE_DIR} rev-parse --short=12 HEAD
                  OUTPUT_VARIABLE COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE git_status ERROR_QUIET)
  if(NOT git_status EQUAL 0 OR NOT COMMIT)
    set(COMMIT "unknown")
  else()
    execute_process(COMMAND git -C ${SOURCE_DIR} status --porcelain --untracked-files=no
                    OUTPUT_VARIABLE changes RESULT_VARIABLE git_status ERROR_QUIET)
    if(git_status EQUAL 0 AND NOT changes STREQUAL "")
      string(APPEND COMMIT "-modified")
    endif()
  endif()
endif()
set(text "// Generated at build time by cmake/build_info.cmake.
#include \"version/version.h\"

const char kVexVersion[] = \"${VERSION}\";
const char kVexCommit[] = \"${COMMIT}\";
const char kRuntimeVersion[] = \"${RUNTIME_VERSION}\";
const char kVersionSummary[] = \"${VERSION} (VERSION ${RUNTIME_VERSION}, commit ${COMMIT})\";
")
# Rewritten only when it changes, so an unchanged tree rebuilds nothing.
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
