// The report's certificates are written straight into the document's text;
// the rest of the document is nlohmann's. Both must read the same: strings
// (escapes, UTF-8 and what is not), numbers and the layout of nested,
// empty and full objects and arrays, at the level the certificates sit.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "outcome/json_writer.h"

namespace {

using json = nlohmann::ordered_json;

std::string nlohmann_text(const json& value) { return value.dump(2, ' ', false, json::error_handler_t::replace); }

void write(JsonWriter& w, const json& value) {
    switch (value.type()) {
    case json::value_t::object:
        w.begin_object();
        for (const auto& [k, v] : value.items()) {
            w.key(k);
            write(w, v);
        }
        w.end_object();
        break;
    case json::value_t::array:
        w.begin_array();
        for (const auto& v : value) write(w, v);
        w.end_array();
        break;
    case json::value_t::string: w.string(value.get_ref<const std::string&>()); break;
    case json::value_t::boolean: w.boolean(value.get<bool>()); break;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: w.number(value.get<std::int64_t>()); break;
    default: w.null(); break;
    }
}

TEST(JsonWriter, WritesStringsAsTheDocumentsWriterDoes) {
    const std::vector<std::string> texts = {
        "",
        "plain ASCII",
        "quote \" backslash \\ slash /",
        "\b\f\n\r\t and \x01\x1f\x7f",
        std::string("a NUL \0 inside", 14),
        "Gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x94\x91",  // 2, 3 and 4 bytes
        "\xe2\x80\xae bidi override",                        // valid, if hidden
        "overlong \xc0\xaf",
        "surrogate \xed\xa0\x80",
        "past U+10FFFF \xf4\x90\x80\x80",
        "truncated \xe2\x82",
        "lone continuation \x80 and \xbf",
        "\xff\xfe",
        "ends in a lead byte \xc3",
    };
    for (const std::string& text : texts) {
        std::string out;
        append_json_string(out, text);
        EXPECT_EQ(out, json(text).dump(-1, ' ', false, json::error_handler_t::replace)) << text;
    }
}

TEST(JsonWriter, LaysOutValuesAsTheDocumentsWriterDoes) {
    const json value = {
        {"name", "x"},
        {"size", 1234},
        {"negative", -2146893792},
        {"empty_array", json::array()},
        {"empty_object", json::object()},
        {"null", nullptr},
        {"flags", {{"a", true}, {"b", false}}},
        {"list", {{{"depth", 0}, {"inner", json::array({1, 2})}}, {{"depth", 1}, {"inner", json::array()}}}},
    };
    for (const json& v : {value, json::array(), json::object(), json::array({value, value}), json(nullptr)}) {
        std::string out;
        JsonWriter w(out, 0);
        write(w, v);
        EXPECT_EQ(out, nlohmann_text(v));
    }
    // One level in, as a member of the document: the certificates' place.
    json document = {{"before", 1}, {"inside", json::array({value})}, {"after", 2}};
    std::string inside;
    JsonWriter w(inside, 1);
    write(w, document["inside"]);
    std::string whole = nlohmann_text(document);
    EXPECT_NE(whole.find("\"inside\": " + inside + ",\n"), std::string::npos) << inside;
}

}  // namespace
