// Command-line options: "--name value", "--name=value", "-n value", flags, repeated options, and
// "--" ending the options. A subcommand declares its options as a table.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zycli {

struct OptionRow {
    const char* longName;   // without "--"
    char shortName;         // 0: none
    const char* valueName;  // nullptr: a flag
    const char* help;
};

class Options {
public:
    bool has(const std::string& name) const { return values_.count(name) != 0; }
    // The last value given, or `fallback`.
    std::string value(const std::string& name, const std::string& fallback = "") const;
    const std::vector<std::string>& all(const std::string& name) const;
    const std::vector<std::string>& positional() const { return positional_; }

private:
    friend std::optional<std::string> parseOptions(int, char**, const std::vector<OptionRow>&, size_t, Options&);
    std::map<std::string, std::vector<std::string>> values_;
    std::vector<std::string> positional_;
};

// Reads argv[0..argc) into `out`. Options may come anywhere before the `optionsUntil`-th
// positional argument (0: anywhere); everything from there on is positional. Answers the error
// of an unknown option or a missing value.
std::optional<std::string> parseOptions(int argc, char** argv, const std::vector<OptionRow>& rows,
                                        size_t optionsUntil, Options& out);

// The options' lines for --help.
std::string describeOptions(const std::vector<OptionRow>& rows);

}  // namespace zycli
