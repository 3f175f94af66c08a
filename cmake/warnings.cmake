# Host-side code (emu, sim, tools, tests): C++20 with the usual warnings.
function(gbe8_host_target target)
  target_compile_features(${target} PUBLIC cxx_std_20)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  gbe8_sanitize(${target})
endfunction()
