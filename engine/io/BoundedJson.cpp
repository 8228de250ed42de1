// Depth-bounded JSON parsing through the library's parser callback, and message excerpts.
#include "BoundedJson.h"

namespace engine {

namespace {

struct TooDeep {};

}  // namespace

bool parseBoundedJson(std::string_view text, nlohmann::json& out, std::string& error) {
    using nlohmann::json;
    // The callback sees each array or object open with the number of containers around it;
    // stopping there keeps the partly built value as shallow as the bound.
    const json::parser_callback_t bounded = [](int depth, json::parse_event_t event, json&) {
        if ((event == json::parse_event_t::object_start ||
             event == json::parse_event_t::array_start) &&
            depth >= kMaxJsonDepth)
            throw TooDeep{};
        return true;
    };
    try {
        out = json::parse(text.begin(), text.end(), bounded);
        return true;
    } catch (const TooDeep&) {
        error = "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    } catch (const json::parse_error& failure) {
        error = "not valid JSON: error at byte " + std::to_string(failure.byte);
    } catch (const json::out_of_range&) {
        error = "not valid JSON: a number out of range";  // 1e400
    } catch (const json::exception&) {
        error = "not valid JSON";
    }
    out = json();
    return false;
}

std::string excerpt(std::string_view text, std::size_t limit) {
    std::string shown;
    for (const char c : text.substr(0, limit)) {
        const auto byte = static_cast<unsigned char>(c);
        shown.push_back(byte >= 0x20 && byte < 0x7f ? c : '?');
    }
    if (text.size() > limit) shown += "...";
    return shown;
}

std::string describeJson(const nlohmann::json& value) {
    if (value.is_array()) return "an array of " + std::to_string(value.size()) + " entries";
    if (value.is_object()) return "an object of " + std::to_string(value.size()) + " keys";
    if (value.is_string()) return "\"" + excerpt(value.get_ref<const std::string&>()) + "\"";
    return value.dump();  // a number, a boolean or null: short
}

}  // namespace engine
