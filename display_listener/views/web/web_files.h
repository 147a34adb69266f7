// The page's files, built into the program from display_listener/views/web/page/.
#pragma once

#include <cstddef>

struct web_file {
    const char* path; // "/app.js"
    const char* bytes;
    std::size_t size;
};

// index.html, app.js, app.css and icon.svg.
constexpr std::size_t WEB_FILE_COUNT = 4;
extern const web_file WEB_FILES[WEB_FILE_COUNT];

// index.html, whose "@QUERY@" marks where its links take the token.
const web_file& web_page_file();
