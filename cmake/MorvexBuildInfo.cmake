# Writes the build-information header of the programs: the library version
# and the git commit of the source tree (with a flag for uncommitted
# changes). Run at every build (cmake -P), it rewrites the header only when
# its content changes, so an unchanged tree rebuilds nothing.
#   -DSOURCE_DIR=<source tree> -DOUTPUT=<header> -DVERSION=<version>
set(commit "unknown")
set(dirty 0)
execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse HEAD
                OUTPUT_VARIABLE out RESULT_VARIABLE rc ERROR_QUIET
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(rc EQUAL 0 AND out)
  set(commit "${out}")
  execute_process(COMMAND git -C "${SOURCE_DIR}" status --porcelain
                          --untracked-files=no
                  OUTPUT_VARIABLE changes RESULT_VARIABLE rc ERROR_QUIET)
  if(rc EQUAL 0 AND changes)
    set(dirty 1)
  endif()
endif()
set(text "// Generated at build time by cmake/MorvexBuildInfo.cmake.
#define MORVEX_VERSION_STRING \"${VERSION}\"
#define MORVEX_GIT_COMMIT \"${commit}\"
#define MORVEX_GIT_DIRTY ${dirty}
")
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
