# cmake -DINPUT=LICENSE -DOUTPUT=LICENSE.txt -P dos_text.cmake
# Copies a text file with CR LF line ends, for the zips. A text with any character beyond ASCII
# (a name in a licence's notice) starts with a UTF-8 byte order mark, so that an editor or a
# browser that would guess another encoding reads it right.
cmake_minimum_required(VERSION 3.25)
file(READ ${INPUT} text)
string(REPLACE "\r\n" "\n" text "${text}")
# A byte of 0x80 or more is a pair of hexadecimal digits whose first is 8 to f.
string(HEX "${text}" bytes)
string(REGEX REPLACE "(..)" " \\1" bytes "${bytes}")
if(bytes MATCHES " [89a-f]")
    string(ASCII 239 187 191 byte_order_mark)
    string(PREPEND text "${byte_order_mark}")
endif()
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUTPUT} "${text}")
