// The listener's safe text, as a table: what every kind of byte sequence a
// peer may send becomes, in a UTF-8 locale and in the C locale.
#include "platform/listener_platform.h"
#include "text/safe_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// Every byte of `bytes` as \xHH.
std::string escaped(const std::string& bytes)
{
    std::string text;
    for (char byte : bytes) {
        // Room for a backslash, an x, two hex digits and the terminating null.
        char escape[5];
        // Without the cast a char above 0x7F could be negative and would print as eight digits, as
        // in \xffffffc3.
        static_cast<void>(std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(byte)));
        text += escape;
    }
    return text;
}

// Both ends are included. The count runs in an int, so a range ending at 0xFF would still finish,
// and the result may hold null bytes, which a std::string keeps.
std::string byte_range(int first, int last)
{
    std::string bytes;
    for (int byte = first; byte <= last; ++byte)
        bytes += static_cast<char>(byte);
    return bytes;
}

// U+0080 to U+009F, each as its two bytes of UTF-8.
std::string c1_controls_as_utf8()
{
    // These code points share the lead byte 0xC2 and differ in the second byte, which equals the
    // code point's own low byte.
    std::string bytes;
    for (int low = 0x80; low <= 0x9F; ++low)
        bytes += "\xc2"s + static_cast<char>(low);
    return bytes;
}

// Runs the function under test and checks its use of memory on the way. The buffer is one byte
// longer than the capacity promised, and a '#' in that last byte must survive. The length leaves
// out the null at the end, so it must stay below the capacity.
std::string safe_text(const std::string& bytes)
{
    std::vector<char> text(safe_text_capacity(bytes.size()) + 1, '#');
    std::size_t length =
        make_safe_text(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), text.data());
    EXPECT_LT(length, safe_text_capacity(bytes.size()));
    EXPECT_EQ(text[length], '\0');
    EXPECT_EQ(text[safe_text_capacity(bytes.size())], '#') << "wrote past the capacity";
    return {text.data(), length};
}

// Sets the locale as a user would, through the environment.
bool use_locale(const char* name)
{
    // Set before set_up_safe_text, which has to see the new value. LC_ALL outranks the other
    // locale variables, so the machine's own settings do not matter.
    setenv("LC_ALL", name, 1);
    set_up_safe_text();
    // False when the character set in force is not the one the name asks for, as with a locale
    // that is not installed; the caller then skips.
    return characters_are_utf8() == (std::string(name) != "C");
}

// The bytes are a std::string, not a C string, because one row starts with a null byte.
struct safe_text_case {
    const char* name;
    std::string bytes;
    std::string in_utf8;
    std::string in_c; // empty: every byte escaped but 0x21 to 0x7E
};

// Derives the C locale's result from the UTF-8 one. Escapes already in that text are plain ASCII
// and pass unchanged, so only the characters shown as they are turn into escapes: "\\xe6\xc3\xbc"
// becomes \xe6\xc3\xbc, all of it escaped.
std::string escaped_above_ascii(const std::string& bytes)
{
    std::string text;
    for (char byte : bytes)
        text += static_cast<unsigned char>(byte) >= 0x80 ? escaped(std::string(1, byte)) : std::string(1, byte);
    return text;
}

