// The console's texts and the shape of its report lines.
#include "client/console_dialogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>

namespace {

// Runs print_error with standard output captured and hands back the exact bytes it wrote, so a
// case can compare a whole report, its newline included. gtest allows one capture of standard
// output at a time, so call it outside any other capture.
std::string printed_error(message_number message, int code)
{
    testing::internal::CaptureStdout();
    print_error(message, code);
    return testing::internal::GetCapturedStdout();
}

// The exact texts are checked where a user meets them, in the sessions'
// tests; here, what every text must be for print_line and print_error to
// write whole lines.
TEST(console_dialogue, every_message_is_one_line_and_those_that_take_a_code_end_in_a_blank)
{
    // Must be kept in step with the texts: a message listed here has to end in a blank, and one
    // left out must not.
    const message_number takes_a_code[] = {SOCKET_LAYER_FAILED, SOCKET_NOT_CREATED, HOST_NOT_RESOLVED,
                                           CONNECT_FAILED,      SEND_FAILED,        RECEIVE_FAILED,
                                           LISTENER_CLOSED};
    // Walks the enumerators as consecutive integers, so a message numbered before HOST_PROMPT or
    // after LISTENER_CLOSED would go unchecked.
    for (int number = HOST_PROMPT; number <= LISTENER_CLOSED; ++number) {
        const auto message = static_cast<message_number>(number);
        const std::string text = message_text(message);
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << number;
        bool with_code =
            std::find(std::begin(takes_a_code), std::end(takes_a_code), message) != std::end(takes_a_code);
        // The emptiness test comes first because back() on an empty string is undefined. The blank
        // is what parts text from code, as in "failed: 111".
        EXPECT_EQ(!text.empty() && text.back() == ' ', with_code) << number << ": '" << text << "'";
        EXPECT_EQ(text.empty(), message == EMPTY_LINE) << number;
    }
}

TEST(console_dialogue, a_report_is_the_text_then_the_code_in_decimal_then_a_newline)
{
    EXPECT_EQ(printed_error(LISTENER_CLOSED, 0), "End of Data return value 0\n");
    EXPECT_EQ(printed_error(CONNECT_FAILED, 111), "Error, connecting to the server failed: 111\n");
    EXPECT_EQ(printed_error(HOST_NOT_RESOLVED, -2), "Error, unable to read host name: -2\n");
    EXPECT_EQ(printed_error(SEND_FAILED, 2147483647), "Error sending data to server: 2147483647\n");
    // The smallest int is written as a subtraction because 2147483648 does not fit an int, and its
    // negated literal would have a wider type.
    EXPECT_EQ(printed_error(SEND_FAILED, -2147483647 - 1), "Error sending data to server: -2147483648\n");
}

TEST(console_dialogue, a_plain_line_is_its_text_and_a_newline)
{
    testing::internal::CaptureStdout();
    print_line(EMPTY_LINE);
    print_line(FILE_NOT_OPENED);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\ncan't open the file to be read from\n");
}

} // namespace
