# Writes the build commit source; runs at every build, rewrites the file only when the
# commit changed so that nothing relinks needlessly.
execute_process(
  COMMAND git -C "${SRC}" rev-parse --short=8 HEAD
  OUTPUT_VARIABLE commit
  OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT commit MATCHES "^[0-9a-f]+$")
  set(commit "00000000")
endif()
string(SUBSTRING "${commit}0000000000" 0 8 commit)
set(text "#include \"build_info/build_info.h\"\n\nnamespace varkoll::build_info {\n\nconst char* Commit() { return \"${commit}\"; }\n\n}  // namespace varkoll::build_info\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
