# yaml-cpp for the arm64 build. Its development package cannot be installed
# for amd64 and arm64 at once (it is not multiarch), so the build takes the
# headers, which are the same for both, from the native package and links
# the arm64 runtime library (libyaml-cpp0.7:arm64) by its file name.
if(NOT TARGET yaml-cpp)
  add_library(yaml-cpp SHARED IMPORTED)
  set_target_properties(yaml-cpp PROPERTIES
    IMPORTED_LOCATION /usr/lib/aarch64-linux-gnu/libyaml-cpp.so.0.7
    INTERFACE_INCLUDE_DIRECTORIES /usr/include)
endif()
set(yaml-cpp_FOUND TRUE)
