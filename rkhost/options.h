// Command-line arguments: options in the GNU forms, and the lists they take.
#ifndef RKHOST_OPTIONS_H
#define RKHOST_OPTIONS_H

#include <string>
#include <vector>

struct OptionRule {
    const char* name;  // "--select", or "-o" for a one-letter option
    bool repeatable;   // given twice, its values add up; else twice is an error
};

struct GivenOption {
    std::string name;   // as in its OptionRule
    std::string value;
};

// Splits arguments into options that take a value, in the order given, and
// the rest: "--name VALUE", "--name=VALUE", "-o VALUE", "-oVALUE"; "--"
// ends the options. A name is never abbreviated. False with one line in
// *error for an unknown option, one without its value, or a single-valued
// option given twice.
bool ParseOptions(int argc, char** argv, const std::vector<OptionRule>& rules, std::vector<GivenOption>* options,
                  std::vector<std::string>* positional, std::string* error);

// "2,3,7-9": 1-based indices, each at most limit; false with a reason.
bool ParseIndexList(const std::string& text, int limit, std::vector<int>* indices, std::string* error);

#endif
