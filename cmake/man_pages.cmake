# The man pages, made at install time from the built program's own help by
# help2man, so they never disagree with it: tovan(1), and one page per
# top-level command, tovan-<command>(1), as Git names its pages. The commands
# are those that `tovan --help` lists under "Available Commands" (hidden ones
# are never listed there), less "help" and "completion", which document
# nothing of their own. tovan(1) refers to every command's page, and each of
# those to tovan(1). Every page written is recorded in the install manifest,
# so that `make uninstall` removes it.
#
# Included by the install script (not run on its own), with:
#   tovan    the built binary
#   share    where the pages go: DESTDIR, the prefix, then /share
#   work     a build directory for the pages' SEE ALSO texts
find_program(help2man help2man)
if(NOT help2man)
  message(FATAL_ERROR "help2man is needed for the man pages (scripts/install-deps.sh build installs it)")
endif()

execute_process(COMMAND "${tovan}" --help OUTPUT_VARIABLE root_help RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "tovan --help failed")
endif()
# The page footer names the version number (the commit and build type that
# follow it in --version would not fit there).
execute_process(COMMAND "${tovan}" --version OUTPUT_VARIABLE version RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT version MATCHES "^tovan ([^ \n]+)")
  message(FATAL_ERROR "tovan --version failed or does not begin with \"tovan <version>\"")
endif()
set(version_number "${CMAKE_MATCH_1}")

# "Available Commands:" is followed by one "  <name> <short help>" line per
# command, up to the first line that is not indented.
if(NOT root_help MATCHES "\nAvailable Commands:\n((  [^\n]*\n)+)")
  message(FATAL_ERROR "tovan --help lists no \"Available Commands\"")
endif()
# A ";" in a short help would split the list below: carried as a character
# that no help text holds.
string(ASCII 31 unit_separator)
string(REPLACE ";" "${unit_separator}" listing "${CMAKE_MATCH_1}")
string(REGEX REPLACE "\n$" "" listing "${listing}")
string(REPLACE "\n" ";" listing "${listing}")
set(commands "")
foreach(line IN LISTS listing)
  # A name wider than the column is followed by one space only.
  if(NOT line MATCHES "^  ([^ ]+) +(.*)$")
    message(FATAL_ERROR "cannot read the command line \"${line}\" of tovan --help")
  endif()
  set(name "${CMAKE_MATCH_1}")
  string(REPLACE "${unit_separator}" ";" summary "${CMAKE_MATCH_2}")
  if(name STREQUAL "help" OR name STREQUAL "completion")
    continue()
  endif()
  # The name becomes part of a file name and of help2man's shell command.
  if(NOT name MATCHES "^[a-z][a-z0-9-]*$")
    message(FATAL_ERROR "tovan --help lists a command named \"${name}\", which is no page name")
  endif()
  list(APPEND commands "${name}")
  set(summary_${name} "${summary}")
endforeach()

file(MAKE_DIRECTORY "${share}/man/man1" "${work}")

