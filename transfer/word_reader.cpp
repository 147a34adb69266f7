/*
 * Ties a file's opening and closing to the text input that splits it into words.
 */
#include "word_reader.h"

#include "../client/console_dialogue.h"

bool open(word_reader& reader, const char* file_name)
{
    const file_number file = open_file_for_reading(file_name);
    if (file == NO_FILE) {
        print_line(FILE_NOT_OPENED);
        reader.failed = true;
        return false;
    }
    text_input_start(reader.input, file);
    return true;
}

bool next_word(word_reader& reader)
{
    // A failed open does not mark the input ended, so without this check a read would go ahead.
    if (reader.failed)
        return false;
    return read_text_word(reader.input, reader.word_buffer, WORD_BUFFER_SIZE);
}

void close(word_reader& reader)
{
    if (reader.input.source != NO_FILE)
        close_file(reader.input.source);
    // Forgets the file number, so a second close does not close it again.
    text_input_start(reader.input, NO_FILE);
    reader.failed = false;
}
