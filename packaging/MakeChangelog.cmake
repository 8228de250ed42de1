# Writes the package's changelog (Debian's format, one entry for the version of this build)
# and compresses it the way Debian wants: gzip -9n, no name or time inside.
# cmake -DVERSION_HEADER=... -DOUTPUT=.../changelog.gz -DMAINTAINER=... -P MakeChangelog.cmake
file(STRINGS "${VERSION_HEADER}" line REGEX "^#define LUMVO_VERSION ")
string(REGEX REPLACE "^#define LUMVO_VERSION \"(.*)\"$" "\\1" version "${line}")
# SOURCE_DATE_EPOCH, when set, gives the date (a reproducible package).
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
get_filename_component(dir "${OUTPUT}" DIRECTORY)
set(text "${dir}/changelog")
file(WRITE "${text}"
    "lumvo (${version}) unstable; urgency=medium\n\n"
    "  * Built from the Lumvo source tree; the changes are in its history.\n\n"
    " -- ${MAINTAINER}  ${date}\n")
execute_process(COMMAND gzip -9nf "${text}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${text}")
endif()
