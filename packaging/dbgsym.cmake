# Run by CPack once it has packed (CPACK_POST_BUILD_SCRIPTS). Puts right
# what this CMake's debuginfo package gets wrong: its md5sums name each
# file by its path in CPack's staging directory rather than in the package
# (so dpkg --verify finds none of them), its .debug files are executable,
# and it has no documents. Unpacks it, mends it and packs it again with
# dpkg-deb.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.ddeb$")
    continue()
  endif()
  get_filename_component(staging ${package} DIRECTORY)
  set(tree ${staging}/dbgsym-mended)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb --raw-extract ${package} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  file(GLOB_RECURSE debug_files LIST_DIRECTORIES false ${tree}/usr/*)
  list(SORT debug_files)
  set(sums "")
  foreach(debug_file IN LISTS debug_files)
    file(CHMOD ${debug_file} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    file(MD5 ${debug_file} sum)
    file(RELATIVE_PATH path ${tree} ${debug_file})
    string(APPEND sums "${sum}  ${path}\n")
  endforeach()
  file(WRITE ${tree}/DEBIAN/md5sums "${sums}")
  # The documents are the package register's, on which this one depends.
  file(MAKE_DIRECTORY ${tree}/usr/share/doc)
  file(CREATE_LINK register ${tree}/usr/share/doc/register-dbgsym SYMBOLIC)
  execute_process(COMMAND dpkg-deb --root-owner-group --build ${tree} ${package}
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
endforeach()
