# Build metadata is written at build time (not configure time) so every build carries the
# commit it was made from; the file is only rewritten when its content changes.
set(NORVANE_BUILD_INFO_CPP ${CMAKE_BINARY_DIR}/generated/build_info.cpp)
add_custom_target(norvane_build_info_gen
  COMMAND ${CMAKE_COMMAND} -DOUT=${NORVANE_BUILD_INFO_CPP} -DSRC=${CMAKE_SOURCE_DIR}
          -DVERSION=${PROJECT_VERSION} -P ${CMAKE_SOURCE_DIR}/cmake/WriteBuildInfo.cmake
  BYPRODUCTS ${NORVANE_BUILD_INFO_CPP}
  COMMENT "Build metadata")
