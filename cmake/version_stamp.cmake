# ombrelan_version_stamp(<target> <version>): the executable <target> carries <version> in its section
# ".ombrelan_version" (cmake/version_stamp.cpp.in), where tools/release-version.sh reads it.
function(ombrelan_version_stamp target version)
  set(STAMP_VERSION ${version})
  set(source ${CMAKE_BINARY_DIR}/generated/version_stamp/${target}.cpp)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/version_stamp.cpp.in ${source} @ONLY)
  target_sources(${target} PRIVATE ${source})
endfunction()
