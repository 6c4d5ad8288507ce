// Parsing command-line options and the index lists they take.
#include "options.h"

#include <cstdlib>
#include <cstring>

// Appends to *options and *positional as it goes, so after a failure both still hold what came
// before the bad argument. Reading starts at argv[0], so the caller passes the arguments without
// the program's name.
bool ParseOptions(int argc, char** argv, const std::vector<OptionRule>& rules, std::vector<GivenOption>* options,
                  std::vector<std::string>* positional, std::string* error)
{
    bool ended = false;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        // A lone "-" is too short to be an option and counts as positional; "--" passes on to the
        // next test.
        if (ended || arg.size() < 2 || arg[0] != '-') {
            positional->push_back(arg);
            continue;
        }
        if (arg == "--") {
            ended = true;
            continue;
        }
        const OptionRule* rule = nullptr;
        std::string value;
        bool hasValue = false;
        for (const OptionRule& s : rules) {
            const size_t n = std::strlen(s.name);
            const bool isLong = n > 2;
            // A prefix match is not enough for a long name: with a rule "--in", the argument
            // "--input" matches here but has 'p' where '=' is needed, so the search goes on to the
            // next rule.
            if (arg.compare(0, n, s.name) != 0)
                continue;
            if (arg.size() == n) {
                rule = &s;
            } else if (isLong && arg[n] == '=') {
                rule = &s;
                value = arg.substr(n + 1);
                // Set apart from the value itself, so that "--name=" gives an empty value instead
                // of taking the next argument.
                hasValue = true;
            } else if (!isLong) {
                rule = &s;
                value = arg.substr(n);
                hasValue = true;
            }
            if (rule != nullptr)
                break;
        }
        if (rule == nullptr) {
            const std::string name = arg.substr(0, arg.find('='));
            *error = "unknown option " + name;
            return false;
        }
        if (!hasValue) {
            if (i + 1 >= argc) {
                *error = std::string(rule->name) + " needs a value";
                return false;
            }
            // The next argument is taken whatever it looks like, even "--" or another option's
            // name.
            value = argv[++i];
        }
        if (!rule->repeatable)
            for (const GivenOption& o : *options)
                if (o.name == rule->name) {
                    *error = std::string(rule->name) + " is given twice";
                    return false;
                }
        options->push_back(GivenOption{rule->name, value});
    }
    return true;
}

// Indices are appended in the order written, repeats included; items before a bad one stay in
// *indices.
bool ParseIndexList(const std::string& text, int limit, std::vector<int>* indices, std::string* error)
{
    if (text.empty()) {
        *error = "the list is empty";
        return false;
    }
    size_t pos = 0;
    // With <=, a trailing comma still yields one last, empty item, which number() refuses: "2,"
    // fails.
    while (pos <= text.size()) {
        size_t comma = text.find(',', pos);
        std::string item = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        size_t dash = item.find('-');
        auto number = [&](const std::string& s, long* value) {
            if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string::npos)
                return false;
            *value = std::strtol(s.c_str(), nullptr, 10);
            return true;
        };
        long first = 0, last = 0;
        // A single number is a range of one. "7-9" splits at its first dash into 7 and 9; "-3" and
        // "1-2-3" fail, as one half is empty or holds a dash.
        bool ok = dash == std::string::npos ? number(item, &first) && (last = first, true)
                                            : number(item.substr(0, dash), &first) && number(item.substr(dash + 1), &last);
        if (!ok) {
            *error = "\"" + item + "\" is not a number or a range like 7-9";
            return false;
        }
        if (first < 1 || last < first) {
            *error = "\"" + item + "\" is not a range of 1-based indices";
            return false;
        }
        // Tested before the loop below, so a huge range adds nothing and each index fits an int.
        if (last > limit) {
            *error = std::to_string(last) + " is out of range: there " + (limit == 1 ? "is" : "are") + " only " +
                     std::to_string(limit);
            return false;
        }
        for (long i = first; i <= last; ++i)
            indices->push_back((int)i);
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    return true;
}
