#include "outcome/json_writer.h"

#include <nlohmann/json.hpp>

namespace {

// Well-formed UTF-8 (Unicode's table 3-7): no overlong form, no surrogate,
// nothing past U+10FFFF.
bool valid_utf8(std::string_view text) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    for (std::size_t i = 0; i < text.size();) {
        unsigned char c = byte(i);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t more = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            if (c == 0xE0) low = 0xA0;
            if (c == 0xED) high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (text.size() - i <= more) return false;
        if (byte(i + 1) < low || byte(i + 1) > high) return false;
        for (std::size_t k = 2; k <= more; ++k) {
            if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return false;
        }
        i += more + 1;
    }
    return true;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    if (!valid_utf8(text)) {
        // Rare: the document writer's own replacement of what is not UTF-8.
        out += nlohmann::ordered_json(std::string(text))
                   .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        return;
    }
    static const char digits[] = "0123456789abcdef";
    out += '"';
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += digits[c >> 4];
                out += digits[c & 0x0F];
            } else {
                out += ch;
            }
        }
    }
    out += '"';
}

void JsonWriter::indent(std::size_t levels) { out_.append(levels * 2, ' '); }

void JsonWriter::before_value() {
    if (open_.empty() || !open_.back().array) return;
    out_ += open_.back().empty ? "\n" : ",\n";
    open_.back().empty = false;
    indent(level_ + open_.size());
}

void JsonWriter::key(std::string_view name) {
    out_ += open_.back().empty ? "\n" : ",\n";
    open_.back().empty = false;
    indent(level_ + open_.size());
    append_json_string(out_, name);
    out_ += ": ";
}

void JsonWriter::begin_object() {
    before_value();
    out_ += '{';
    open_.push_back({false, true});
}

void JsonWriter::begin_array() {
    before_value();
    out_ += '[';
    open_.push_back({true, true});
}

// An empty object or array closes on its own line's end: {} and [].
void JsonWriter::close(char bracket) {
    bool empty = open_.back().empty;
    open_.pop_back();
    if (!empty) {
        out_ += '\n';
        indent(level_ + open_.size());
    }
    out_ += bracket;
}

void JsonWriter::end_object() { close('}'); }

void JsonWriter::end_array() { close(']'); }

void JsonWriter::string(std::string_view text) {
    before_value();
    append_json_string(out_, text);
}

void JsonWriter::number(std::int64_t value) {
    before_value();
    out_ += std::to_string(value);
}

void JsonWriter::boolean(bool value) {
    before_value();
    out_ += value ? "true" : "false";
}

void JsonWriter::null() {
    before_value();
    out_ += "null";
}

void JsonWriter::text_or_null(std::string_view text) {
    if (text.empty()) {
        null();
    } else {
        string(text);
    }
}
