# Fails unless the DLL imports only the system DLLs a launcher can count on.  In
# particular bcrypt.dll is not among them: the release-signature check loads it at run
# time, so the DLL still loads where it is missing and a launcher without keys sees no
# change.
#   cmake -DOBJDUMP=<objdump> -DDLL=<Patchwell.dll> -P check_dll_imports.cmake
cmake_minimum_required(VERSION 3.24)
# WS2_32.DLL: getaddrinfo (IPv4 and IPv6 names), on every Windows since XP.
set(allowed KERNEL32.DLL USER32.DLL WS2_32.DLL URLMON.DLL OLE32.DLL MSVCRT.DLL)
execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${DLL} failed")
endif()
string(REGEX MATCHALL "DLL Name: [^\r\n]+" names "${dump}")
if(NOT names)
  message(FATAL_ERROR "no imports found in ${DLL}")
endif()
foreach(line ${names})
  string(REPLACE "DLL Name: " "" name "${line}")
  string(TOUPPER "${name}" upper)
  message(STATUS "imports ${name}")
  if(NOT upper IN_LIST allowed)
    message(FATAL_ERROR "${DLL} imports ${name}, which is not one of: ${allowed}")
  endif()
endforeach()
