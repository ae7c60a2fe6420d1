# Warnings and sanitizers for our own targets, set per target rather than globally.
function(scale_target_options target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wconversion
                                           -Wno-sign-conversion)
  if(SCALE_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=${SCALE_SANITIZE} -fno-omit-frame-pointer -g)
    target_link_options(${target} PRIVATE -fsanitize=${SCALE_SANITIZE})
  endif()
endfunction()
