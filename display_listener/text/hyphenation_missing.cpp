// The stand-ins where the listener is built without libhyphen: a language
// asked for is refused at start, and every word is split at any character.
#include "text/hyphenation.h"

#include <cstdio>
#include <cstring>

bool load_hyphenation(const char* language, char (&reason)[HYPHENATION_REASON_SIZE])
{
    if (std::strcmp(language, "none") == 0)
        return true;
    static_cast<void>(std::snprintf(
        reason, sizeof reason,
        "this display_listener was built without libhyphen, so it splits a long word at any character "
        "(--language none does so without this message)"));
    return false;
}

void unload_hyphenation() {}

void find_hyphen_points(const character_text&, hyphen_points& points)
{
    points.count = 0;
}
