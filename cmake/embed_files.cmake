# Writes a C++ file holding each of FILES (paths between '|') as a byte
# array, in a table of web_file entries named by the file's name, for the
# web view to serve. Run at build time with cmake -P; needs nothing but CMake.
# Usage: cmake -DOUTPUT=web_files.cpp -DFILES="a|b" -P embed_files.cmake
cmake_minimum_required(VERSION 3.25)
string(REPLACE "|" ";" FILES "${FILES}")
set(arrays "")
set(entries "")
set(index 0)
foreach(file IN LISTS FILES)
    get_filename_component(name ${file} NAME)
    file(READ ${file} hex HEX)
    string(LENGTH "${hex}" digits)
    math(EXPR size "${digits} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
    string(REGEX REPLACE "(('[^']+',){16})" "\\1\n    " bytes "${bytes}")
    string(APPEND arrays "// ${name}\nconst char FILE_${index}[] = {\n    ${bytes}0};\n\n")
    string(APPEND entries "    {\"/${name}\", FILE_${index}, ${size}},\n")
    math(EXPR index "${index} + 1")
endforeach()
file(WRITE ${OUTPUT}.new "// Made by cmake/embed_files.cmake from display_listener/views/web/page/; not to be edited.
#include \"views/web/web_files.h\"

#include <cstring>

namespace {

${arrays}} // namespace

const web_file WEB_FILES[] = {
${entries}};

const web_file& web_page_file()
{
    for (const web_file& file : WEB_FILES) {
        if (std::strcmp(file.path, \"/index.html\") == 0)
            return file;
    }
    return WEB_FILES[0];
}
")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
