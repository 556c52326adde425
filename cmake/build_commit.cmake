# Writes OUTPUT, a header that defines CREDIT_MIGRATE_COMMIT as the short
# commit the source tree is at, with "-dirty" when tracked files differ from
# it, or as "" when SOURCE_DIR is no git checkout (a release tarball) or git
# is missing. COMMIT, when given, is used as it is. Runs at every build; the
# header is rewritten only when its text changes, so nothing recompiles
# unless the commit did.
if(NOT COMMIT)
  set(COMMIT "")
  find_program(GIT git)
  # Only the source tree's own .git: a tarball unpacked inside some other
  # checkout must not take that checkout's commit.
  if(GIT AND EXISTS "${SOURCE_DIR}/.git")
    execute_process(
      COMMAND "${GIT}" -C "${SOURCE_DIR}" rev-parse --short HEAD
      OUTPUT_VARIABLE COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE failed ERROR_QUIET)
    if(failed)
      set(COMMIT "")
    else()
      execute_process(
        COMMAND "${GIT}" -C "${SOURCE_DIR}" status --porcelain
                --untracked-files=no
        OUTPUT_VARIABLE changes ERROR_QUIET)
      if(NOT changes STREQUAL "")
        string(APPEND COMMIT "-dirty")
      endif()
    endif()
  endif()
endif()

set(text "// Written by cmake/build_commit.cmake at build time.\n")
string(APPEND text "#define CREDIT_MIGRATE_COMMIT \"${COMMIT}\"\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