# help2man reads "  <name>  <summary>" as a name and its description only
# with two spaces or more between them; the help pads the names to a column
# that the longest name fills ("  matrix-read Read ..."), which help2man would
# run together with every line after it. It is given the help through a
# wrapper that widens such a gap to two spaces (in the command lists only).
set(help_source "${work}/bin/tovan")
file(WRITE "${help_source}" "#!/bin/bash
set -o pipefail
\"${tovan}\" \"$@\" 2>&1 | sed -e '/^Available Commands:$/,/^$/s/^\\(  [^ ][^ ]*\\) \\([^ ]\\)/\\1  \\2/'
")
file(CHMOD "${help_source}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

# help2man on `tovan <help option>`, with the page's NAME summary, its
# version line and a SEE ALSO section.
function(tovan_man_page page help_option summary see_also)
  set(page_file "${share}/man/man1/${page}.1")
  set(include_file "${work}/${page}.h2m")
  file(WRITE "${include_file}" "[SEE ALSO]\n${see_also}")
  message(STATUS "Installing: ${page_file}")
  execute_process(COMMAND "${help2man}" --no-info --no-discard-stderr "--help-option=${help_option}"
                          "--version-string=${page} ${version_number}" "--name=${summary}"
                          "--include=${include_file}" "--output=${page_file}" "${help_source}"
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "help2man failed for ${page}")
  endif()
  # help2man fills an example section into one paragraph unless each line
  # begins with a prompt; the help's examples are one command a line, so
  # they are set line by line, as written.
  file(READ "${page_file}" text)
  string(FIND "${text}" "\n.SH EXAMPLES\n" at)
  if(at GREATER -1)
    math(EXPR body "${at} + 14")
    string(SUBSTRING "${text}" 0 ${body} head)
    string(SUBSTRING "${text}" ${body} -1 rest)
    string(FIND "${rest}" "\n.S" end)
    if(end GREATER -1)
      math(EXPR end "${end} + 1")
      string(SUBSTRING "${rest}" 0 ${end} examples)
      string(SUBSTRING "${rest}" ${end} -1 tail)
      file(WRITE "${page_file}" "${head}.nf\n${examples}.fi\n${tail}")
    endif()
  endif()
  # Lines the help indents under a heading of their own ("Token resolution
  # order:", a command line continued over lines) are set as written too:
  # help2man fills them into one paragraph, and makes a continued line that
  # begins with a flag a paragraph of its own (.HP), which loses its indent.
  file(READ "${page_file}" text)
  string(ASCII 31 unit_separator)
  string(REPLACE ";" "${unit_separator}" text "${text}")
  string(REGEX REPLACE "\n$" "" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(out "")
  set(state "")
  set(indent "")
  foreach(line IN LISTS lines)
    if(state STREQUAL "block")
      if(line STREQUAL ".HP")
        set(indent "  ")
        continue()
      endif()
      if(line MATCHES "^\\.")
        string(APPEND out ".fi\n")
        set(state "")
      else()
        string(APPEND out "${indent}${line}\n")
        set(indent "")
        continue()
      endif()
    endif()
    if(state STREQUAL "heading" AND line STREQUAL ".IP")
      string(APPEND out ".IP\n.nf\n")
      set(state "block")
      continue()
    endif()
    string(APPEND out "${line}\n")
    if(line MATCHES "^\\.SS \".*:\"$")
      set(state "heading")
    else()
      set(state "")
    endif()
  endforeach()
  if(state STREQUAL "block")
    string(APPEND out ".fi\n")
  endif()
  string(REPLACE "${unit_separator}" ";" out "${out}")
  file(WRITE "${page_file}" "${out}")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_PREFIX}/share/man/man1/${page}.1")
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()

set(family_pages "")
foreach(name IN LISTS commands)
  if(family_pages)
    string(APPEND family_pages ",\n")
  endif()
  string(REPLACE "-" "\\-" roff_name "${name}")
  string(APPEND family_pages ".BR tovan\\-${roff_name} (1)")
endforeach()
tovan_man_page(tovan "--help" "toolkit of a monorepo worked on by AI coding agents"
               "${family_pages}\n.PP\nThe help of every command: \\fBtovan\\fR \\fIcommand\\fR \\fB\\-\\-help\\fR.\n")
foreach(name IN LISTS commands)
  set(see_also ".BR tovan (1)\n")
  execute_process(COMMAND "${tovan}" "${name}" --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
  if(rc EQUAL 0 AND help MATCHES "\nAvailable Commands:\n")
    string(APPEND see_also
           ".PP\nThe help of each of its commands: \\fBtovan ${name}\\fR \\fIcommand\\fR \\fB\\-\\-help\\fR.\n")
  endif()
  tovan_man_page("tovan-${name}" "${name} --help" "${summary_${name}}" "${see_also}")
endforeach()
