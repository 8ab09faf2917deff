# Writes the program's desktop entry at install time, its Exec naming the program where it is
# installed (the prefix may be given only then: `cmake --install --prefix`). Run by the install
# step with TOVIK_TEMPLATE, TOVIK_PROGRAM (the installed program's absolute path) and
# TOVIK_ENTRY (the file to write, later installed into share/applications).
#
# The Exec value follows the desktop-entry rules: an argument with a reserved character is put
# in double quotes with " ` $ \ escaped, then the value is escaped as a string (\\) and "%"
# doubled, as the program's autostart entry is written.
set(arg "${TOVIK_PROGRAM}")
set(reserved " \t\n\"'\\><~|&;$*?#()`=")
set(quote FALSE)
string(LENGTH "${reserved}" count)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  string(SUBSTRING "${reserved}" ${i} 1 c)
  string(FIND "${arg}" "${c}" at)
  if(NOT at EQUAL -1)
    set(quote TRUE)
  endif()
endforeach()
if(quote)
  string(REPLACE "\\" "\\\\" arg "${arg}")
  string(REPLACE "\"" "\\\"" arg "${arg}")
  string(REPLACE "`" "\\`" arg "${arg}")
  string(REPLACE "$" "\\$" arg "${arg}")
  set(arg "\"${arg}\"")
endif()
string(REPLACE "\\" "\\\\" arg "${arg}")
string(REPLACE "%" "%%" arg "${arg}")
set(TOVIK_EXEC "${arg}")
configure_file("${TOVIK_TEMPLATE}" "${TOVIK_ENTRY}" @ONLY NEWLINE_STYLE UNIX)
