/*
 * Holds the one std::regex instantiation behind TextPattern: each pattern compiles once into a
 * shared Compiled object, and every query hands that regex to the matching std::regex call.
 */
#include "common/text_match.h"

#include <regex>

struct TextPattern::Compiled {
    std::regex re;
};

// A malformed pattern throws here, so no TextPattern exists without a compiled regex.
TextPattern::TextPattern(const std::string& pattern)
    : compiled_(std::make_shared<Compiled>(Compiled{std::regex(pattern)}))
{
}

bool TextPattern::matches(const std::string& text) const { return std::regex_match(text, compiled_->re); }

bool TextPattern::found_in(const std::string& text) const { return std::regex_search(text, compiled_->re); }

std::vector<std::string> TextPattern::first_match(const std::string& text) const
{
    std::smatch m;
    // A successful search always yields group 0, so an empty result can only mean no match.
    if (!std::regex_search(text, m, compiled_->re)) return {};
    std::vector<std::string> groups;
    for (const auto& group : m) groups.push_back(group.str());
    return groups;
}

std::string TextPattern::replace_all(const std::string& text, const std::string& with) const
{
    return std::regex_replace(text, compiled_->re, with);
}
