# `make install`: every install rule of the kit, in one place. Included at the end of the top-level
# CMakeLists.txt, once every target exists; a target that is not built (the viewer without Qt, a program
# that has not landed yet) is skipped.
#
# Layout under the prefix (PREFIX, default ~/.local):
#   bin/                      the commands
#   lib/loupe/                the platform library, the component libraries, the local servers and their
#                             proxy libraries (programs a user never starts by hand), libkellogsource.a
#   lib/pkgconfig/            kellogsource.pc
#   include/loupe/            the headers, spelled from the top of the tree as inside it
#   share/man/man1/           a man page per command
#   share/applications/, share/icons/hicolor/scalable/apps/   the viewer's desktop entry and icon
#   share/bash-completion/completions/   completion for each command
#   share/loupe/              what uninstall needs: the files and folders install made, what it registered
#
# lib/loupe/machine-registration registers the installed kit in the machine's registry instead, for every user
# (root only): the Debian package's maintainer scripts run it (debian/).
#
# After copying, cmake/InstallSteps.cmake registers the installed components in the user's registry and
# runs each local server's /RegServer (which writes its bus activation file); share/loupe/uninstall.cmake
# undoes exactly that and removes exactly those files.
include_guard(GLOBAL)

set(KEL_INSTALL_LIBDIR lib/loupe)

# What registers, in order: component libraries through kelregsvr, local servers through their /RegServer.
set(_kel_registered_components ${KEL_RUNTIME_COMPONENTS} KelLoupe KelLoupePoll)
set(_kel_local_servers LoupeLogger KelLoupeOutOfProcServer)
# Shared libraries installed beside them without registration of their own (a server registers its proxy
# library's type library itself).
set(_kel_plain_libraries kelplatform LoupeLoggerPS)
set(_kel_commands loupe-tail loupe-source loupe-journal loupe-log kel-errors kelregsvr kel-pipe-relay LoupeView)

function(_kel_existing out)
  set(found "")
  foreach(t ${ARGN})
    if(TARGET ${t})
      list(APPEND found ${t})
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

_kel_existing(_kel_components ${_kel_registered_components})
_kel_existing(_kel_servers ${_kel_local_servers})
_kel_existing(_kel_libraries ${_kel_plain_libraries})
_kel_existing(_kel_programs ${_kel_commands})

# The kit without its tests and benchmarks, what `make run` builds: everything installed here.
add_custom_target(kit)
add_dependencies(kit ${_kel_components} ${_kel_servers} ${_kel_libraries} ${_kel_programs})

# Installed binaries find the platform library relative to themselves, never in the build tree.
set_target_properties(${_kel_programs} PROPERTIES INSTALL_RPATH "$ORIGIN/../${KEL_INSTALL_LIBDIR}")
set_target_properties(${_kel_components} ${_kel_servers} ${_kel_libraries} PROPERTIES INSTALL_RPATH "$ORIGIN")

install(CODE "include(\"${CMAKE_CURRENT_LIST_DIR}/InstallSteps.cmake\")\nkel_install_begin()")

install(TARGETS ${_kel_programs} RUNTIME DESTINATION bin)
install(TARGETS ${_kel_components} ${_kel_libraries} LIBRARY DESTINATION ${KEL_INSTALL_LIBDIR})
install(TARGETS ${_kel_servers} RUNTIME DESTINATION ${KEL_INSTALL_LIBDIR})

# --- The log source library: one archive with every static part it is built from ---------------------------
# An application links libkellogsource.a and the shared platform library; the static parts behind the log
# source (protocol, log item, type library, error frame) travel inside the one archive.
function(_kel_static_closure target out)
  set(seen "")
  set(todo ${target})
  while(todo)
    list(POP_FRONT todo t)
    if(NOT TARGET ${t})
      continue()  # a system library or a link flag
    endif()
    get_target_property(real ${t} ALIASED_TARGET)
    if(real)
      set(t ${real})
    endif()
    if(t IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "STATIC_LIBRARY")
      get_target_property(deps ${t} LINK_LIBRARIES)
    else()
      get_target_property(deps ${t} INTERFACE_LINK_LIBRARIES)
    endif()
    if(deps)
      list(APPEND todo ${deps})
    endif()
  endwhile()
  set(statics "")
  foreach(t ${seen})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "STATIC_LIBRARY")
      list(APPEND statics ${t})
    endif()
  endforeach()
  set(${out} ${statics} PARENT_SCOPE)
endfunction()

_kel_static_closure(kellogsource _kel_logsource_parts)
set(_kel_logsource_objects "")
foreach(t ${_kel_logsource_parts})
  list(APPEND _kel_logsource_objects $<TARGET_OBJECTS:${t}>)
endforeach()
add_library(kellogsource_dist STATIC ${_kel_logsource_objects})
set_target_properties(kellogsource_dist PROPERTIES OUTPUT_NAME kellogsource LINKER_LANGUAGE CXX
                      ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib/dist)
install(TARGETS kellogsource_dist ARCHIVE DESTINATION ${KEL_INSTALL_LIBDIR})

