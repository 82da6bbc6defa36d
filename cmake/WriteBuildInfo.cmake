execute_process(COMMAND git -C ${SRC} rev-parse --short HEAD OUTPUT_VARIABLE commit
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
execute_process(COMMAND git -C ${SRC} rev-parse --abbrev-ref HEAD OUTPUT_VARIABLE branch
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT commit)
  set(commit "unknown")
endif()
if(NOT branch)
  set(branch "unknown")
endif()
string(TIMESTAMP date "%Y-%m-%dT%H:%M:%SZ" UTC)
set(content "#include \"app/build_info.hpp\"
namespace norvane::build {
const char* const kGitCommit = \"${commit}\";
const char* const kGitBranch = \"${branch}\";
const char* const kBuildDate = \"${date}\";
const char* const kVersion = \"${VERSION}\";
}  // namespace norvane::build
")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT "${old}" STREQUAL "${content}")
  file(WRITE ${OUT} "${content}")
endif()
