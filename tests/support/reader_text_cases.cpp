/*
 * Reads the table line by line, splits each line at its tabs and decodes the last three of four
 * fields into a case.
 */
#include "reader_text_cases.h"

#include <fstream>

namespace {

// \xHH stands for the byte HH and \\ for one backslash.
std::string decoded(const std::string& field)
{
    std::string bytes;
    for (std::size_t at = 0; at < field.size(); ++at) {
        // Tested before \x, so that \\x41 gives the text \x41 and not the letter A. An escape cut
        // short by the field's end is copied as it stands.
        if (field[at] == '\\' && at + 1 < field.size() && field[at + 1] == '\\') {
            bytes += '\\';
            ++at;
        } else if (field[at] == '\\' && at + 3 < field.size() && field[at + 1] == 'x') {
            bytes += static_cast<char>(std::stoi(field.substr(at + 2, 2), nullptr, 16));
            at += 3;
        } else {
            bytes += field[at];
        }
    }
    return bytes;
}

std::vector<std::string> tab_separated(const std::string& line)
{
    std::vector<std::string> fields;
    // Empty fields are kept: a, two tabs and b give three fields.
    for (std::size_t start = 0, tab = 0; tab != std::string::npos; start = tab + 1) {
        tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? tab : tab - start));
    }
    return fields;
}

} // namespace

std::vector<reader_text_case> read_reader_text_cases(const std::string& path)
{
    std::vector<reader_text_case> cases;
    std::ifstream table(path);
    for (std::string line; std::getline(table, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> fields = tab_separated(line);
        // Lines with any other number of fields add no case.
        if (fields.size() == 4)
            cases.push_back({fields[0], decoded(fields[1]), decoded(fields[2]), decoded(fields[3])});
    }
    return cases;
}
