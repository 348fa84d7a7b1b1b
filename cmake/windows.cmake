# Windows build settings, included by the top-level CMakeLists.txt when
# cross-compiling (see mingw-w64.cmake beside this file).
#
# SQLite and JPEG decoding come from the operating system at run time, so
# only the header-only libraries cross over from the build machine: a folder
# of links to exactly their header trees, so that no other host header can
# be found by the cross compiler.
set(POS_HOST_INCLUDE /usr/include CACHE PATH "Where the build machine keeps Boost and RapidJSON")
set(POS_WIN_INCLUDE ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${POS_WIN_INCLUDE})
foreach(dir boost rapidjson)
  if(NOT EXISTS ${POS_HOST_INCLUDE}/${dir})
    message(FATAL_ERROR "${POS_HOST_INCLUDE}/${dir} is missing (run scripts/setup)")
  endif()
  file(CREATE_LINK ${POS_HOST_INCLUDE}/${dir} ${POS_WIN_INCLUDE}/${dir} SYMBOLIC)
endforeach()

add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${POS_WIN_INCLUDE})
add_library(RapidJSON::headers INTERFACE IMPORTED)
set_target_properties(RapidJSON::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${POS_WIN_INCLUDE})

add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)

# Sockets, the secure random source, COM and the imaging component.
set(POS_SYSTEM_LIBS ws2_32 mswsock bcrypt ole32 windowscodecs uuid)

# Keep the executable small: no symbols outside debug builds.
add_link_options($<$<NOT:$<CONFIG:Debug>>:-s>)

if(POS_TESTS)
  message(STATUS "Tests are not built for Windows")
  set(POS_TESTS OFF)
endif()
