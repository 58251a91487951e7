# Writes the menu entry with the installed command's whole path: a desktop
# session puts ~/.local/bin on its PATH only when the folder was there at
# login, so after a first install into ~/.local a bare name would start
# nothing. Runs at install time, so the path is the prefix given then.
#   BM_DESKTOP_ENTRY_TEMPLATE  the entry, its command written @BM_EXEC@
#   BM_DESKTOP_ENTRY_DIR       where it goes, below the prefix
#   BM_COMMAND                 the command, below the prefix (or absolute)
get_filename_component(prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
set(command "${BM_COMMAND}")
if(NOT IS_ABSOLUTE "${command}")
  set(command "${prefix}/${command}")
endif()

# An argument with anything but these characters is quoted as desktop
# entries quote it: inside double quotes, a backslash before each of
# " ` $ and \; then the value's own escape doubles every backslash.
set(exec "${command}")
if(NOT exec MATCHES "^[A-Za-z0-9/._+-]+$")
  string(REPLACE "\\" "\\\\" exec "${exec}")
  foreach(c "\"" "`" "$")
    string(REPLACE "${c}" "\\${c}" exec "${exec}")
  endforeach()
  string(REPLACE "\\" "\\\\" exec "${exec}")
  set(exec "\"${exec}\"")
endif()
# A field code starts with %; a literal one is doubled.
string(REPLACE "%" "%%" exec "${exec}")

file(READ "${BM_DESKTOP_ENTRY_TEMPLATE}" entry)
string(REPLACE "@BM_EXEC@" "${exec}" entry "${entry}")
set(dest "$ENV{DESTDIR}${prefix}/${BM_DESKTOP_ENTRY_DIR}/cn.brightmere.launcher.desktop")
message(STATUS "Installing: ${dest}")
file(WRITE "${dest}" "${entry}")
# In install_manifest.txt with the rest, so removing what it lists removes it too.
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${dest}")
