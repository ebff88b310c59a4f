# Writes OUT (a header defining KV_VERSION_TEXT) from VERSION and the git
# checkout in SRC, rewriting it only when the text changed, so that a build
# recompiles one file after a commit and nothing otherwise.
set(text "${VERSION}")
execute_process(COMMAND git -C "${SRC}" rev-list --count HEAD
                OUTPUT_VARIABLE count OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE count_rc ERROR_QUIET)
execute_process(COMMAND git -C "${SRC}" rev-parse --short=7 HEAD
                OUTPUT_VARIABLE hash OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE hash_rc ERROR_QUIET)
if(count_rc EQUAL 0 AND hash_rc EQUAL 0)
  string(APPEND text "+git${count}.g${hash}")
endif()
set(content "#define KV_VERSION_TEXT \"${text}\"\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUT}" "${content}")
endif()
