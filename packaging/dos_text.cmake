# cmake -DINPUT=LICENSE -DOUTPUT=LICENSE.txt -P dos_text.cmake
# Copies a text file with CR LF line ends, for the Windows and DOS zips.
cmake_minimum_required(VERSION 3.25)
file(READ ${INPUT} text)
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUTPUT} "${text}")
