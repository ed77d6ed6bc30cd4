# Writes a C++ source file that holds the bytes of one file as a constant array.
# Run in script mode:
#   cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DNAME=<namespace> -DHEADER=<header> -P EmbedBinary.cmake
# The array is NAME::data and its length NAME::dataSize, as declared in HEADER.

foreach(required INPUT OUTPUT NAME HEADER)
    if(NOT DEFINED ${required})
        message(FATAL_ERROR "EmbedBinary.cmake needs -D${required}=...")
    endif()
endforeach()

file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hexLength)
math(EXPR size "${hexLength} / 2")

# Sixteen bytes per line keeps the generated file readable in a diff tool.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REPEAT "0x[0-9a-f][0-9a-f]," 16 sixteenBytes)
string(REGEX REPLACE "(${sixteenBytes})" "\\1\n        " bytes "${bytes}")

file(WRITE "${OUTPUT}"
"// Generated from ${INPUT} by EmbedBinary.cmake: do not edit.\n\n"
"#include \"${HEADER}\"\n\n"
"namespace ${NAME}\n"
"{\n"
"    const unsigned char data[] =\n"
"    {\n"
"        ${bytes}\n"
"    };\n\n"
"    const int dataSize = ${size};\n"
"}\n")