# The archive was compiled with the build's sanitizers, so what links it needs them too.
set(KEL_PC_SANITIZE "")
if(KEL_SANITIZE)
  set(KEL_PC_SANITIZE "-fsanitize=${KEL_SANITIZE}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/kellogsource.pc.in ${CMAKE_BINARY_DIR}/lib/dist/kellogsource.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/lib/dist/kellogsource.pc DESTINATION lib/pkgconfig)

# --- Headers: the layers an application compiles against, test support left out ---------------------------
file(GLOB_RECURSE _kel_headers RELATIVE ${PROJECT_SOURCE_DIR} CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/platform/*.h ${PROJECT_SOURCE_DIR}/interfaces/*.h ${PROJECT_SOURCE_DIR}/common/*.h
     ${PROJECT_SOURCE_DIR}/protocol/*.h ${PROJECT_SOURCE_DIR}/outside/*.h)
list(FILTER _kel_headers EXCLUDE REGEX "(^platform/testing/|/test[a-z]*/|TestSupport|Fake)")
foreach(h ${_kel_headers})
  get_filename_component(dir ${h} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/${h} DESTINATION include/loupe/${dir})
endforeach()

# --- Man pages, the viewer's desktop entry and icon ---------------------------------------------------------
# Every installed command has its page in share/man/man1/ of the tree; a missing one fails the install.
foreach(p ${_kel_programs})
  install(FILES ${PROJECT_SOURCE_DIR}/share/man/man1/${p}.1 DESTINATION share/man/man1)
endforeach()
if(TARGET LoupeView)
  install(FILES ${PROJECT_SOURCE_DIR}/share/icons/hicolor/scalable/apps/LoupeView.svg
          DESTINATION share/icons/hicolor/scalable/apps)
endif()

# One completion script serves every command: it reads the options from the command's own --help.
foreach(p ${_kel_programs})
  install(FILES ${PROJECT_SOURCE_DIR}/share/bash-completion/loupe DESTINATION share/bash-completion/completions
          RENAME ${p})
endforeach()

install(FILES ${CMAKE_CURRENT_LIST_DIR}/Uninstall.cmake DESTINATION share/loupe RENAME uninstall.cmake)

# Last: what needs the final prefix (the desktop entry's command), registration and the uninstall records.
set(_kel_register_lines "")
foreach(c ${_kel_components})
  list(APPEND _kel_register_lines "component;$<TARGET_FILE_NAME:${c}>")
endforeach()
foreach(s ${_kel_servers})
  list(APPEND _kel_register_lines "server;$<TARGET_FILE_NAME:${s}>")
endforeach()
# The same registrations for the machine, in the same order, for a package's maintainer scripts.
set(KEL_RELATIVE_BIN ../../bin)
set(KEL_MACHINE_COMPONENTS "")
foreach(c ${_kel_components})
  string(APPEND KEL_MACHINE_COMPONENTS " $<TARGET_FILE_NAME:${c}>")
endforeach()
set(KEL_MACHINE_SERVERS "")
foreach(s ${_kel_servers})
  string(APPEND KEL_MACHINE_SERVERS " $<TARGET_FILE_NAME:${s}>")
endforeach()
string(STRIP "${KEL_MACHINE_COMPONENTS}" KEL_MACHINE_COMPONENTS)
string(STRIP "${KEL_MACHINE_SERVERS}" KEL_MACHINE_SERVERS)
configure_file(${CMAKE_CURRENT_LIST_DIR}/machine-registration.in ${CMAKE_BINARY_DIR}/lib/dist/machine-registration.in
               @ONLY)
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/lib/dist/machine-registration
     INPUT ${CMAKE_BINARY_DIR}/lib/dist/machine-registration.in)
install(PROGRAMS ${CMAKE_BINARY_DIR}/lib/dist/machine-registration DESTINATION ${KEL_INSTALL_LIBDIR})

set(_kel_viewer "")
if(TARGET LoupeView)
  set(_kel_viewer "${PROJECT_SOURCE_DIR}/share/applications/LoupeView.desktop.in")
endif()
install(CODE "kel_install_finish(\"${KEL_INSTALL_LIBDIR}\" \"${_kel_viewer}\" \"${_kel_register_lines}\")")

# The test installs this build into a temporary prefix (no rebuild), uses it from there and uninstalls it.
kel_add_tests(NAME install_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/Install_test.cpp LIBS kel::platform
              KIT_COMPONENTS DEPENDS ${_kel_programs} ${_kel_components} ${_kel_servers} ${_kel_libraries}
              kellogsource_dist)
target_compile_definitions(install_tests PRIVATE KEL_CMAKE_COMMAND="${CMAKE_COMMAND}"
                           KEL_BUILD_DIR="${CMAKE_BINARY_DIR}" KEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")

# The Debian packages, built from this tree and used from a staging root (debian/package-test). Once per
# tree: a sanitized build packages nothing of its own.
if(KEL_TESTS AND NOT KEL_SANITIZE)
  add_test(NAME DebianPackage.BuildsCleanlyStagesRegistersForTheMachineAndWatches
           COMMAND ${PROJECT_SOURCE_DIR}/debian/package-test)
  # Alone: it builds the whole kit once more, and the load it makes would only test the other tests' patience.
  set_tests_properties(DebianPackage.BuildsCleanlyStagesRegistersForTheMachineAndWatches PROPERTIES
                       SKIP_RETURN_CODE 77 TIMEOUT 1500 RUN_SERIAL TRUE)
endif()
