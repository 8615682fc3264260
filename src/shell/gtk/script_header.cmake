# cmake -DIN=<script.js> -DOUT=<header.h> -DNAME=<identifier> -P script_header.cmake
# Writes a header that holds the script as one C++ string constant, without the comment
# lines that open the file and its last line feed, so that the script the window injects
# is the expression alone. The header is rewritten only when its text changes.
file(READ "${IN}" text)
string(REGEX REPLACE "^(//[^\n]*\n)+" "" text "${text}")
string(REGEX REPLACE "\n$" "" text "${text}")
string(FIND "${text}" ")JS\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} holds the raw string's closing sequence )JS\"")
endif()
file(WRITE "${OUT}.new"
     "// Generated from ${IN}: edit that file.\n#pragma once\n\n"
     "inline constexpr const char* ${NAME} = R\"JS(${text})JS\";\n")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
