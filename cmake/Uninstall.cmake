# `make uninstall`, or `cmake -P PREFIX/share/loupe/uninstall.cmake` without the source tree: undoes what
# `make install` did to this prefix, from the records install wrote beside this script. It unregisters what
# install registered (the local servers' /UnregServer also removes their bus activation files), removes the
# files install copied or wrote and the folders it made, once they are empty. The user's registry itself,
# settings, recordings and error log are never touched.
cmake_minimum_required(VERSION 3.25)

get_filename_component(root "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)
set(state "${CMAKE_CURRENT_LIST_DIR}")
if(NOT EXISTS "${state}/installed-files")
  message(FATAL_ERROR "uninstall: ${state}/installed-files is missing: nothing to uninstall in ${root}")
endif()
file(STRINGS "${state}/installed-files" files)
file(STRINGS "${state}/made-folders" made)
file(STRINGS "${state}/registered" registered)

# Servers first, then the libraries, the reverse of the order they registered in; the files (kelregsvr
# among them) go only afterwards.
set(failed "")
list(REVERSE registered)
foreach(line ${registered})
  string(REGEX MATCH "^([a-z]+) (.+)$" _ "${line}")
  set(kind "${CMAKE_MATCH_1}")
  set(path "${root}/${CMAKE_MATCH_2}")
  if(kind STREQUAL "server")
    set(command "${path}" /UnregServer)
  else()
    set(command "${root}/bin/kelregsvr" -u "${path}")
  endif()
  message(STATUS "Unregistering: ${path}")
  execute_process(COMMAND ${command} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(WARNING "uninstall: unregistering ${path} failed (${status}):\n${out}${err}")
    list(APPEND failed "${path}")
  endif()
endforeach()

set(folders "")
foreach(f ${files})
  if(IS_SYMLINK "${root}/${f}" OR EXISTS "${root}/${f}")
    message(STATUS "Removing: ${root}/${f}")
    file(REMOVE "${root}/${f}")
  endif()
  # Every folder above the file that install made (or that lies inside one it made) may go once empty.
  get_filename_component(dir "${f}" DIRECTORY)
  while(dir AND NOT IS_ABSOLUTE "${dir}")
    foreach(m ${made})
      if(dir STREQUAL m OR dir MATCHES "^${m}/")
        list(APPEND folders "${dir}")
        break()
      endif()
    endforeach()
    get_filename_component(dir "${dir}" DIRECTORY)
  endwhile()
endforeach()

# Deepest first, so a folder's subfolders are gone before it is tried.
list(REMOVE_DUPLICATES folders)
list(SORT folders ORDER DESCENDING)
foreach(dir ${folders})
  file(GLOB left "${root}/${dir}/*" "${root}/${dir}/.*")
  if(IS_DIRECTORY "${root}/${dir}" AND NOT left)
    file(REMOVE_RECURSE "${root}/${dir}")
  endif()
endforeach()

if(failed)
  message(FATAL_ERROR "uninstall: the files are removed, but these did not unregister: ${failed}")
endif()
