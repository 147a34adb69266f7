// The table of words and the text a reader is shown of them
// (tests/data/reader_text_cases.tsv), which the screen's and the page's
// tests read alike.
#pragma once

#include <string>
#include <vector>

struct reader_text_case {
    std::string name;
    std::string sent;  // the word's bytes
    std::string shown; // its text as shown
    std::string focus; // its focus character as shown
};

// The cases of the table at `path`; none when it cannot be read.
std::vector<reader_text_case> read_reader_text_cases(const std::string& path);
