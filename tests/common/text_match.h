// Regular expressions for the tests, in ECMAScript syntax as std::regex
// reads it. The engine is compiled once, in text_match.cpp: a test file that
// used <regex> itself spent seconds of its unoptimised compile instantiating
// it, in each sanitizer build.
#pragma once

#include <memory>
#include <string>
#include <vector>

// A compiled pattern. It is never changed after construction, so one pattern
// may be used by several threads at once; copies share the compiled form.
class TextPattern {
public:
    // Throws std::regex_error (a std::runtime_error) on a malformed pattern.
    explicit TextPattern(const std::string& pattern);

    // Whether the whole text matches (std::regex_match).
    bool matches(const std::string& text) const;
    // Whether some part of the text matches (std::regex_search).
    bool found_in(const std::string& text) const;
    // The first match in text: the matched text at [0], then each group
    // ("" for a group that took no part). Empty when nothing matches.
    std::vector<std::string> first_match(const std::string& text) const;
    // text with every match replaced by `with`, where $1, $& and $$ mean
    // what they mean in ECMAScript's replace (std::regex_replace).
    std::string replace_all(const std::string& text, const std::string& with) const;

private:
    struct Compiled;
    std::shared_ptr<const Compiled> compiled_;
};
