/*
 * Sorts command-line arguments into named options and positional words according to a table of
 * rows. parseOptions stores values under the long name whichever spelling was typed, and the
 * Options methods read them back. The same table gives the help text. Parsing stops at the first
 * error, with what was read so far left in the object.
 */
#include "Options.h"

#include <cstring>

namespace zycli {

std::string Options::value(const std::string& name, const std::string& fallback) const {
    const auto it = values_.find(name);
    // An entry can exist without a value when parsing stopped at a missing one, hence the second
    // test.
    return it == values_.end() || it->second.empty() ? fallback : it->second.back();
}

const std::vector<std::string>& Options::all(const std::string& name) const {
    static const std::vector<std::string> none;
    const auto it = values_.find(name);
    return it == values_.end() ? none : it->second;
}

std::optional<std::string> parseOptions(int argc, char** argv, const std::vector<OptionRow>& rows,
                                        size_t optionsUntil, Options& out) {
    bool optionsEnded = false;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        // A lone "-" and an empty argument count as positional.
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            out.positional_.push_back(arg);
            // With optionsUntil 1, "host -l" makes -l positional, because "host" already ended the
            // options.
            if (optionsUntil != 0 && out.positional_.size() >= optionsUntil) optionsEnded = true;
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        const OptionRow* row = nullptr;
        std::optional<std::string> inlineValue;
        if (arg[1] == '-') {
            const size_t eq = arg.find('=');
            const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            if (eq != std::string::npos) inlineValue = arg.substr(eq + 1);
            for (const OptionRow& s : rows) {
                if (name == s.longName) row = &s;
            }
        } else {
            for (const OptionRow& s : rows) {
                if (s.shortName == arg[1]) row = &s;
            }
            // "-t5" gives the value "5". Short flags cannot be joined: letters after one are an
            // error.
            if (row && arg.size() > 2) {
                if (!row->valueName) return "option -" + std::string(1, arg[1]) + " takes no value";
                inlineValue = arg.substr(2);
            }
        }
        if (!row) return "unknown option " + arg;
        std::vector<std::string>& slot = out.values_[row->longName];
        if (!row->valueName) {
            if (inlineValue) return "option --" + std::string(row->longName) + " takes no value";
            // A flag stores an empty string each time it is given, so has() finds it.
            slot.emplace_back();
            continue;
        }
        if (inlineValue) {
            slot.push_back(*inlineValue);
        } else if (i + 1 < argc) {
            // The next argument is the value even if it starts with a dash.
            slot.push_back(argv[++i]);
        } else {
            return "option --" + std::string(row->longName) + " needs a value (" + row->valueName + ")";
        }
    }
    return std::nullopt;
}

std::string describeOptions(const std::vector<OptionRow>& rows) {
    std::string text;
    for (const OptionRow& s : rows) {
        std::string left = "  ";
        left += s.shortName ? std::string("-") + s.shortName + ", " : "    ";
        left += std::string("--") + s.longName;
        if (s.valueName) left += std::string(" ") + s.valueName;
        // Help texts begin at column 30; a longer left part pushes its help onto the next line.
        if (left.size() < 30) left.resize(30, ' ');
        else left += "\n" + std::string(30, ' ');
        text += left + s.help + "\n";
    }
    return text;
}

}  // namespace zycli
