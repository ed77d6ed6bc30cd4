# Fails when a file of source/ reaches up: the folders are layers, and a folder
# includes headers only of itself and of the folders below it. The processor,
# at the top of source/, and the window may include each other.
#
#   cmake -DSOURCE_DIR=<checkout>/source -P CheckSourceLayers.cmake
cmake_minimum_required(VERSION 3.22)

# From the bottom up.
set(layers state files pictures host gui)

set(faults "")
set(below "")

foreach(layer IN LISTS layers)
    list(APPEND below "${layer}")
    file(GLOB_RECURSE files "${SOURCE_DIR}/${layer}/*.h" "${SOURCE_DIR}/${layer}/*.cpp" "${SOURCE_DIR}/${layer}/*.mm")

    foreach(file IN LISTS files)
        file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"")

        foreach(line IN LISTS includes)
            string(REGEX REPLACE "^[^\"]*\"([^\"]*)\".*$" "\\1" header "${line}")

            if(header MATCHES "^([^/]+)/")
                set(allowed FALSE)
                if("${CMAKE_MATCH_1}" IN_LIST below)
                    set(allowed TRUE)
                endif()
            elseif(header MATCHES "^PluginProcessor" AND layer STREQUAL "gui")
                set(allowed TRUE)
            else()
                # A header beside the file is of the same folder, one of resources/
                # is data; anything else of the top of source/ is the processor's.
                get_filename_component(dir "${file}" DIRECTORY)
                if(EXISTS "${dir}/${header}" OR EXISTS "${SOURCE_DIR}/../resources/${header}")
                    set(allowed TRUE)
                else()
                    set(allowed FALSE)
                endif()
            endif()

            if(NOT allowed)
                file(RELATIVE_PATH name "${SOURCE_DIR}" "${file}")
                string(APPEND faults "  ${name} includes \"${header}\"\n")
            endif()
        endforeach()
    endforeach()
endforeach()

if(faults)
    message(FATAL_ERROR "a folder of source/ reaches up (layers from the bottom: ${layers}):\n${faults}")
endif()

message(STATUS "every include of source/ stays within its layer or below")
