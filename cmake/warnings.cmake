# Warning and sanitizer flags for the project's own targets: call ombrelan_target_defaults(target).
function(ombrelan_target_defaults target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
      -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough>)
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