// Letters and digits after an escape are often written as \x62 or \x33 because a plain b or 3
// would be read as part of the escape before it. In an invalid sequence each byte is escaped by
// itself and reading goes on with the next: after a lone 0xE6, the valid character that follows is
// still shown.
std::vector<safe_text_case> safe_text_cases()
{
    const std::string c0 = byte_range(0x00, 0x1F);
    const std::string c1 = c1_controls_as_utf8();
    return {
        {"ASCII", "Hello,world!~", "Hello,world!~", "Hello,world!~"},
        {"backslash doubled", "a\\b", "a\\\\b", "a\\\\b"},
        {"space escaped", "a b", "a\\x20b", "a\\x20b"},
        {"Latin", "Gr\u00fc\u00dfe", "Gr\u00fc\u00dfe", ""},
        {"no-break space", "a\xc2\xa0\x62", "a\xc2\xa0\x62", ""},
        {"CJK", "\u65e5\u672c\u8a9e", "\u65e5\u672c\u8a9e", ""},
        {"four-byte character", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", ""},
        {"last code point", "\xf4\x8f\xbf\xbd", "\xf4\x8f\xbf\xbd", ""},
        {"lone continuation byte", "a\x80\x62", "a\\x80b", ""},
        {"lead byte without continuation", "\xc3\x41", "\\xc3A", ""},
        {"sequence cut short at the end", "\xe6\x97", "\\xe6\\x97", ""},
        {"sequence cut short, then a character", "\xe6\xc3\xbc", "\\xe6\xc3\xbc", ""},
        {"overlong slash, two bytes", "\xc0\xaf", "\\xc0\\xaf", ""},
        {"overlong slash, three bytes", "\xe0\x80\xaf", "\\xe0\\x80\\xaf", ""},
        {"overlong slash, four bytes", "\xf0\x80\x80\xaf", "\\xf0\\x80\\x80\\xaf", ""},
        {"overlong ESC", "\xc0\x9b", "\\xc0\\x9b", ""},
        {"overlong characters that would be shown", "\xe0\x82\xa0\xe0\x83\xa9\xf0\x86\x97\xa5",
         "\\xe0\\x82\\xa0\\xe0\\x83\\xa9\\xf0\\x86\\x97\\xa5", ""},
        {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80", ""},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", ""},
        {"bytes never in UTF-8", "\xf5\xfe\xff", "\\xf5\\xfe\\xff", ""},
        {"noncharacters", "\xef\xbf\xbf\xef\xb7\x90", "\\xef\\xbf\\xbf\\xef\\xb7\\x90", ""},
        {"every C0 control", c0, escaped(c0), escaped(c0)},
        {"DEL", "a\x7f", "a\\x7f", "a\\x7f"},
        {"every C1 control as a raw byte", byte_range(0x80, 0x9F), escaped(byte_range(0x80, 0x9F)), ""},
        {"every C1 control as UTF-8", c1, escaped(c1), ""},
        {"8-bit CSI", "\x9b\x33\x31m", "\\x9b31m", ""},
        {"CSI as UTF-8", "\xc2\x9b\x33\x31m", "\\xc2\\x9b31m", ""},
        {"ESC [ colour", "\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {"OSC 52 clipboard", "\x1b]52;c;aGk=\x07", "\\x1b]52;c;aGk=\\x07", "\\x1b]52;c;aGk=\\x07"},
        {"OSC title ended by ST", "\x1b]0;x\x1b\\", "\\x1b]0;x\\x1b\\\\", "\\x1b]0;x\\x1b\\\\"},
        {"bidi embeddings and overrides, U+202A to U+202E",
         "a\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae\x62",
         "a\\xe2\\x80\\xaa\\xe2\\x80\\xab\\xe2\\x80\\xac\\xe2\\x80\\xad\\xe2\\x80\\xaeb", ""},
        {"bidi isolates, U+2066 to U+2069", "\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9",
         "\\xe2\\x81\\xa6\\xe2\\x81\\xa7\\xe2\\x81\\xa8\\xe2\\x81\\xa9", ""},
        {"zero widths and marks, U+200B to U+200F", "\xe2\x80\x8b\xe2\x80\x8d\xe2\x80\x8f",
         "\\xe2\\x80\\x8b\\xe2\\x80\\x8d\\xe2\\x80\\x8f", ""},
        {"soft hyphen, Arabic letter mark, Mongolian vowel separator", "\xc2\xad\xd8\x9c\xe1\xa0\x8e",
         "\\xc2\\xad\\xd8\\x9c\\xe1\\xa0\\x8e", ""},
        {"word joiner, invisible operators, byte order mark", "\xe2\x81\xa0\xe2\x81\xa4\xef\xbb\xbf",
         "\\xe2\\x81\\xa0\\xe2\\x81\\xa4\\xef\\xbb\\xbf", ""},
        {"line and paragraph separators", "\xe2\x80\xa8\xe2\x80\xa9", "\\xe2\\x80\\xa8\\xe2\\x80\\xa9", ""},
        {"tag character", "\xf3\xa0\x81\x81", "\\xf3\\xa0\\x81\\x81", ""},
        {"visible neighbours of hidden ones stay", "\xe2\x80\x8a\xe2\x80\xaf\xe2\x81\xa5",
         "\xe2\x80\x8a\xe2\x80\xaf\xe2\x81\xa5", ""},
    };
}

class safe_text_in : public testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        if (!use_locale(GetParam()))
            GTEST_SKIP() << "the locale " << GetParam() << " is not installed";
    }
    // The environment and the locale belong to the whole process, so the variable is removed and
    // the locale set up again for the tests that follow. This happens after a skipped test too.
    void TearDown() override
    {
        unsetenv("LC_ALL");
        set_up_safe_text();
    }
    static bool in_utf8()
    {
        return std::string(GetParam()) != "C";
    }
};

