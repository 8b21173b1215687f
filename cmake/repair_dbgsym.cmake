# Run by CPack after it has made the packages (CPACK_POST_BUILD_SCRIPTS). CPack 3.25 writes the
# debug-symbol package's md5sums with the absolute paths of its own staging folder, so dpkg and
# debsums cannot check it, marks the .debug files executable, and gives the package no
# documentation folder. Each -dbgsym package is rebuilt as Debian's own are: sums relative to the
# root, .debug files 0644, and usr/share/doc/<name>-dbgsym a link to the main package's folder,
# which holds the copyright and changelog (the dbgsym package depends on that exact version).
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "/([^/]+)-dbgsym_[^/]*\\.ddeb$")
    continue()
  endif()
  set(main_name "${CMAKE_MATCH_1}")
  set(root "${package}.contents")
  file(REMOVE_RECURSE "${root}")
  execute_process(COMMAND dpkg-deb --raw-extract "${package}" "${root}" COMMAND_ERROR_IS_FATAL ANY)

  file(MAKE_DIRECTORY "${root}/usr/share/doc")
  file(CHMOD "${root}/usr/share" "${root}/usr/share/doc" DIRECTORY_PERMISSIONS
       OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  file(CREATE_LINK "${main_name}" "${root}/usr/share/doc/${main_name}-dbgsym" SYMBOLIC)

  file(GLOB_RECURSE debug_files LIST_DIRECTORIES false RELATIVE "${root}" "${root}/usr/*.debug")
  list(SORT debug_files)
  set(sums "")
  foreach(relative IN LISTS debug_files)
    file(CHMOD "${root}/${relative}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    file(MD5 "${root}/${relative}" sum)
    string(APPEND sums "${sum}  ${relative}\n")
  endforeach()
  file(WRITE "${root}/DEBIAN/md5sums" "${sums}")
  file(CHMOD "${root}/DEBIAN/md5sums" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

  execute_process(COMMAND dpkg-deb --root-owner-group --build "${root}" "${package}"
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${root}")
endforeach()
