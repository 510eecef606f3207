# Warning and sanitizer flags for the project's own targets: call ombrelan_target_defaults(target).
function(ombrelan_target_defaults target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
      -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough>)
  # In optimised builds GCC 12 reports false -Wrestrict findings ("text" + std::string, GCC bug
  # 105329) and false -Wnull-dereference findings inside libstdc++'s streambuf and asio's scheduler;
  # both warnings are left out there (unoptimised builds never report the second one anyway).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE
      $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<NOT:$<CONFIG:Debug>>>:-Wno-restrict -Wno-null-dereference>)
  endif()
  if(OMBRELAN_WERROR)
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Werror>)
  endif()
endfunction()

# The vptr check stays off: WebKit is built without RTTI, and our libstdc++ code that it ends up
# calling (shared_ptr control blocks torn down inside WebKit) looks to the check like a wrong dynamic
# type, so a sanitized program would stop by itself shortly after start.
if(OMBRELAN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined -fno-sanitize=vptr)
endif()
