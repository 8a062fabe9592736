# The steps of `make install` that are more than copying; run by cmake_install.cmake (see Install.cmake).
#
# kel_install_begin() notes which folders of the layout do not exist yet, so uninstall removes the folders
# install made and no other. kel_install_finish() writes the desktop entry, registers the installed
# components in the user's registry (kelregsvr for libraries, /RegServer for local servers, which also
# writes their bus activation files) and records in share/loupe/ what uninstall undoes.
#
# With DESTDIR (a staged install for a package) nothing is registered: the registry is the user's, and the
# paths would point into the staging folder.
include_guard(GLOBAL)

set(_kel_layout_folders bin lib lib/loupe lib/pkgconfig include include/loupe share share/man share/man/man1
    share/applications share/icons share/icons/hicolor share/icons/hicolor/scalable
    share/icons/hicolor/scalable/apps share/loupe)

function(kel_install_begin)
  set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  set(missing "")
  foreach(f ${_kel_layout_folders})
    if(NOT IS_DIRECTORY "${root}/${f}")
      list(APPEND missing "${f}")
    endif()
  endforeach()
  # A reinstall over an install keeps the records of the first: its folders, and its files that this one
  # may no longer install.
  set(earlier_files "")
  if(EXISTS "${root}/share/loupe/installed-files")
    file(STRINGS "${root}/share/loupe/made-folders" earlier)
    list(APPEND missing ${earlier})
    file(STRINGS "${root}/share/loupe/installed-files" earlier_files)
  endif()
  set(_kel_missing_folders ${missing} PARENT_SCOPE)
  set(_kel_earlier_files ${earlier_files} PARENT_SCOPE)
endfunction()

function(_kel_run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "install: ${what} failed (${status}):\n${out}${err}"
                        "`make uninstall` with the same PREFIX removes what was installed so far.")
  endif()
endfunction()

function(kel_install_finish libdir desktop_template registrations)
  set(prefix "${CMAKE_INSTALL_PREFIX}")
  set(root "$ENV{DESTDIR}${prefix}")
  set(state "${root}/share/loupe")
  set(files ${CMAKE_INSTALL_MANIFEST_FILES})

  if(desktop_template)
    set(KEL_VIEWER "${prefix}/bin/LoupeView")
    set(entry "${root}/share/applications/LoupeView.desktop")
    configure_file("${desktop_template}" "${entry}" @ONLY)
    message(STATUS "Installing: ${entry}")
    list(APPEND files "${entry}")
  endif()

  # What uninstall reads, every path relative to the prefix; the records list themselves among the files.
  # They are written before anything registers, so an install that fails half way can be uninstalled.
  set(made "")
  foreach(f ${_kel_missing_folders})
    if(IS_DIRECTORY "${root}/${f}")
      list(APPEND made "${f}")
    endif()
  endforeach()
  list(APPEND files "${state}/installed-files" "${state}/made-folders" "${state}/registered")
  # CMake's manifest names the final paths, without DESTDIR; the files written here are under DESTDIR.
  set(relative "")
  foreach(f ${files})
    foreach(base "${root}/" "${prefix}/")
      string(LENGTH "${base}" skip)
      string(SUBSTRING "${f}" 0 ${skip} head)
      if(head STREQUAL base)
        string(SUBSTRING "${f}" ${skip} -1 f)
        break()
      endif()
    endforeach()
    list(APPEND relative "${f}")
  endforeach()
  foreach(f ${_kel_earlier_files})
    if(EXISTS "${root}/${f}")
      list(APPEND relative "${f}")
    endif()
  endforeach()
  set(files ${relative})
  list(REMOVE_DUPLICATES files)
  list(REMOVE_DUPLICATES made)
  string(REPLACE ";" "\n" files_text "${files}")
  string(REPLACE ";" "\n" made_text "${made}")
  file(WRITE "${state}/installed-files" "${files_text}\n")
  file(WRITE "${state}/made-folders" "${made_text}\n")
  file(WRITE "${state}/registered" "")

  if(DEFINED ENV{DESTDIR} AND NOT "$ENV{DESTDIR}" STREQUAL "")
    message(STATUS "DESTDIR is set: the components are not registered (run kelregsvr and each server's "
                   "/RegServer from the final prefix)")
  else()
    while(registrations)
      list(POP_FRONT registrations kind name)
      set(path "${prefix}/${libdir}/${name}")
      # Recorded first: uninstall also clears what a failed registration wrote.
      file(APPEND "${state}/registered" "${kind} ${libdir}/${name}\n")
      if(kind STREQUAL "component")
        message(STATUS "Registering: ${path}")
        _kel_run("registering ${name}" "${prefix}/bin/kelregsvr" "${path}")
      else()
        message(STATUS "Registering local server: ${path}")
        _kel_run("registering ${name}" "${path}" /RegServer)
      endif()
    endwhile()
  endif()
endfunction()
