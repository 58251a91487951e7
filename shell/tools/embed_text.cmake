# Build step: wraps a text file into a C++ raw string literal for #include.
#   cmake -DIN=file -DOUT=file.inc -P embed_text.cmake
file(READ ${IN} text)
string(FIND "${text}" ")BMTEXT\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} contains the literal's delimiter")
endif()
file(WRITE ${OUT} "R\"BMTEXT(${text})BMTEXT\"\n")
