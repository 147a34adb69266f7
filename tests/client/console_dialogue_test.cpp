// The console's texts and the shape of its report lines.
#include "client/console_dialogue.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string printed_error(message_number message, int code)
{
    testing::internal::CaptureStdout();
    print_error(message, code);
    return testing::internal::GetCapturedStdout();
}

TEST(console_dialogue, message_texts_stand_exactly_as_written)
{
    const char* const expected[] = {
        nullptr,
        "Enter the name or IP address of the host running the display listener",
        "Error, winSock failed to initialize: ",
        "Error, allocating the socket: ",
        "Error, unable to read host name: ",
        "Error, connecting to the server failed: ",
        "Enter the name of the file to be sent to the display listener",
        "",
        "can't open the file to be read from",
        "Error sending data to server: ",
        "Error, connecting to server: ",
        "End of Data return value ",
    };
    for (int number = HOST_PROMPT; number <= LISTENER_CLOSED; ++number)
        EXPECT_STREQ(message_text(static_cast<message_number>(number)), expected[number]) << number;
}

TEST(console_dialogue, a_report_is_the_text_then_the_code_in_decimal_then_a_newline)
{
    EXPECT_EQ(printed_error(LISTENER_CLOSED, 0), "End of Data return value 0\n");
    EXPECT_EQ(printed_error(CONNECT_FAILED, 111), "Error, connecting to the server failed: 111\n");
    EXPECT_EQ(printed_error(HOST_NOT_RESOLVED, -2), "Error, unable to read host name: -2\n");
    EXPECT_EQ(printed_error(SEND_FAILED, 2147483647), "Error sending data to server: 2147483647\n");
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
