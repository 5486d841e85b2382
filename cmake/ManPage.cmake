# Makes the kelvane-fit man page from its own --help and --help-settings:
#   cmake -DTOOL=... -DHELP2MAN=... -DEXTRA=... -DOUT=... -P ManPage.cmake
execute_process(COMMAND ${TOOL} --help-settings OUTPUT_VARIABLE settings RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${TOOL} --help-settings failed")
endif()
file(READ ${EXTRA} extra)
# roff: a line may not begin with a dot or an apostrophe; backslashes are escapes
string(REPLACE "\\" "\\\\" settings "${settings}")
string(REGEX REPLACE "\n([.'])" "\n\\\\&\\1" settings "${settings}")
file(WRITE ${OUT}.h2m "${extra}\n[SETTINGS FILE]\n.nf\n${settings}.fi\n")
# a UTF-8 locale, or help2man writes the help's Å and ² as question marks
# (C.UTF-8 is on every glibc system)
set(ENV{LC_ALL} C.UTF-8)
execute_process(COMMAND ${HELP2MAN} --no-info --no-discard-stderr --section=1 --locale=C.UTF-8
                        "--name=fit reflectivity data with a free-form SLD profile"
                        --include=${OUT}.h2m --output=${OUT} ${TOOL}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "help2man failed")
endif()