TEST_P(safe_text_in, shows_valid_text_and_escapes_controls_hidden_characters_and_invalid_bytes)
{
    for (const safe_text_case& row : safe_text_cases()) {
        SCOPED_TRACE(row.name);
        // In the C locale a row's own in_c is used if it has one; an empty one is worked out from
        // in_utf8.
        std::string expected = in_utf8()          ? row.in_utf8
                               : row.in_c.empty() ? escaped_above_ascii(row.in_utf8)
                                                  : row.in_c;
        EXPECT_EQ(safe_text(row.bytes), expected);
    }
}

// Whatever a peer sends, the text holds no control byte, and in a UTF-8
// locale it is valid text that the screen can measure and holds no C1
// control: every one- and two-byte input, and every three-byte one around
// the bidirectional controls.
TEST_P(safe_text_in, no_input_leaves_a_control_in_the_text)
{
    // 256 single bytes and twice 65536 longer inputs, 131328 in all. The three-byte ones start
    // with 0xE2, the lead byte of the bidirectional controls in the table above.
    std::vector<std::string> inputs;
    for (int first = 0; first < 256; ++first) {
        inputs.push_back(std::string(1, static_cast<char>(first)));
        for (int second = 0; second < 256; ++second) {
            // The braces build a string from a list of characters, so a null byte counts like any
            // other.
            inputs.push_back(std::string {static_cast<char>(first), static_cast<char>(second)});
            inputs.push_back(std::string {'\xe2', static_cast<char>(first), static_cast<char>(second)});
        }
    }
    std::size_t faults = 0;
    for (const std::string& input : inputs) {
        std::string text = safe_text(input);
        bool fault = false;
        for (char byte : text)
            fault = fault || static_cast<unsigned char>(byte) < 0x21 || byte == 0x7F;
        if (in_utf8()) {
            std::vector<wchar_t> characters(text.size() + 1);
            // Decodes by the locale the fixture has set, and returns the largest size_t when the
            // text is not valid in it.
            std::size_t count = std::mbstowcs(characters.data(), text.c_str(), characters.size());
            fault = fault || count == static_cast<std::size_t>(-1);
            // The test of fault comes first for a reason: after a failed conversion count is that
            // largest value, and the loop must not start. The range looked for is 0x7F to 0x9F,
            // DEL and the C1 controls.
            for (std::size_t index = 0; !fault && index < count; ++index)
                fault = characters[index] < 0xA0 && characters[index] > 0x7E;
        } else {
            for (char byte : text)
                fault = fault || static_cast<unsigned char>(byte) >= 0x80;
        }
        // Every fault is counted, but the first five alone are printed, so a broken rule does not
        // flood the output with thousands of lines.
        if (fault && ++faults <= 5)
            ADD_FAILURE() << escaped(input) << " became " << escaped(text);
    }
    EXPECT_EQ(faults, 0u);
}

// A long word is shown in pieces, and a piece may end inside a character:
// the bytes past the size given, which would complete it, are not looked at.
TEST_P(safe_text_in, a_character_cut_by_the_size_is_escaped_though_the_bytes_after_it_complete_it)
{
    for (const std::string& character : {"\u00e9"s, "\u65e5"s, "\U0001F600"s}) {
        const std::string bytes = "a" + character;
        // Keeps from one byte up to all but the last, so a four-byte character is cut in three
        // places.
        for (std::size_t kept = 1; kept < character.size(); ++kept) {
            std::vector<char> text(safe_text_capacity(1 + kept));
            // bytes still holds the whole character while the size given ends inside it. For
            // U+65E5 cut after 2 the size is 3, and the result must be a\xe6\x97 although the
            // missing byte comes next in memory.
            std::size_t length =
                make_safe_text(reinterpret_cast<const unsigned char*>(bytes.data()), 1 + kept, text.data());
            EXPECT_EQ(std::string(text.data(), length), "a" + escaped(character.substr(0, kept)))
                << escaped(character) << " cut after " << kept;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(locale, safe_text_in, testing::Values("C.UTF-8", "C"),
                         [](const testing::TestParamInfo<const char*>& locale) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, so the dot and the hyphen of C.UTF-8 are replaced.
                             return std::string(locale.param) == "C" ? "C"s : "C_UTF_8"s;
                         });

} // namespace
