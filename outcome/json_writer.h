// JSON text written straight into a string, laid out as the report's
// document is (two spaces an indent level, "key": value, [] and {} when
// empty): a store's thousands of certificates are written without a tree of
// values built and freed first.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class JsonWriter {
public:
    // `level`: the indent level of the value written first.
    JsonWriter(std::string& out, unsigned level) : out_(out), level_(level) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    // The next member of the object being written; its value follows.
    void key(std::string_view name);

    void string(std::string_view text);
    void number(std::int64_t value);
    void boolean(bool value);
    void null();
    // A string, or null when it is empty.
    void text_or_null(std::string_view text);

private:
    void before_value();
    void close(char bracket);
    void indent(std::size_t levels);

    struct Open {
        bool array = false;
        bool empty = true;
    };
    std::string& out_;
    unsigned level_;
    std::vector<Open> open_;
};

// The text as a JSON string, quotes included: valid UTF-8 as it is, with
// the escapes the document's writer uses; anything else as that writer
// replaces it.
void append_json_string(std::string& out, std::string_view text);
