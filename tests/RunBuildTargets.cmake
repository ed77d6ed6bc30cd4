# Lists the targets that building one target builds: the target itself and
# everything it depends on, as CMake's file API reports it for a configured
# build folder whose configure step was asked for the code model.
#
#   cmake -DBUILD_DIR=<build folder> -DTARGET=<target> -P RunBuildTargets.cmake
#
# Prints "all: <name>" for every target of the build and "builds: <name>" for
# every target in TARGET's dependency closure.
cmake_minimum_required(VERSION 3.22)

set(reply "${BUILD_DIR}/.cmake/api/v1/reply")
file(GLOB indexFiles "${reply}/index-*.json")

if(NOT indexFiles)
    message(FATAL_ERROR "no code model in ${BUILD_DIR}: was the configure step asked for one?")
endif()

list(SORT indexFiles)
list(GET indexFiles -1 indexFile)
file(READ "${indexFile}" index)
string(JSON codemodelFile GET "${index}" reply "codemodel-v2" jsonFile)
file(READ "${reply}/${codemodelFile}" codemodel)

string(JSON targets GET "${codemodel}" configurations 0 targets)
string(JSON targetCount LENGTH "${targets}")
math(EXPR last "${targetCount} - 1")

foreach(i RANGE ${last})
    string(JSON name GET "${targets}" ${i} name)
    string(JSON id GET "${targets}" ${i} id)
    string(JSON file GET "${targets}" ${i} jsonFile)
    string(MAKE_C_IDENTIFIER "${id}" key)
    set("name_${key}" "${name}")
    set("file_${name}" "${file}")
    message(STATUS "all: ${name}")
endforeach()

if(NOT DEFINED "file_${TARGET}")
    message(FATAL_ERROR "no target ${TARGET}")
endif()

set(pending "${TARGET}")
set(seen "")

while(pending)
    list(POP_FRONT pending current)

    if(current IN_LIST seen)
        continue()
    endif()

    list(APPEND seen "${current}")
    message(STATUS "builds: ${current}")

    file(READ "${reply}/${file_${current}}" target)
    string(JSON dependencies ERROR_VARIABLE noDependencies GET "${target}" dependencies)

    if(noDependencies)
        continue()
    endif()

    string(JSON dependencyCount LENGTH "${dependencies}")

    if(dependencyCount EQUAL 0)
        continue()
    endif()

    math(EXPR lastDependency "${dependencyCount} - 1")

    foreach(j RANGE ${lastDependency})
        string(JSON dependencyId GET "${dependencies}" ${j} id)
        string(MAKE_C_IDENTIFIER "${dependencyId}" key)
        list(APPEND pending "${name_${key}}")
    endforeach()
endwhile()
