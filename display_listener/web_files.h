// The page's files, built into the program from display_listener/web/.
#pragma once

#include <cstddef>

struct web_file {
    const char* path; // "/app.js"
    const char* bytes;
    std::size_t size;
};

extern const web_file WEB_FILES[3];

// index.html, whose "@QUERY@" marks where its links take the token.
const web_file& web_page_file();
