# `make uninstall`: removes every file the last install from this tree put in
# place (build/install_manifest.txt lists them without DESTDIR, which is put
# before each again), then the directories that this left empty, up to and
# not including STOP (DESTDIR when there is one, else the prefix).
#   cmake -DMANIFEST=build/install_manifest.txt -DDESTDIR=<dir> -DSTOP=<dir> -P cmake/uninstall.cmake
if(NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "nothing to uninstall: ${MANIFEST} is missing (it is written by make install)")
endif()
file(STRINGS "${MANIFEST}" files)
set(dirs "")
foreach(f IN LISTS files)
  set(f "${DESTDIR}${f}")
  if(EXISTS "${f}" OR IS_SYMLINK "${f}")
    message(STATUS "Removing: ${f}")
    file(REMOVE "${f}")
  endif()
  get_filename_component(d "${f}" DIRECTORY)
  list(APPEND dirs "${d}")
endforeach()
# Walk each directory upwards while it is empty and still below STOP. The
# program's own directories (named tovan, such as /etc/tovan) go when empty
# wherever they are.
get_filename_component(stop "${STOP}" ABSOLUTE)
foreach(d IN LISTS dirs)
  get_filename_component(name "${d}" NAME)
  if(name STREQUAL "tovan" AND IS_DIRECTORY "${d}" AND NOT d MATCHES "^${stop}/")
    file(GLOB left "${d}/*" "${d}/.*")
    if(NOT left)
      file(REMOVE_RECURSE "${d}")
    endif()
    continue()
  endif()
  while(IS_DIRECTORY "${d}" AND NOT d STREQUAL stop AND d MATCHES "^${stop}/")
    file(GLOB left "${d}/*" "${d}/.*")
    if(left)
      break()
    endif()
    file(REMOVE_RECURSE "${d}")
    get_filename_component(d "${d}" DIRECTORY)
  endwhile()
endforeach()
file(REMOVE "${MANIFEST}")
